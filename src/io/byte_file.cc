#include "io/byte_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace gaspall {

namespace {

// Large transfers go in pieces that any kernel accepts in one call.
constexpr uint64_t kMaxTransfer = uint64_t{1} << 30;

// The directory part of `path` ("." for a bare name); false when it does not
// fit in `out`.
bool DirectoryOf(const char* path, char (&out)[4096]) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    std::memcpy(out, ".", 2);
    return true;
  }
  const size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
  if (length >= sizeof out) return false;
  std::memcpy(out, path, length);
  out[length] = '\0';
  return true;
}

// True when the directory part of `path` is missing or is not a directory.
bool DirectoryMissing(const char* path) {
  if (path == nullptr || std::strchr(path, '/') == nullptr) return false;
  char directory[4096];
  if (!DirectoryOf(path, directory)) return false;
  struct stat info;
  return stat(directory, &info) != 0 || !S_ISDIR(info.st_mode);
}

IoResult Open(ByteFile& file, const char* name, int flags, mode_t mode) {
  const int fd = RetryInterrupted([&] { return open(name, flags | O_CLOEXEC, mode); });
  if (fd < 0) return FailWithErrno(errno, name);
  file.Descriptor = fd;
  return Succeeded();
}

// Writes the queued pieces, continuing after partial writes.
IoResult WriteParts(ByteFile& file, GatheredWrite& write) {
  iovec* part = write.Parts;
  int left = write.PartCount;
  write.PartCount = 0;
  while (left > 0) {
    const ssize_t put = RetryInterrupted(
        [&] { return pwritev(file.Descriptor, part, left, static_cast<off_t>(write.Position)); });
    if (put < 0) return FailWithErrno(errno, nullptr);
    if (put == 0) return FailWith(kCodeShortWrite);
    write.Position += static_cast<uint64_t>(put);
    // Skip what was written: whole pieces, then part of the next one.
    size_t done = static_cast<size_t>(put);
    while (left > 0 && done >= part->iov_len) {
      done -= part->iov_len;
      ++part;
      --left;
    }
    if (left > 0) {
      part->iov_base = static_cast<uint8_t*>(part->iov_base) + done;
      part->iov_len -= done;
    }
  }
  return Succeeded();
}

}  // namespace

IoResult FailWithErrno(int err, const char* path) {
  return FailWith(IoCodeFromErrno(err, err == ENOENT && DirectoryMissing(path)));
}

IoResult OpenExisting(ByteFile& file, const char* name) { return Open(file, name, O_RDWR, 0); }

IoResult OpenForLooking(ByteFile& file, const char* name) {
  return Open(file, name, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
}

IoResult ReopenForWriting(const ByteFile& looked, const FileFacts& facts, const char* name,
                          ByteFile& file, bool& through_proc) {
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", looked.Descriptor);
  through_proc = true;
  const int fd = RetryInterrupted([&] { return open(self, O_RDWR | O_CLOEXEC | O_NOCTTY); });
  if (fd >= 0) {
    file.Descriptor = fd;
    return Succeeded();
  }
  if (errno != ENOENT) return FailWithErrno(errno, nullptr);
  // No /proc: the backup by its name, accepted only as the file looked at.
  through_proc = false;
  const IoResult opened = Open(file, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0);
  if (opened.Failed()) return opened;
  FileFacts now;
  const IoResult looked_at = ReadFileFacts(file, now);
  if (looked_at.Failed()) return looked_at;
  return FailUnless(now.Device == facts.Device && now.Inode == facts.Inode, kCodeFileReplaced);
}

IoResult CreateEmpty(ByteFile& file, const char* name) {
  return Open(file, name, O_RDWR | O_CREAT | O_TRUNC, 0600);
}

IoResult ReadFileFacts(const ByteFile& file, FileFacts& facts) {
  struct stat info;
  if (fstat(file.Descriptor, &info) != 0) return FailWithErrno(errno, nullptr);
  facts.Regular = S_ISREG(info.st_mode);
  facts.Mode = info.st_mode & 07777;
  facts.Owner = info.st_uid;
  facts.Group = info.st_gid;
  facts.Size = info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
  facts.Device = info.st_dev;
  facts.Inode = info.st_ino;
  return Succeeded();
}

namespace {

// The new file whose temporary name a failed run removes on its way out.
NewFile* g_named_new_file = nullptr;

// Fills `out` with kTemporaryRandom letters and digits from the kernel's
// random source; where that is refused, from the clock, the process and a
// counter, which still differ between runs: the name must only be new, since
// it is created exclusively.
void RandomLetters(char* out) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  uint8_t random[kTemporaryRandom];
  if (getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
    static uint64_t counter = 0;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t mix = (static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30)) *
                       0x9E3779B97F4A7C15u +
                   (static_cast<uint64_t>(getpid()) << 20) + ++counter;
    for (uint8_t& byte : random) {
      mix ^= mix >> 29;
      mix *= 0xBF58476D1CE4E5B9u;
      byte = static_cast<uint8_t>(mix >> 56);
    }
  }
  // 248 is the largest multiple of 62 below 256; the small bias left is of
  // no concern for a name that is only created exclusively.
  for (int i = 0; i < kTemporaryRandom; ++i) out[i] = kLetters[random[i] % 62];
}

// A fresh temporary name in `file.TemporaryName`.
void NewTemporaryName(NewFile& file) {
  std::memcpy(file.TemporaryName, kTemporaryPrefix, sizeof kTemporaryPrefix - 1);
  RandomLetters(file.TemporaryName + sizeof kTemporaryPrefix - 1);
  file.TemporaryName[kTemporaryNameSize] = '\0';
}

// How often a new temporary name is tried when the one drawn is taken.
constexpr int kTemporaryAttempts = 16;

// The extended attribute that holds a file's access ACL.
constexpr char kAccessAcl[] = "system.posix_acl_access";
// Room for an access ACL: a 4-byte header and 8 bytes an entry.
constexpr size_t kAclCapacity = 8192;

}  // namespace

IoResult OpenNewFileDirectory(NewFile& file, const char* path) {
  const char* slash = std::strrchr(path, '/');
  file.FinalName = slash == nullptr ? path : slash + 1;
  char directory[4096];
  if (!DirectoryOf(path, directory)) return FailWithErrno(ENAMETOOLONG, nullptr);
  file.DirectorySyncable = true;
  int fd = RetryInterrupted(
      [&] { return open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY); });
  if (fd < 0 && errno == EACCES) {
    // A directory that may be searched and written but not listed still
    // takes the new file; only its entry cannot be flushed.
    file.DirectorySyncable = false;
    fd = RetryInterrupted([&] { return open(directory, O_PATH | O_DIRECTORY | O_CLOEXEC); });
  }
  if (fd < 0) return FailWithErrno(errno, path);
  file.Directory = fd;
  return Succeeded();
}

IoResult CreateNewFile(NewFile& file, bool may_be_unnamed) {
  if (may_be_unnamed) {
    const int fd = RetryInterrupted(
        [&] { return openat(file.Directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); });
    if (fd >= 0) {
      file.File.Descriptor = fd;
      return Succeeded();
    }
    // No unnamed files here: an older kernel, or a file system without them.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return FailWithErrno(errno, nullptr);
    }
  }
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    NewTemporaryName(file);
    const int fd = RetryInterrupted([&] {
      return openat(file.Directory, file.TemporaryName,
                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    if (fd >= 0) {
      file.File.Descriptor = fd;
      g_named_new_file = &file;
      return Succeeded();
    }
    if (errno != EEXIST) break;
  }
  const int err = errno;
  file.TemporaryName[0] = '\0';
  return FailWithErrno(err, nullptr);
}

IoResult MatchAccess(NewFile& file, const ByteFile& original, const FileFacts& facts) {
  const int fd = file.File.Descriptor;
  FileFacts now;
  const IoResult looked_at = ReadFileFacts(file.File, now);
  if (looked_at.Failed()) return looked_at;
  mode_t mode = facts.Mode & 0777;
  bool exact = true;
  if (now.Owner != facts.Owner || now.Group != facts.Group) {
    const uid_t owner = now.Owner != facts.Owner ? facts.Owner : static_cast<uid_t>(-1);
    const gid_t group = now.Group != facts.Group ? facts.Group : static_cast<gid_t>(-1);
    // Not the original owner and group: group, others and the people an ACL
    // names could be other people than before, so they get nothing.
    exact = fchown(fd, owner, group) == 0;
    if (!exact) mode &= 0700;
  }
  // The access ACL: the original's exactly, or none. A new file inherits
  // one from its directory's default ACL, which could grant more.
  uint8_t acl[kAclCapacity];
  ssize_t acl_size = -1;
  if (exact) {
    acl_size = fgetxattr(original.Descriptor, kAccessAcl, acl, sizeof acl);
    if (acl_size < 0 && errno != ENODATA && errno != EOPNOTSUPP) {
      return FailWithErrno(errno, nullptr);
    }
  }
  if (acl_size >= 0) {
    if (fsetxattr(fd, kAccessAcl, acl, static_cast<size_t>(acl_size), 0) != 0) {
      return FailWithErrno(errno, nullptr);
    }
  } else if (fremovexattr(fd, kAccessAcl) != 0 && errno != ENODATA && errno != EOPNOTSUPP) {
    return FailWithErrno(errno, nullptr);
  }
  if (fchmod(fd, mode) != 0) return FailWithErrno(errno, nullptr);
  return Succeeded();
}

IoResult SyncNewFile(NewFile& file) {
  if (RetryInterrupted([&] { return fdatasync(file.File.Descriptor); }) != 0) {
    return FailWithErrno(errno, nullptr);
  }
  return Succeeded();
}

IoResult NameNewFile(NewFile& file) {
  if (file.TemporaryName[0] != '\0') return Succeeded();  // made under its name
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", file.File.Descriptor);
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    NewTemporaryName(file);
    if (RetryInterrupted([&] {
          return linkat(AT_FDCWD, self, file.Directory, file.TemporaryName, AT_SYMLINK_FOLLOW);
        }) == 0) {
      g_named_new_file = &file;
      return Succeeded();
    }
    if (errno != EEXIST) break;
  }
  const int err = errno;
  file.TemporaryName[0] = '\0';
  return FailWithErrno(err, nullptr);
}

IoResult PublishNewFile(NewFile& file) {
  if (RetryInterrupted([&] {
        return renameat(file.Directory, file.TemporaryName, file.Directory, file.FinalName);
      }) != 0) {
    const int err = errno;
    DiscardTemporaryName();
    return FailWithErrno(err, nullptr);
  }
  file.TemporaryName[0] = '\0';
  g_named_new_file = nullptr;
  return Succeeded();
}

IoResult SyncNewFileDirectory(NewFile& file) {
  if (!file.DirectorySyncable) return Succeeded();
  if (RetryInterrupted([&] { return fsync(file.Directory); }) != 0) {
    return FailWithErrno(errno, nullptr);
  }
  return Succeeded();
}

void DiscardTemporaryName() {
  NewFile* file = g_named_new_file;
  g_named_new_file = nullptr;
  if (file == nullptr || file->TemporaryName[0] == '\0') return;
  const int saved = errno;
  RetryInterrupted([&] { return unlinkat(file->Directory, file->TemporaryName, 0); });
  file->TemporaryName[0] = '\0';
  errno = saved;
}

IoResult CloseFile(ByteFile& file) {
  const int fd = file.Descriptor;
  file.Descriptor = -1;
  // Linux releases the descriptor even when close reports an error, so a
  // failed close is never made again.
  if (close(fd) != 0) return FailWithErrno(errno, nullptr);
  return Succeeded();
}

IoResult ReadUpTo(const ByteFile& file, uint64_t position, void* buffer, uint64_t count,
                  uint64_t& got) {
  uint64_t& done = got;
  done = 0;
  auto* bytes = static_cast<uint8_t*>(buffer);
  while (done < count) {
    const uint64_t piece = count - done < kMaxTransfer ? count - done : kMaxTransfer;
    const ssize_t read_now = RetryInterrupted([&] {
      return pread(file.Descriptor, bytes + done, static_cast<size_t>(piece),
                   static_cast<off_t>(position + done));
    });
    if (read_now < 0) return FailWithErrno(errno, nullptr);
    if (read_now == 0) break;  // end of file
    done += static_cast<uint64_t>(read_now);
  }
  return Succeeded();
}

IoResult QueueWrite(ByteFile& file, GatheredWrite& write, const void* data, uint64_t size) {
  while (size > 0) {
    if (write.PartCount == GatheredWrite::kMaxParts) {
      const IoResult written = WriteParts(file, write);
      if (written.Failed()) return written;
    }
    const uint64_t piece = size < kMaxTransfer ? size : kMaxTransfer;
    write.Parts[write.PartCount++] = iovec{const_cast<void*>(data), static_cast<size_t>(piece)};
    data = static_cast<const uint8_t*>(data) + piece;
    size -= piece;
  }
  return Succeeded();
}

IoResult FinishWrite(ByteFile& file, GatheredWrite& write) { return WriteParts(file, write); }

}  // namespace gaspall
