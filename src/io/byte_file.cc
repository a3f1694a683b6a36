#include "io/byte_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "io/failure.h"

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

void Open(ByteFile& file, const char* name, int flags, mode_t mode) {
  const int fd = RetryInterrupted([&] { return open(name, flags | O_CLOEXEC, mode); });
  if (fd < 0) {
    SetPendingFromErrno(errno, name);
    return;
  }
  file.Descriptor = fd;
}

// Writes the queued pieces, continuing after partial writes.
void WriteParts(ByteFile& file, GatheredWrite& write) {
  iovec* part = write.Parts;
  int left = write.PartCount;
  write.PartCount = 0;
  while (left > 0) {
    const ssize_t put = RetryInterrupted(
        [&] { return pwritev(file.Descriptor, part, left, static_cast<off_t>(write.Position)); });
    if (put < 0) {
      SetPendingFromErrno(errno, nullptr);
      return;
    }
    if (put == 0) {
      PendingIoCode = kCodeShortWrite;
      return;
    }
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
}

}  // namespace

void SetPendingFromErrno(int err, const char* path) {
  PendingIoCode = IoCodeFromErrno(err, err == ENOENT && DirectoryMissing(path));
}

void OpenExisting(ByteFile& file, const char* name) { Open(file, name, O_RDWR, 0); }

void OpenForLooking(ByteFile& file, const char* name) {
  Open(file, name, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
}

void CreateEmpty(ByteFile& file, const char* name) {
  Open(file, name, O_RDWR | O_CREAT | O_TRUNC, 0600);
}

namespace {

// CreateEmpty, then the exclusive lock.
void CreateAndLock(ByteFile& file, const char* name) {
  CreateEmpty(file, name);
  if (PendingIoCode == 0) LockFile(file, true);
}

}  // namespace

void CreateLocked(ByteFile& file, const char* name) {
  // Made without a name, locked, then given its name: another run can open
  // it only once the lock is held, so it never sees it empty and unlocked.
  // Where that cannot be done, the plain create, locked at once.
  char directory[4096];
  if (!DirectoryOf(name, directory)) {
    CreateAndLock(file, name);
    return;
  }
  const int fd = RetryInterrupted(
      [&] { return open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); });
  if (fd < 0) {
    // No unnamed files here: an older kernel, or a file system without them.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENAMETOOLONG) {
      SetPendingFromErrno(errno, name);
      return;
    }
    CreateAndLock(file, name);
    return;
  }
  file.Descriptor = fd;
  LockFile(file, true);
  if (PendingIoCode != 0) return;
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  if (RetryInterrupted([&] {
        return linkat(AT_FDCWD, self, AT_FDCWD, name, AT_SYMLINK_FOLLOW);
      }) == 0) {
    return;
  }
  // A file of that name appeared after the move, or /proc is missing: the
  // plain create, which replaces and empties it.
  if (errno != EEXIST && errno != ENOENT) {
    SetPendingFromErrno(errno, name);
    return;
  }
  close(fd);
  file.Descriptor = -1;
  CreateAndLock(file, name);
}

void LockFile(ByteFile& file, bool exclusive) {
  const int operation = exclusive ? LOCK_EX : LOCK_SH;
  if (RetryInterrupted([&] { return flock(file.Descriptor, operation); }) != 0) {
    SetPendingFromErrno(errno, nullptr);
  }
}

void ReadFileFacts(ByteFile& file, FileFacts& facts) {
  struct stat info;
  if (fstat(file.Descriptor, &info) != 0) {
    SetPendingFromErrno(errno, nullptr);
    return;
  }
  facts.Regular = S_ISREG(info.st_mode);
  facts.Mode = info.st_mode & 07777;
  facts.Owner = info.st_uid;
  facts.Group = info.st_gid;
  facts.Size = info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

void MatchOwnerAndMode(ByteFile& file, const FileFacts& facts) {
  FileFacts now;
  ReadFileFacts(file, now);
  if (PendingIoCode != 0) return;
  mode_t mode = facts.Mode & 0777;
  if (now.Owner != facts.Owner || now.Group != facts.Group) {
    const uid_t owner = now.Owner != facts.Owner ? facts.Owner : static_cast<uid_t>(-1);
    const gid_t group = now.Group != facts.Group ? facts.Group : static_cast<gid_t>(-1);
    // Not the original owner and group: group and others could be other
    // people than before, so they get nothing.
    if (fchown(file.Descriptor, owner, group) != 0) mode &= 0700;
  }
  if (fchmod(file.Descriptor, mode) != 0) SetPendingFromErrno(errno, nullptr);
}

void CloseFile(ByteFile& file) {
  const int fd = file.Descriptor;
  file.Descriptor = -1;
  // Linux releases the descriptor even when close reports an error, so a
  // failed close is never made again.
  if (close(fd) != 0) SetPendingFromErrno(errno, nullptr);
}

uint64_t ReadUpTo(ByteFile& file, uint64_t position, void* buffer, uint64_t count) {
  uint64_t done = 0;
  auto* bytes = static_cast<uint8_t*>(buffer);
  while (done < count) {
    const uint64_t piece = count - done < kMaxTransfer ? count - done : kMaxTransfer;
    const ssize_t got = RetryInterrupted([&] {
      return pread(file.Descriptor, bytes + done, static_cast<size_t>(piece),
                   static_cast<off_t>(position + done));
    });
    if (got < 0) {
      SetPendingFromErrno(errno, nullptr);
      return done;
    }
    if (got == 0) break;  // end of file
    done += static_cast<uint64_t>(got);
  }
  return done;
}

void QueueWrite(ByteFile& file, GatheredWrite& write, const void* data, uint64_t size) {
  while (size > 0) {
    if (write.PartCount == GatheredWrite::kMaxParts) {
      WriteParts(file, write);
      if (PendingIoCode != 0) return;
    }
    const uint64_t piece = size < kMaxTransfer ? size : kMaxTransfer;
    write.Parts[write.PartCount++] = iovec{const_cast<void*>(data), static_cast<size_t>(piece)};
    data = static_cast<const uint8_t*>(data) + piece;
    size -= piece;
  }
}

void FinishWrite(ByteFile& file, GatheredWrite& write) { WriteParts(file, write); }

}  // namespace gaspall
