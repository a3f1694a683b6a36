// The platform layer on Linux.
#include "io/platform_posix.h"

#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

// glibc's answer to which processor features it found (its header is C that
// GCC accepts as C++ and Clang does not).
#if defined(__x86_64__) && defined(__GLIBC__) && !defined(__clang__) && \
    __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#define GASPALL_GLIBC_CPU_FEATURES 1
#endif

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "io/platform.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace gaspall {

namespace {

// Large transfers go in pieces that any kernel accepts in one call.
constexpr uint64_t kMaxTransfer = uint64_t{1} << 30;

// The descriptor of an open file, and of the font's folder.
int Fd(const ByteFile& file) { return static_cast<int>(file.Handle); }
int DirFd(const FontFolder& folder) { return static_cast<int>(folder.Handle); }

// Writes `left` iovecs from `position`, continuing after partial writes.
IoResult WriteGathered(int fd, iovec* part, int left, uint64_t position, uint64_t& done) {
  done = 0;
  while (left > 0) {
    const ssize_t put = RetryInterrupted(
        [&] { return pwritev(fd, part, left, static_cast<off_t>(position + done)); });
    if (put < 0) return FailWithErrno(errno);
    if (put == 0) return FailWith(kCodeShortWrite);
    done += static_cast<uint64_t>(put);
    // Skip what was written: whole pieces, then part of the next one.
    size_t skip = static_cast<size_t>(put);
    while (left > 0 && skip >= part->iov_len) {
      skip -= part->iov_len;
      ++part;
      --left;
    }
    if (left > 0) {
      part->iov_base = static_cast<uint8_t*>(part->iov_base) + skip;
      part->iov_len -= skip;
    }
  }
  return Succeeded();
}

}  // namespace

IoResult FailWithErrno(int err) { return FailWith(IoCodeFromErrno(err, false)); }

IoResult WritePieces(const ByteFile& file, const WritePiece* pieces, int count,
                     uint64_t position, uint64_t& written) {
  written = 0;
  // The pieces as the kernel takes them; at most kMaxGathered in one call.
  constexpr int kMaxGathered = 64;
  while (count > 0) {
    iovec parts[kMaxGathered];
    int taken = 0;
    for (; taken < count && taken < kMaxGathered; ++taken) {
      parts[taken] = iovec{const_cast<void*>(pieces[taken].Data),
                           static_cast<size_t>(pieces[taken].Size)};
    }
    uint64_t done = 0;
    const IoResult result = WriteGathered(Fd(file), parts, taken, position + written, done);
    written += done;
    if (result.Failed()) return result;
    pieces += taken;
    count -= taken;
  }
  return Succeeded();
}


namespace {

// "/proc/self/fd/N", the name through which the open file `fd` can be
// opened again or linked, written without the printf family, whose code a
// run would otherwise page in for this alone.
struct SelfName {
  char Text[32];
  explicit SelfName(int fd) {
    static constexpr char kPrefix[] = "/proc/self/fd/";
    char digits[12];
    int count = 0;
    auto value = static_cast<unsigned>(fd);
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    std::memcpy(Text, kPrefix, sizeof kPrefix - 1);
    char* at = Text + sizeof kPrefix - 1;
    while (count > 0) *at++ = digits[--count];
    *at = '\0';
  }
};

}  // namespace

IoResult ReadFileFacts(const ByteFile& file, FileFacts& facts) {
  struct stat info;
  if (fstat(Fd(file), &info) != 0) return FailWithErrno(errno);
  facts.Regular = S_ISREG(info.st_mode);
  facts.Link = S_ISLNK(info.st_mode);
  facts.Mode = info.st_mode & 07777;
  facts.Owner = info.st_uid;
  facts.Group = info.st_gid;
  facts.Size = info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
  facts.Device = info.st_dev;
  facts.Inode = info.st_ino;
  return Succeeded();
}

// ---------------------------------------------------------------------------
// The font's folder

namespace {

// The facts of the entry `name` in `folder`, the entry itself judged.
IoResult EntryFacts(const FontFolder& folder, const char* name, FileFacts& facts) {
  struct stat info;
  if (RetryInterrupted([&] { return fstatat(DirFd(folder), name, &info, AT_SYMLINK_NOFOLLOW); }) !=
      0) {
    return FailWithErrno(errno);
  }
  facts.Regular = S_ISREG(info.st_mode);
  facts.Link = S_ISLNK(info.st_mode);
  facts.Device = info.st_dev;
  facts.Inode = info.st_ino;
  return Succeeded();
}

// Opens again, with `flags`, the file that `held` holds (a descriptor of
// any kind, O_PATH included), through /proc/self/fd: no name is looked up.
// ENOENT when /proc is missing.
int Reopen(const ByteFile& held, int flags) {
  const SelfName self(Fd(held));
  return RetryInterrupted([&] { return open(self.Text, flags | O_CLOEXEC | O_NOCTTY); });
}

// Opens, with `flags`, the file that `held` holds (whose facts are `facts`):
// through /proc where it is there, otherwise by `name` in `folder`, without
// following a symbolic link unless `follow`, accepted only if that is the
// same file (kCodeFileReplaced otherwise).
IoResult OpenHeldFile(const FontFolder& folder, const char* name, bool follow,
                      const ByteFile& held, const FileFacts& facts, int flags, ByteFile& file,
                      bool& through_proc) {
  through_proc = true;
  int fd = Reopen(held, flags);
  if (fd < 0 && errno == ENOENT) {
    through_proc = false;
    fd = RetryInterrupted([&] {
      return openat(DirFd(folder), name,
                    flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (follow ? 0 : O_NOFOLLOW));
    });
  }
  if (fd < 0) return FailWithErrno(errno);
  file.Handle = fd;
  if (through_proc) return Succeeded();
  FileFacts now;
  const IoResult looked_at = ReadFileFacts(file, now);
  if (looked_at.Failed()) return looked_at;
  return FailUnless(SameFile(now, facts), kCodeFileReplaced);
}

}  // namespace

IoResult OpenFontFolder(const char* path, FontFolder& folder) {
  // A path that ends in '/' names its folder itself, whose name there is ".".
  const char* slash = std::strrchr(path, '/');
  folder.Name = slash == nullptr ? path : (slash[1] == '\0' ? "." : slash + 1);
  // The folder's part of the path: up to its last '/', the root for "/x",
  // the whole path when it ends in '/', the working folder for a bare name.
  NameBuffer directory;
  if (slash == nullptr) {
    std::memcpy(directory, ".", 2);
  } else {
    const size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
    if (length >= sizeof directory) return FailWithErrno(ENAMETOOLONG);
    std::memcpy(directory, path, length);
    directory[length] = '\0';
  }
  folder.Syncable = true;
  int fd = RetryInterrupted(
      [&] { return open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY); });
  if (fd < 0 && errno == EACCES) {
    // A folder that may be searched and written but not listed still takes
    // the new file; only its entries cannot be flushed.
    folder.Syncable = false;
    fd = RetryInterrupted([&] { return open(directory, O_PATH | O_DIRECTORY | O_CLOEXEC); });
  }
  // A folder on the way that is missing, or is no folder, is a path that
  // is not there.
  if (fd < 0) return FailWith(IoCodeFromErrno(errno, errno == ENOENT));
  folder.Handle = fd;
  return Succeeded();
}

void CloseFontFolder(FontFolder& folder) {
  if (folder.Handle == -1) return;
  close(DirFd(folder));  // the descriptor is released even when close fails
  folder.Handle = -1;
}

IoResult LookAtFont(const FontFolder& folder, LookedFont& look) {
  // The entry itself, held without following it or opening its bytes: a
  // FIFO or a device is not opened at all.
  int fd = RetryInterrupted([&] {
    return openat(DirFd(folder), folder.Name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  });
  if (fd < 0) return FailWithErrno(errno);
  look.Entry.Handle = fd;
  IoResult result = ReadFileFacts(look.Entry, look.EntryFacts);
  if (result.Failed()) return result;
  // What the bytes come from: the entry, or the file a link leads to, held
  // the same way to judge it before it is opened.
  ByteFile target;
  const ByteFile* held = &look.Entry;
  look.Facts = look.EntryFacts;
  if (look.EntryFacts.Link) {
    fd = RetryInterrupted([&] { return openat(DirFd(folder), folder.Name, O_PATH | O_CLOEXEC); });
    if (fd < 0) return FailWithErrno(errno);
    target.Handle = fd;
    held = &target;
    result = ReadFileFacts(target, look.Facts);
  }
  if (!result.Failed()) result = FailUnless(look.Facts.Regular, kCodeNotRegularFile);
  bool through_proc = false;
  if (!result.Failed()) {
    result = OpenHeldFile(folder, folder.Name, look.EntryFacts.Link, *held, look.Facts,
                          O_RDONLY | O_NONBLOCK, look.Content, through_proc);
  }
  if (target.IsOpen()) close(Fd(target));
  return result;
}

bool NameTaken(const FontFolder& folder, const char* name) {
  struct stat info;
  return RetryInterrupted([&] {
           return fstatat(DirFd(folder), name, &info, AT_SYMLINK_NOFOLLOW);
         }) == 0 &&
         !S_ISDIR(info.st_mode);
}

IoResult DeleteFile(const FontFolder& folder, const char* name) {
  if (RetryInterrupted([&] { return unlinkat(DirFd(folder), name, 0); }) != 0) {
    return FailWithErrno(errno);
  }
  return Succeeded();
}

namespace {

// Renames `from` to `to` in `folder` without replacing anything: by
// renameat2's RENAME_NOREPLACE, or where the file system refuses that flag,
// by a link and the removal of the old name. A failed removal takes the
// link back, so a failure leaves `from` the only name.
IoResult RenameWithinFolder(const FontFolder& folder, const char* from, const char* to) {
  const int dir = DirFd(folder);
  if (RetryInterrupted([&] { return renameat2(dir, from, dir, to, RENAME_NOREPLACE); }) == 0) {
    return Succeeded();
  }
  if (errno != EINVAL && errno != ENOSYS) return FailWithErrno(errno);
  if (RetryInterrupted([&] { return linkat(dir, from, dir, to, 0); }) != 0) {
    return FailWithErrno(errno);
  }
  if (RetryInterrupted([&] { return unlinkat(dir, from, 0); }) != 0) {
    const int err = errno;
    RetryInterrupted([&] { return unlinkat(dir, to, 0); });
    return FailWithErrno(err);
  }
  return Succeeded();
}

}  // namespace

IoResult MoveAside(const FontFolder& folder, const LookedFont& look, const char* to) {
  const IoResult moved = RenameWithinFolder(folder, folder.Name, to);
  if (moved.Failed()) return moved;
  // What was moved must be what was looked at: another user who can write
  // the folder could have put something else at the name meanwhile. If so,
  // it goes back where that replaces nothing, and the run stops.
  FileFacts now;
  const IoResult looked_at = EntryFacts(folder, to, now);
  if (looked_at.Failed()) return looked_at;
  if (SameFile(now, look.EntryFacts)) return Succeeded();
  if (RenameWithinFolder(folder, to, folder.Name).Failed()) PendingIoCode = 0;
  return FailWith(kCodeFileReplaced);
}

IoResult ReopenForWriting(const FontFolder& folder, const LookedFont& look, const char* backup,
                          ByteFile& file, bool& through_proc) {
  // The backup may be a symbolic link, whose target is the file read: where
  // /proc is missing, such a font cannot be opened again safely by name.
  return OpenHeldFile(folder, backup, false, look.Content, look.Facts, O_RDWR, file,
                      through_proc);
}

namespace {

// The new file whose temporary name a failed run removes on its way out.
NewFile* g_named_new_file = nullptr;

// A fresh temporary name in `file.TemporaryName`, from the kernel's random
// source, or from the clock, the process and a counter where it refuses.
void NewTemporaryName(NewFile& file) {
  uint8_t random[kTemporaryRandom];
  if (getrandom(random, sizeof random, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof random)) {
    ShapeTemporaryName(random, 0, file.TemporaryName);
    return;
  }
  static uint64_t counter = 0;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  ShapeTemporaryName(nullptr,
                     (static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30)) +
                         (static_cast<uint64_t>(getpid()) << 20) + ++counter,
                     file.TemporaryName);
}

// How often a new temporary name is tried when the one drawn is taken.
constexpr int kTemporaryAttempts = 16;

// Draws temporary names until `make` (which returns false with errno set
// when it fails) makes the file under one; another errno than EEXIST ends
// the drawing. The name made is recorded for DiscardTemporaryName.
template <typename Make>
IoResult MakeUnderTemporaryName(NewFile& file, Make make) {
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    NewTemporaryName(file);
    if (make()) {
      g_named_new_file = &file;
      return Succeeded();
    }
    if (errno != EEXIST) break;
  }
  const int err = errno;
  file.TemporaryName[0] = '\0';
  return FailWithErrno(err);
}

// The extended attribute that holds a file's access ACL.
constexpr char kAccessAcl[] = "system.posix_acl_access";
// Room for an access ACL: a 4-byte header and 8 bytes an entry.
constexpr size_t kAclCapacity = 8192;

}  // namespace

IoResult CreateNewFile(const FontFolder& folder, NewFile& file, bool may_be_unnamed) {
  file.Folder = &folder;
  if (may_be_unnamed) {
    const int fd = RetryInterrupted(
        [&] { return openat(DirFd(folder), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); });
    if (fd >= 0) {
      file.File.Handle = fd;
      return Succeeded();
    }
    // No unnamed files here: an older kernel, or a file system without them.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return FailWithErrno(errno);
    }
  }
  return MakeUnderTemporaryName(file, [&] {
    const int fd = RetryInterrupted([&] {
      return openat(DirFd(folder), file.TemporaryName,
                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    if (fd >= 0) file.File.Handle = fd;
    return fd >= 0;
  });
}

IoResult MatchAccess(NewFile& file, const ByteFile& original, const FileFacts& facts) {
  const int fd = Fd(file.File);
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
  // one from its folder's default ACL, which could grant more.
  uint8_t acl[kAclCapacity];
  ssize_t acl_size = -1;
  if (exact) {
    acl_size = fgetxattr(Fd(original), kAccessAcl, acl, sizeof acl);
    if (acl_size < 0 && errno != ENODATA && errno != EOPNOTSUPP) return FailWithErrno(errno);
  }
  if (acl_size >= 0) {
    if (fsetxattr(fd, kAccessAcl, acl, static_cast<size_t>(acl_size), 0) != 0) {
      return FailWithErrno(errno);
    }
  } else if (fremovexattr(fd, kAccessAcl) != 0 && errno != ENODATA && errno != EOPNOTSUPP) {
    return FailWithErrno(errno);
  }
  if (fchmod(fd, mode) != 0) return FailWithErrno(errno);
  return Succeeded();
}

IoResult SyncNewFile(NewFile& file) {
  // fsync, not fdatasync: the owner, mode and ACL just given go to disk with
  // the bytes, before the file has a name.
  if (RetryInterrupted([&] { return fsync(Fd(file.File)); }) != 0) return FailWithErrno(errno);
  return Succeeded();
}

IoResult NameNewFile(NewFile& file) {
  if (file.TemporaryName[0] != '\0') return Succeeded();  // made under its name
  const SelfName self(Fd(file.File));
  return MakeUnderTemporaryName(file, [&] {
    return RetryInterrupted([&] {
             return linkat(AT_FDCWD, self.Text, DirFd(*file.Folder), file.TemporaryName,
                           AT_SYMLINK_FOLLOW);
           }) == 0;
  });
}

IoResult PublishNewFile(NewFile& file) {
  const int dir = DirFd(*file.Folder);
  if (RetryInterrupted([&] {
        return renameat(dir, file.TemporaryName, dir, file.Folder->Name);
      }) != 0) {
    const int err = errno;
    DiscardTemporaryName();
    return FailWithErrno(err);
  }
  file.TemporaryName[0] = '\0';
  g_named_new_file = nullptr;
  return Succeeded();
}

IoResult SyncFolder(const FontFolder& folder) {
  if (!folder.Syncable) return Succeeded();
  if (RetryInterrupted([&] { return fsync(DirFd(folder)); }) != 0) return FailWithErrno(errno);
  return Succeeded();
}

void DiscardTemporaryName() {
  NewFile* file = g_named_new_file;
  g_named_new_file = nullptr;
  if (file == nullptr || file->TemporaryName[0] == '\0') return;
  const int saved = errno;
  RetryInterrupted([&] { return unlinkat(DirFd(*file->Folder), file->TemporaryName, 0); });
  file->TemporaryName[0] = '\0';
  errno = saved;
}

IoResult CloseFile(ByteFile& file) {
  const int fd = Fd(file);
  file.Handle = -1;
  // Linux releases the descriptor even when close reports an error, so a
  // failed close is never made again.
  if (close(fd) != 0) return FailWithErrno(errno);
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
      return pread(Fd(file), bytes + done, static_cast<size_t>(piece),
                   static_cast<off_t>(position + done));
    });
    if (read_now < 0) return FailWithErrno(errno);
    if (read_now == 0) break;  // end of file
    done += static_cast<uint64_t>(read_now);
  }
  return Succeeded();
}

// ---------------------------------------------------------------------------
// Names

namespace {

// Appends the components of `text` to the normalised path out[0..*used).
bool AbsorbComponents(const char* text, NameBuffer& out, size_t* used) {
  while (*text != '\0') {
    while (*text == '/') ++text;
    const char* start = text;
    while (*text != '\0' && *text != '/') ++text;
    const size_t length = static_cast<size_t>(text - start);
    if (length == 0 || (length == 1 && start[0] == '.')) continue;
    if (length == 2 && start[0] == '.' && start[1] == '.') {
      // Up one level; above the root stays at the root.
      while (*used > 0 && out[*used - 1] != '/') --*used;
      if (*used > 0) --*used;
      continue;
    }
    if (*used + 1 + length >= kNameCapacity) return false;
    out[(*used)++] = '/';
    std::memcpy(out + *used, start, length);
    *used += length;
  }
  return true;
}

// The part of `path` after its last '/'.
const char* LastComponent(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

// The absolute working directory.
IoResult WorkingDirectory(NameBuffer& out) {
  out[0] = '\0';
  char* got;
  do {
    got = getcwd(out, kNameCapacity);
  } while (got == nullptr && errno == EINTR);
  if (got == nullptr) {
    out[0] = '\0';
    return FailWithErrno(errno == ERANGE ? ENAMETOOLONG : errno);
  }
  return Succeeded();
}

}  // namespace

bool FullPath(const char* path, const char* working_directory, NameBuffer& out) {
  size_t used = 0;
  out[0] = '\0';
  if (path[0] == '\0') return true;
  if (path[0] != '/' && !AbsorbComponents(working_directory, out, &used)) return false;
  if (!AbsorbComponents(path, out, &used)) return false;
  if (used == 0) out[used++] = '/';
  out[used] = '\0';
  return true;
}

IoResult ExpandPath(const char* path, NameBuffer& out) {
  NameBuffer working_directory;
  working_directory[0] = '\0';
  if (path[0] != '\0' && path[0] != '/') {
    const IoResult found = WorkingDirectory(working_directory);
    if (found.Failed()) return found;
  }
  if (!FullPath(path, working_directory, out)) return FailWithErrno(ENAMETOOLONG);
  return Succeeded();
}

IoResult FailNameTooLong() { return FailWithErrno(ENAMETOOLONG); }

IoResult CheckNameLimits(const char* font_path, const char* full_path, const char* backup_name) {
  // Paths are bounded by the buffers (PATH_MAX); each name in a folder by
  // NAME_MAX. The temporary name is made in the font's folder and always
  // fits.
  constexpr size_t kMaxNameComponent = 255;
  const bool fits = std::strlen(font_path) < kNameCapacity &&
                    std::strlen(full_path) < kNameCapacity &&
                    std::strlen(backup_name) <= kMaxNameComponent;
  return fits ? Succeeded() : FailWithErrno(ENAMETOOLONG);
}


// ---------------------------------------------------------------------------
// The process

namespace {

// Copies the part of `path` after its last '/' into `out`, cut to fit.
void CopyFileName(const char* path, char (&out)[kModuleNameCapacity]) {
  const char* name = LastComponent(path);
  size_t length = std::strlen(name);
  if (length > kModuleNameCapacity - 1) length = kModuleNameCapacity - 1;
  std::memcpy(out, name, length);
  out[length] = '\0';
}

int ReportMainImageBias(struct dl_phdr_info* info, size_t, void* data) {
  *static_cast<uintptr_t*>(data) = info->dlpi_addr;
  return 1;  // the first object listed is the executable itself
}

}  // namespace

void PrepareProcess() {
  // Whichever of descriptors 0, 1 and 2 is closed is opened on /dev/null,
  // so that no file of the run can become standard output.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free descriptor, which is this one.
    const int opened = RetryInterrupted([] { return open("/dev/null", O_RDWR); });
    if (opened != fd) EndProcess(1);
  }
  // A write beyond the file-size limit (ulimit -f) fails with EFBIG, and a
  // report written into a pipe that nobody reads with EPIPE, so the run ends
  // with its status instead of being killed by SIGXFSZ or SIGPIPE.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
}

Arguments CommandLineArguments(int argc, char** argv) {
  Arguments arguments;
  if (argc > 1) {
    arguments.Count = argc - 1;
    arguments.Values = argv + 1;
  }
  return arguments;
}

void ExecutableName(char (&out)[kModuleNameCapacity]) {
  NameBuffer path;
  const ssize_t length =
      RetryInterrupted([&] { return readlink("/proc/self/exe", path, sizeof path - 1); });
  if (length <= 0) {
    // No /proc: the name the program was started under.
    CopyFileName(program_invocation_name, out);
    return;
  }
  path[length] = '\0';
  CopyFileName(path, out);
}

IoResult WriteStandardOutput(const char* text, size_t length) {
  while (length > 0) {
    const ssize_t put = RetryInterrupted([&] { return write(STDOUT_FILENO, text, length); });
    if (put <= 0) return FailWithErrno(put < 0 ? errno : ENOSPC);
    text += put;
    length -= static_cast<size_t>(put);
  }
  return Succeeded();
}

void EndProcess(int status) { _exit(status); }

uintptr_t ImageBase() {
  // 0 for a fixed-address binary, the load address for a
  // position-independent one.
  uintptr_t bias = 0;
  dl_iterate_phdr(ReportMainImageBias, &bias);
  return bias;
}

// ---------------------------------------------------------------------------
// Processor

uint32_t VectorBytes() {
#if defined(GASPALL_GLIBC_CPU_FEATURES)
  if (CPU_FEATURE_ACTIVE(AVX512F) && CPU_FEATURE_ACTIVE(AVX512BW)) return 64;
  return CPU_FEATURE_ACTIVE(AVX2) ? 32 : 16;
#else
  return VectorBytesFromProcessor();
#endif
}

// ---------------------------------------------------------------------------
// Memory

namespace {

constexpr uint64_t kLargePage = uint64_t{2} << 20;

// The blocks mapped on their own, to be unmapped when given back. A run
// holds one at a time (its font's bytes); past this many, blocks come from
// posix_memalign.
struct MappedBlock {
  void* Start;
  size_t Length;
};
MappedBlock g_mapped[4];

// `length` bytes (a multiple of kLargePage) mapped on a kLargePage boundary:
// mapped kLargePage longer, then trimmed at both ends. nullptr when the
// mapping is refused.
void* MapAligned(size_t length) {
  void* mapped = mmap(nullptr, length + kLargePage, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t aligned = (start + kLargePage - 1) & ~uintptr_t{kLargePage - 1};
  // Trimming cannot fail on a whole mapping of this process; were it
  // refused, the pages would merely stay mapped until the process ends.
  const size_t head = aligned - start;
  if (head > 0) munmap(mapped, head);
  munmap(reinterpret_cast<void*>(aligned + length), kLargePage - head);
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

// A file's bytes of 64 KiB and more go on 2 MiB boundaries, rounded up to
// whole 2 MiB pages, and ask for 2 MiB pages. One read fills them and the
// checksums then touch every page; on 4 KiB pages that first touch costs
// more than zeroing a 2 MiB page once the block is past some tens of pages
// (on the virtual machines measured, some microseconds a page), and a block
// that merely contains aligned 2 MiB pages, as malloc's would, leaves its
// ends on small ones. The block is mapped by itself: posix_memalign took
// about 100 microseconds for it where the mapping takes about 25. Pages are
// still only taken when touched, so a huge claimed length costs no memory.
void* TakeMemory(uint64_t size, MemoryUse use) {
  constexpr uint64_t kLargePagesFrom = uint64_t{64} << 10;
  if (size > SIZE_MAX - 2 * kLargePage) return nullptr;
  if (use != MemoryUse::kFileBytes || size < kLargePagesFrom) {
    return std::malloc(static_cast<size_t>(size));
  }
  const auto rounded = static_cast<size_t>((size + kLargePage - 1) & ~(kLargePage - 1));
  void* block = nullptr;
  MappedBlock* slot = nullptr;
  for (MappedBlock& mapped : g_mapped) {
    if (mapped.Start == nullptr) slot = &mapped;
  }
  if (slot != nullptr) {
    block = MapAligned(rounded);
    if (block == nullptr) return nullptr;
    *slot = MappedBlock{block, rounded};
  } else if (posix_memalign(&block, kLargePage, rounded) != 0) {
    return nullptr;
  }
  // Advice only: a refusal changes nothing.
  madvise(block, rounded, MADV_HUGEPAGE);
  return block;
}

void GiveBackMemory(void* block) noexcept {
  if (block == nullptr) return;
  for (MappedBlock& mapped : g_mapped) {
    if (mapped.Start == block) {
      munmap(mapped.Start, mapped.Length);
      mapped = MappedBlock{};
      return;
    }
  }
  std::free(block);
}

// ---------------------------------------------------------------------------
// Failure codes

int32_t IoCodeFromErrno(int err, bool path_directory_missing) {
  switch (err) {
    case ENOENT:
      return path_directory_missing ? 3 : 2;
    case ENOTDIR:
      return 3;
    case EMFILE:
    case ENFILE:
      return 4;
    case EACCES:
    case EPERM:
    case EROFS:
      return 5;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return kCodeShortWrite;
    default:
      // Negative, so that EIO (5), ENETDOWN (100) and the like can never be
      // read as a row of the message table; 0 would mean "no failure".
      return err > 0 ? -err : -EIO;
  }
}

}  // namespace gaspall
