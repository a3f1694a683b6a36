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

// The descriptor of an open file, and of a new file's directory.
int Fd(const ByteFile& file) { return static_cast<int>(file.Handle); }
int DirFd(const NewFile& file) { return static_cast<int>(file.Directory); }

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
  file.Handle = fd;
  return Succeeded();
}

// Writes `left` iovecs from `position`, continuing after partial writes.
IoResult WriteGathered(int fd, iovec* part, int left, uint64_t position, uint64_t& done) {
  done = 0;
  while (left > 0) {
    const ssize_t put = RetryInterrupted(
        [&] { return pwritev(fd, part, left, static_cast<off_t>(position + done)); });
    if (put < 0) return FailWithErrno(errno, nullptr);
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

IoResult FailWithErrno(int err, const char* path) {
  return FailWith(IoCodeFromErrno(err, err == ENOENT && DirectoryMissing(path)));
}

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

IoResult OpenExisting(ByteFile& file, const char* name) { return Open(file, name, O_RDWR, 0); }

IoResult OpenForLooking(ByteFile& file, const char* name) {
  return Open(file, name, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
}

IoResult ReopenForWriting(const ByteFile& looked, const FileFacts& facts, const char* name,
                          ByteFile& file, bool& through_proc) {
  const SelfName self(Fd(looked));
  through_proc = true;
  const int fd =
      RetryInterrupted([&] { return open(self.Text, O_RDWR | O_CLOEXEC | O_NOCTTY); });
  if (fd >= 0) {
    file.Handle = fd;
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
  if (fstat(Fd(file), &info) != 0) return FailWithErrno(errno, nullptr);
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
  return FailWithErrno(err, nullptr);
}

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
        [&] { return openat(DirFd(file), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); });
    if (fd >= 0) {
      file.File.Handle = fd;
      return Succeeded();
    }
    // No unnamed files here: an older kernel, or a file system without them.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return FailWithErrno(errno, nullptr);
    }
  }
  return MakeUnderTemporaryName(file, [&] {
    const int fd = RetryInterrupted([&] {
      return openat(DirFd(file), file.TemporaryName,
                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    if (fd >= 0) file.File.Handle = fd;
    return fd >= 0;
  });
}

IoResult MatchAccess(NewFile& file, const ByteFile& original, const FileFacts& facts) {
  const int fd = file.File.Handle;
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
    acl_size = fgetxattr(Fd(original), kAccessAcl, acl, sizeof acl);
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
  if (RetryInterrupted([&] { return fdatasync(file.File.Handle); }) != 0) {
    return FailWithErrno(errno, nullptr);
  }
  return Succeeded();
}

IoResult NameNewFile(NewFile& file) {
  if (file.TemporaryName[0] != '\0') return Succeeded();  // made under its name
  const SelfName self(Fd(file.File));
  return MakeUnderTemporaryName(file, [&] {
    return RetryInterrupted([&] {
             return linkat(AT_FDCWD, self.Text, DirFd(file), file.TemporaryName, AT_SYMLINK_FOLLOW);
           }) == 0;
  });
}

IoResult PublishNewFile(NewFile& file) {
  if (RetryInterrupted([&] {
        return renameat(DirFd(file), file.TemporaryName, DirFd(file), file.FinalName);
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
  if (RetryInterrupted([&] { return fsync(DirFd(file)); }) != 0) {
    return FailWithErrno(errno, nullptr);
  }
  return Succeeded();
}

void CloseNewFileDirectory(NewFile& file) {
  if (file.Directory == -1) return;
  close(DirFd(file));  // the descriptor is released even when close fails
  file.Directory = -1;
}

void DiscardTemporaryName() {
  NewFile* file = g_named_new_file;
  g_named_new_file = nullptr;
  if (file == nullptr || file->TemporaryName[0] == '\0') return;
  const int saved = errno;
  RetryInterrupted([&] { return unlinkat(DirFd(*file), file->TemporaryName, 0); });
  file->TemporaryName[0] = '\0';
  errno = saved;
}

IoResult CloseFile(ByteFile& file) {
  const int fd = Fd(file);
  file.Handle = -1;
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
      return pread(Fd(file), bytes + done, static_cast<size_t>(piece),
                   static_cast<off_t>(position + done));
    });
    if (read_now < 0) return FailWithErrno(errno, nullptr);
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
    return FailWithErrno(errno == ERANGE ? ENAMETOOLONG : errno, nullptr);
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
  if (!FullPath(path, working_directory, out)) return FailWithErrno(ENAMETOOLONG, nullptr);
  return Succeeded();
}

IoResult FailNameTooLong() { return FailWithErrno(ENAMETOOLONG, nullptr); }

IoResult CheckNameLimits(const char* font_path, const char* backup_name) {
  // Paths are bounded by the buffers (PATH_MAX); each name in a directory
  // by NAME_MAX. The temporary name is made relative to the font's
  // directory and always fits.
  constexpr size_t kMaxNameComponent = 255;
  const bool fits = std::strlen(font_path) < kNameCapacity &&
                    std::strlen(LastComponent(backup_name)) <= kMaxNameComponent;
  return fits ? Succeeded() : FailWithErrno(ENAMETOOLONG, nullptr);
}

bool NameTaken(const char* name) {
  struct stat info;
  return RetryInterrupted([&] { return lstat(name, &info); }) == 0 && !S_ISDIR(info.st_mode);
}

IoResult DeleteFile(const char* name) {
  if (RetryInterrupted([&] { return unlink(name); }) != 0) return FailWithErrno(errno, name);
  return Succeeded();
}

IoResult RenameNoReplace(const char* from, const char* to, bool& renamed) {
  renamed = RetryInterrupted([&] {
              return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
            }) == 0;
  if (renamed || errno == EINVAL || errno == ENOSYS) return Succeeded();
  return FailWithErrno(errno, from);
}

IoResult LinkName(const char* from, const char* to) {
  if (RetryInterrupted([&] { return link(from, to); }) != 0) return FailWithErrno(errno, from);
  return Succeeded();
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
    if (put <= 0) return FailWithErrno(put < 0 ? errno : ENOSPC, nullptr);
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
