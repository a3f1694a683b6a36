// The platform layer on Linux.
#include "io/platform_linux.h"

#include <dlfcn.h>
#include <fcntl.h>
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
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/codes.h"
#include "base/memory.h"
#include "base/text.h"
#include "io/platform.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif
#ifndef MADV_WIPEONFORK
#define MADV_WIPEONFORK 18
#endif

// For tests: the operation or step `call` fails here when the platform gate
// says so (platform.h), as a call that failed with EIO, left for the
// caller's check to mark.
#define GASPALL_GATE(call)                                    \
  do {                                                        \
    if (!PlatformCallAllowed(call)) return ErrnoFailure(EIO); \
  } while (false)

namespace gaspall {

namespace {

// Large transfers go in pieces that any kernel accepts in one call.
constexpr uint64_t kMaxTransfer = uint64_t{1} << 30;

// The descriptor of an open file, and of the font's folder.
int Fd(const ByteFile& file) { return static_cast<int>(file.Handle); }
int DirFd(const FontFolder& folder) { return static_cast<int>(folder.Handle); }

// Writes `left` iovecs from `position`, continuing after partial writes.
Failure WriteGathered(int fd, iovec* part, int left, uint64_t position, uint64_t& done) {
  done = 0;
  while (left > 0) {
    const ssize_t put = RetryInterrupted(
        [&] { return pwritev(fd, part, left, static_cast<off_t>(position + done)); });
    if (put < 0) return ErrnoFailure(errno);
    if (put == 0) return FileFailure(kCodeDiskFull);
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

// "/proc/self/fd/N", the name through which the open file `fd` can be
// opened again or linked.
struct SelfName {
  char Text[32];
  explicit SelfName(int fd) {
    static constexpr char kPrefix[] = "/proc/self/fd/";
    std::memcpy(Text, kPrefix, sizeof kPrefix - 1);
    const size_t digits = FormatDecimal(fd, Text + sizeof kPrefix - 1);
    Text[sizeof kPrefix - 1 + digits] = '\0';
  }
};

}  // namespace

Failure ErrnoFailure(int err) { return FileFailure(IoCodeFromErrno(err, false)); }

namespace {

// Succeeded where a call succeeded, else the failure of the errno it set:
// for a step that a check marks with its own line.
Failure Unless(bool failed) { return failed ? ErrnoFailure(errno) : Succeeded(); }

// The facts that a stat gave.
FileFacts FactsOf(const struct stat& info) {
  FileFacts facts;
  facts.Regular = S_ISREG(info.st_mode);
  facts.Link = S_ISLNK(info.st_mode);
  facts.Mode = info.st_mode & 07777;
  facts.Owner = info.st_uid;
  facts.Group = info.st_gid;
  facts.Size = info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
  facts.Device = info.st_dev;
  facts.Inode = info.st_ino;
  return facts;
}

}  // namespace

// ---------------------------------------------------------------------------
// Files

ByteFile::~ByteFile() {
  if (IsOpen()) close(Fd(*this));  // the descriptor is released even when close fails
}

Failure CloseFile(ByteFile& file) {
  const int fd = Fd(file);
  file.Handle = -1;
  // Linux releases the descriptor even when close reports an error, so a
  // failed close is never made again.
  if (close(fd) != 0) return ErrnoFailure(errno);
  GASPALL_GATE("CloseFile");
  return Succeeded();
}

Failure ReadFileFacts(const ByteFile& file, FileFacts& facts) {
  GASPALL_GATE("ReadFileFacts");
  struct stat info;
  if (fstat(Fd(file), &info) != 0) return ErrnoFailure(errno);
  facts = FactsOf(info);
  return Succeeded();
}

Failure ReadUpTo(const ByteFile& file, uint64_t position, void* buffer, uint64_t count,
                 uint64_t& got) {
  got = 0;
  GASPALL_GATE("ReadUpTo");
  auto* bytes = static_cast<uint8_t*>(buffer);
  while (got < count) {
    const uint64_t piece = count - got < kMaxTransfer ? count - got : kMaxTransfer;
    const ssize_t read_now = RetryInterrupted([&] {
      return pread(Fd(file), bytes + got, static_cast<size_t>(piece),
                   static_cast<off_t>(position + got));
    });
    if (read_now < 0) return ErrnoFailure(errno);
    if (read_now == 0) break;  // end of file
    got += static_cast<uint64_t>(read_now);
  }
  return Succeeded();
}

Failure WritePieces(const ByteFile& file, const WritePiece* pieces, int count,
                    uint64_t position, uint64_t& written) {
  written = 0;
  GASPALL_GATE("WritePieces");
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
    const Failure result = WriteGathered(Fd(file), parts, taken, position + written, done);
    written += done;
    if (result.Failed()) return result;
    pieces += taken;
    count -= taken;
  }
  return Succeeded();
}

// ---------------------------------------------------------------------------
// The font's folder

namespace {

// The facts of the entry `name` in `folder`, the entry itself judged.
Failure EntryFacts(const FontFolder& folder, const char* name, FileFacts& facts) {
  struct stat info;
  if (RetryInterrupted([&] { return fstatat(DirFd(folder), name, &info, AT_SYMLINK_NOFOLLOW); }) !=
      0) {
    return ErrnoFailure(errno);
  }
  facts.Regular = S_ISREG(info.st_mode);
  facts.Link = S_ISLNK(info.st_mode);
  facts.Device = info.st_dev;
  facts.Inode = info.st_ino;
  return Succeeded();
}

// Opens, with `flags`, the file that `held` holds (whose facts are `facts`):
// through /proc/self/fd where it is there, otherwise by `name` in `folder`,
// without following a symbolic link unless `follow`, accepted only if that
// is the same file (kCodeFileReplaced otherwise). `through_proc` tells
// which way it went.
Failure OpenHeldFile(const FontFolder& folder, const char* name, bool follow,
                     const ByteFile& held, const FileFacts& facts, int flags, ByteFile& file,
                     bool& through_proc) {
  through_proc = true;
  const SelfName self(Fd(held));
  int fd = RetryInterrupted([&] { return open(self.Text, flags | O_CLOEXEC | O_NOCTTY); });
  if (fd < 0 && errno == ENOENT) {
    through_proc = false;
    fd = RetryInterrupted([&] {
      return openat(DirFd(folder), name,
                    flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (follow ? 0 : O_NOFOLLOW));
    });
  }
  if (fd < 0) return ErrnoFailure(errno);
  file.Handle = fd;
  if (through_proc) return Succeeded();
  FileFacts now;
  GASPALL_TRY(ReadFileFacts(file, now));
  return FailUnless(SameFile(now, facts), kCodeFileReplaced);
}

}  // namespace

FontFolder::~FontFolder() {
  if (IsOpen()) close(DirFd(*this));
}

Failure OpenFontFolder(const char* path, FontFolder& folder) {
  // A path that ends in '/' names its folder itself, whose name there is ".".
  const char* slash = std::strrchr(path, '/');
  folder.Name = slash == nullptr ? path : (slash[1] == '\0' ? "." : slash + 1);
  GASPALL_GATE("OpenFontFolder");
  // The folder's part of the path: up to its last '/', the root for "/x",
  // the working folder for a bare name.
  NameBuffer directory;
  if (slash == nullptr) {
    std::memcpy(directory, ".", 2);
  } else {
    const size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
    if (length >= sizeof directory) return ErrnoFailure(ENAMETOOLONG);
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
  if (fd < 0) return FileFailure(IoCodeFromErrno(errno, errno == ENOENT));
  folder.Handle = fd;
  return Succeeded();
}

namespace {

// The most links a chain at a font's name may have, as the kernel allows.
constexpr int kMaxLinks = 40;

// Makes `file` hold the descriptor `fd`, closing the one it held.
void TakeOver(ByteFile& file, int fd) {
  if (file.IsOpen()) close(Fd(file));  // only looked through: nothing to lose
  file.Handle = fd;
}

// Walks the chain of symbolic links that starts at the held link `link`
// (in `folder`), each next entry held without following it, until an
// entry that is no link: `target` holds it and `facts` describes it. Every
// link's owner must be the user running the tool or the owner of what the
// chain leads to (kCodeAccessDenied otherwise): a link that another user
// planted cannot make this run read, and give access to, a file that user
// may not read. Folders on the way inside a link's text are followed as in
// any path.
Failure FollowLinks(const FontFolder& folder, const ByteFile& link, const FileFacts& link_facts,
                    ByteFile& target, FileFacts& facts) {
  uint32_t owners[kMaxLinks];
  int links = 0;
  ByteFile here;      // the folder the current link's text is read from, when not `folder`
  ByteFile current;   // the current link, when not `link`
  int dir = DirFd(folder);
  int held = Fd(link);
  FileFacts now = link_facts;
  while (now.Link) {
    if (links == kMaxLinks) return ErrnoFailure(ELOOP);
    owners[links++] = now.Owner;
    NameBuffer text;
    const ssize_t length = RetryInterrupted([&] { return readlinkat(held, "", text, sizeof text); });
    if (length < 0) return ErrnoFailure(errno);
    if (static_cast<size_t>(length) >= sizeof text) return ErrnoFailure(ENAMETOOLONG);
    text[length] = '\0';
    // The link's text as a folder and a last component in it.
    char* slash = std::strrchr(text, '/');
    const char* last = slash == nullptr ? text : slash + 1;
    ByteFile next_dir;
    if (slash != nullptr) {
      const char* folder_part = slash == text ? "/" : text;
      if (slash != text) *slash = '\0';
      const int fd = RetryInterrupted(
          [&] { return openat(dir, folder_part, O_PATH | O_DIRECTORY | O_CLOEXEC); });
      if (fd < 0) return FileFailure(IoCodeFromErrno(errno, errno == ENOENT));
      next_dir.Handle = fd;
    }
    const bool plain_name = last[0] != '\0' && std::strcmp(last, ".") != 0 &&
                            std::strcmp(last, "..") != 0;
    const int in = next_dir.IsOpen() ? Fd(next_dir) : dir;
    // A text that ends in a folder ("dir/", "..") names a folder: held as
    // it is, it is refused as no regular file below.
    const int fd = RetryInterrupted([&] {
      return openat(in, plain_name ? last : ".", O_PATH | O_CLOEXEC | (plain_name ? O_NOFOLLOW : 0));
    });
    if (fd < 0) return ErrnoFailure(errno);
    // The link read last is no longer needed; the folder it pointed into is
    // where the next link's text starts.
    TakeOver(current, fd);
    held = fd;
    GASPALL_TRY(ReadFileFacts(current, now));
    if (next_dir.IsOpen()) {
      dir = static_cast<int>(next_dir.Handle);
      TakeOver(here, dir);
      next_dir.Handle = -1;
    }
  }
  const uint32_t runner = geteuid();
  for (int i = 0; i < links; ++i) {
    GASPALL_TRY(FailUnless(owners[i] == runner || owners[i] == now.Owner, kCodeAccessDenied));
  }
  target.Handle = current.Handle;
  current.Handle = -1;
  facts = now;
  return Succeeded();
}

}  // namespace

Failure LookAtFont(const FontFolder& folder, LookedFont& look, bool for_writing) {
  GASPALL_GATE("LookAtFont");
  // The entry itself, held without following it or opening its bytes: a
  // FIFO or a device is not opened at all.
  const int fd = RetryInterrupted([&] {
    return openat(DirFd(folder), folder.Name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  });
  if (fd < 0) return ErrnoFailure(errno);
  look.Entry.Handle = fd;
  GASPALL_TRY(ReadFileFacts(look.Entry, look.EntryFacts));
  // What the bytes come from: the entry, or the file a chain of links leads
  // to, held the same way to judge it before it is opened.
  ByteFile target;
  const ByteFile* held = &look.Entry;
  look.Facts = look.EntryFacts;
  if (look.EntryFacts.Link) {
    GASPALL_TRY(FollowLinks(folder, look.Entry, look.EntryFacts, target, look.Facts));
    held = &target;
  }
  GASPALL_TRY(FailUnless(look.Facts.Regular, kCodeNotRegularFile));
  if (for_writing) {
    // One open for the reading and the writing. Where it fails (a font that
    // may not be written, a lease another process holds...), the file is
    // opened for reading as without it, and the run's own open for writing
    // later (OpenForWriting) meets the refusal where it always did.
    const Failure both = OpenHeldFile(folder, folder.Name, look.EntryFacts.Link, *held,
                                      look.Facts, O_RDWR | O_NONBLOCK, look.Content,
                                      look.Reopenable);
    if (!both.Failed()) {
      look.Writable = true;
      return Succeeded();
    }
    TakeOver(look.Content, -1);  // opened by name, but another file: looked at again below
  }
  return OpenHeldFile(folder, folder.Name, look.EntryFacts.Link, *held, look.Facts,
                      O_RDONLY | O_NONBLOCK, look.Content, look.Reopenable);
}

bool NameTaken(const FontFolder& folder, const char* name) {
  if (!PlatformCallAllowed("NameTaken")) return false;
  struct stat info;
  return RetryInterrupted([&] {
           return fstatat(DirFd(folder), name, &info, AT_SYMLINK_NOFOLLOW);
         }) == 0 &&
         !S_ISDIR(info.st_mode);
}

bool NameTakenFailure(const Failure& failure) {
  return failure.Kind == FailureKind::kFile && failure.Code == IoCodeFromErrno(EEXIST, false);
}

Failure LookAtOutput(const FontFolder& folder, bool& exists, FileFacts& facts) {
  struct stat info;
  exists = false;
  GASPALL_GATE("LookAtOutput");
  if (RetryInterrupted([&] { return fstatat(DirFd(folder), folder.Name, &info, 0); }) != 0) {
    if (errno == ENOENT) return Succeeded();
    return ErrnoFailure(errno);
  }
  exists = true;
  facts = FactsOf(info);  // links followed: never a link
  return Succeeded();
}

Failure DeleteFile(const FontFolder& folder, const char* name) {
  GASPALL_GATE("DeleteFile");
  if (RetryInterrupted([&] { return unlinkat(DirFd(folder), name, 0); }) != 0) {
    return ErrnoFailure(errno);
  }
  return Succeeded();
}

namespace {

// Renames `from` to `to` in `folder` without replacing anything: by
// renameat2's RENAME_NOREPLACE, or where the file system refuses that flag,
// by a link and the removal of the old name. A failed removal takes the
// link back, so a failure leaves `from` the only name.
Failure RenameWithinFolder(const FontFolder& folder, const char* from, const char* to) {
  const int dir = DirFd(folder);
  if (RetryInterrupted([&] { return renameat2(dir, from, dir, to, RENAME_NOREPLACE); }) == 0) {
    return Succeeded();
  }
  if (errno != EINVAL && errno != ENOSYS) return ErrnoFailure(errno);
  if (RetryInterrupted([&] { return linkat(dir, from, dir, to, 0); }) != 0) {
    return ErrnoFailure(errno);
  }
  if (RetryInterrupted([&] { return unlinkat(dir, from, 0); }) != 0) {
    const int err = errno;
    RetryInterrupted([&] { return unlinkat(dir, to, 0); });
    return ErrnoFailure(err);
  }
  return Succeeded();
}

}  // namespace

Failure MoveAside(const FontFolder& folder, const LookedFont& look, const char* to,
                  bool& moved) {
  // One step for the caller: its failures are left for the caller's check
  // to mark.
  moved = false;
  GASPALL_GATE("MoveAside");
  const Failure renamed = RenameWithinFolder(folder, folder.Name, to);
  if (renamed.Failed()) return renamed;
  // What was moved must be what was looked at: another user who can write
  // the folder could have put something else at the name meanwhile. If so,
  // or if that cannot be told, it goes back where that replaces nothing, and
  // the run stops.
  FileFacts now;
  const Failure looked_at = PlatformCallAllowed("MoveAside.check") ? EntryFacts(folder, to, now)
                                                                   : ErrnoFailure(EIO);
  if (!looked_at.Failed() && SameFile(now, look.EntryFacts)) {
    moved = true;
    return Succeeded();
  }
  const bool back = PlatformCallAllowed("MoveAside.back") &&
                    !RenameWithinFolder(folder, to, folder.Name).Failed();
  // Where it cannot go back, it stays; the run stops all the same.
  moved = looked_at.Failed() && !back;
  return looked_at.Failed() ? looked_at : FileFailure(kCodeFileReplaced);
}

Failure RemoveBackup(const FontFolder& folder, const LookedFont& look, const char* name) {
  GASPALL_GATE("RemoveBackup");
  FileFacts now;
  const Failure looked_at = EntryFacts(folder, name, now);
  if (looked_at.Failed()) return looked_at;
  if (!SameFile(now, look.EntryFacts)) return FileFailure(kCodeFileReplaced);
  return DeleteFile(folder, name);
}

Failure LinkAside(const FontFolder& folder, const LookedFont& look, const char* to,
                  bool& unsupported, bool& linked) {
  unsupported = false;
  linked = false;
  GASPALL_GATE("LinkAside");
  const int dir = DirFd(folder);
  // The entry itself gets the second name: a symbolic link is not followed.
  if (RetryInterrupted([&] { return linkat(dir, folder.Name, dir, to, 0); }) != 0) {
    // No hard links on this file system (EPERM on some, EOPNOTSUPP on
    // others), too many links already, or links to this file refused
    // (fs.protected_hardlinks for a file of another user's).
    unsupported = errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK || errno == ENOSYS;
    return ErrnoFailure(errno);
  }
  linked = true;
  // What was linked must be what was looked at: another user who can write
  // the folder could have put something else at the name meanwhile.
  FileFacts now;
  const Failure looked_at = PlatformCallAllowed("LinkAside.check") ? EntryFacts(folder, to, now)
                                                                   : ErrnoFailure(EIO);
  if (!looked_at.Failed() && SameFile(now, look.EntryFacts)) return Succeeded();
  if (PlatformCallAllowed("LinkAside.back") &&
      RetryInterrupted([&] { return unlinkat(dir, to, 0); }) == 0) {
    linked = false;
  }
  return looked_at.Failed() ? looked_at : FileFailure(kCodeFileReplaced);
}

Failure MoveBack(const FontFolder& folder, const LookedFont& look, const char* backup) {
  GASPALL_GATE("MoveBack");
  FileFacts now;
  GASPALL_TRY(EntryFacts(folder, backup, now));
  GASPALL_TRY(FailUnless(SameFile(now, look.EntryFacts), kCodeFileReplaced));
  return RenameWithinFolder(folder, backup, folder.Name);
}

Failure OpenForWriting(const FontFolder& folder, const LookedFont& look, const char* name,
                       ByteFile& file) {
  GASPALL_GATE("OpenForWriting");
  // The name may be a symbolic link, whose target is the file read: where
  // /proc is missing, such a font cannot be opened again safely by name.
  bool through_proc = false;
  return OpenHeldFile(folder, name, false, look.Content, look.Facts, O_RDWR, file, through_proc);
}

// ---------------------------------------------------------------------------
// A new file that appears whole

namespace {

// Random bytes for the temporary names of a process that makes more than
// one: drawn from the kernel a page at a time, each name taking bytes that
// no other name takes, never bytes derived from another name's. The page
// is the process's own memory (private, anonymous), so the names stay as
// unpredictable to other users as the kernel's bytes. It is wiped in a
// child at fork (MADV_WIPEONFORK), by the kernel, whichever way the child
// was made: the child finds no bytes left (and the lock free) and draws
// its own, so a parent and its child never share a name's bytes. Where the
// kernel cannot wipe it, the page is not used. `Lock` makes one thread at
// a time take bytes.
struct RandomPage {
  uint32_t Lock;  // 0 free, 1 held
  uint32_t Left;  // the first Left bytes of Bytes are not handed out yet
  uint8_t Bytes[4096 - 2 * sizeof(uint32_t)];
};

RandomPage* g_random_page = nullptr;  // once made, kept for the process
bool g_random_page_refused = false;   // the kernel cannot wipe it at fork
uint32_t g_names_drawn = 0;

// The page, made on first use; nullptr where it cannot be had.
RandomPage* TakeRandomPage() {
  RandomPage* page = __atomic_load_n(&g_random_page, __ATOMIC_ACQUIRE);
  if (page != nullptr || __atomic_load_n(&g_random_page_refused, __ATOMIC_RELAXED)) return page;
  void* mapped = mmap(nullptr, sizeof(RandomPage), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;  // tried again at the next name
  if (madvise(mapped, sizeof(RandomPage), MADV_WIPEONFORK) != 0) {
    munmap(mapped, sizeof(RandomPage));
    __atomic_store_n(&g_random_page_refused, true, __ATOMIC_RELAXED);
    return nullptr;
  }
  auto* made = static_cast<RandomPage*>(mapped);
  // Another thread may have made one meanwhile: the first made is kept.
  if (!__atomic_compare_exchange_n(&g_random_page, &page, made, false, __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE)) {
    munmap(mapped, sizeof(RandomPage));
    return page;
  }
  return made;
}

// Fills `random` from the kernel's random source: the process's first name
// by a draw of its own, as a run of one font needs no more, every later one
// from the page, drawn again when it is used up. False where the kernel
// gives nothing.
bool DrawRandom(uint8_t (&random)[kTemporaryRandom]) {
  RandomPage* page = nullptr;
  if (__atomic_fetch_add(&g_names_drawn, 1, __ATOMIC_RELAXED) > 0) page = TakeRandomPage();
  if (page == nullptr) {
    return getrandom(random, sizeof random, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof random);
  }
  while (__atomic_exchange_n(&page->Lock, 1, __ATOMIC_ACQUIRE) != 0) {
    // Another thread copies its 12 bytes, or draws the page again.
  }
  if (page->Left < sizeof random) {
    // A draw this large may come back short (a signal); what came is used.
    const ssize_t got = getrandom(page->Bytes, sizeof page->Bytes, GRND_NONBLOCK);
    page->Left = got > 0 ? static_cast<uint32_t>(got) : 0;
  }
  const bool drawn = page->Left >= sizeof random;
  if (drawn) {
    page->Left -= sizeof random;
    std::memcpy(random, page->Bytes + page->Left, sizeof random);
    std::memset(page->Bytes + page->Left, 0, sizeof random);  // handed out once
  }
  __atomic_store_n(&page->Lock, 0, __ATOMIC_RELEASE);
  return drawn;
}

// A fresh temporary name in `file.TemporaryName`, from the kernel's random
// source, or from the clock, the process and the name's place in memory
// where it refuses.
void NewTemporaryName(NewFile& file, int attempt) {
  uint8_t random[kTemporaryRandom];
  if (DrawRandom(random)) {
    ShapeTemporaryName(random, 0, file.TemporaryName);
    return;
  }
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t seed = (static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30)) +
                        (static_cast<uint64_t>(getpid()) << 20) +
                        reinterpret_cast<uintptr_t>(&file) + static_cast<uint64_t>(attempt);
  ShapeTemporaryName(nullptr, seed, file.TemporaryName);
}

// How often a new temporary name is tried when the one drawn is taken.
constexpr int kTemporaryAttempts = 16;

// Draws temporary names until `make` (which returns false with errno set
// when it fails) makes the file under one; another errno than EEXIST ends
// the drawing.
template <typename Make>
Failure MakeUnderTemporaryName(NewFile& file, Make make) {
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    NewTemporaryName(file, attempt);
    if (make()) return Succeeded();
    if (errno != EEXIST) break;
  }
  const int err = errno;
  file.TemporaryName[0] = '\0';
  return ErrnoFailure(err);
}

// The extended attribute that holds a file's access ACL.
constexpr char kAccessAcl[] = "system.posix_acl_access";
// Room for an access ACL: a 4-byte header and 8 bytes an entry.
constexpr size_t kAclCapacity = 8192;

// Gives the new file the access of the original (see PrepareNewFile).
Failure MatchAccess(NewFile& file, const ByteFile& original, const FileFacts& facts,
                    OwnerFallback fallback, GivenAccess& access) {
  const int fd = Fd(file.File);
  FileFacts now;
  GASPALL_TRY(ReadFileFacts(file.File, now));
  mode_t mode = facts.Mode & 0777;
  bool exact = true;
  if (now.Owner != facts.Owner || now.Group != facts.Group) {
    const uid_t owner = now.Owner != facts.Owner ? facts.Owner : static_cast<uid_t>(-1);
    const gid_t group = now.Group != facts.Group ? facts.Group : static_cast<gid_t>(-1);
    if (fchown(fd, owner, group) != 0) {
      // Not the original owner (a run that is not root's): the file stays
      // the runner's, who could read and write the original already, and
      // keeps the original's group, bits and ACL, so that the owner and the
      // group the original let in are let in still.
      const bool group_given =
          group == static_cast<gid_t>(-1) || fchown(fd, static_cast<uid_t>(-1), group) == 0;
      if (group_given) {
        access.OwnerChanged = now.Owner != facts.Owner;
        access.Owner = now.Owner;
      } else if (fallback == OwnerFallback::kRefuse) {
        return FileFailure(kCodeAccessDenied);
      } else {
        // Neither: group, others and the people an ACL names could be
        // other people than before, so they get nothing.
        exact = false;
        mode &= 0700;
      }
    }
  }
  // The access ACL: the original's exactly, or none. A new file inherits
  // one from its folder's default ACL, which could grant more.
  uint8_t acl[kAclCapacity];
  ssize_t acl_size = -1;
  if (exact) {
    acl_size = fgetxattr(Fd(original), kAccessAcl, acl, sizeof acl);
    GASPALL_TRY(Unless(acl_size < 0 && errno != ENODATA && errno != EOPNOTSUPP));
  }
  // A file made under its temporary name lost the inherited ACL as it was
  // made (CreateNewFile), and nothing has given it one since.
  const bool acl_removed = file.TemporaryName[0] != '\0';
  if (acl_size >= 0) {
    GASPALL_TRY(Unless(fsetxattr(fd, kAccessAcl, acl, static_cast<size_t>(acl_size), 0) != 0));
  } else if (!acl_removed) {
    GASPALL_TRY(Unless(fremovexattr(fd, kAccessAcl) != 0 && errno != ENODATA && errno != EOPNOTSUPP));
  }
  GASPALL_TRY(Unless(fchmod(fd, mode) != 0));
  return Succeeded();
}

}  // namespace

NewFile::~NewFile() {
  // Not committed: the file goes, and so does a temporary name of its own.
  if (!Committed && TemporaryName[0] != '\0') {
    const int saved = errno;
    RetryInterrupted([&] { return unlinkat(DirFd(Folder), TemporaryName, 0); });
    errno = saved;
  }
}

Failure CreateNewFile(const LookedFont& look, NewFile& file) {
  GASPALL_GATE("CreateNewFile");
  const FontFolder& folder = file.Folder;
  // Unnamed only where it can be named later: through /proc.
  if (look.Reopenable) {
    const int fd = RetryInterrupted(
        [&] { return openat(DirFd(folder), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); });
    if (fd >= 0) {
      file.File.Handle = fd;
      return Succeeded();
    }
    // No unnamed files here: an older kernel, or a file system without them.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return ErrnoFailure(errno);
  }
  GASPALL_TRY(MakeUnderTemporaryName(file, [&] {
    const int fd = RetryInterrupted([&] {
      return openat(DirFd(folder), file.TemporaryName,
                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    if (fd >= 0) file.File.Handle = fd;
    return fd >= 0;
  }));
  // A name others can see: no ACL that the folder's default one hands new
  // files either, while it is unfinished.
  GASPALL_TRY(Unless(fremovexattr(Fd(file.File), kAccessAcl) != 0 && errno != ENODATA &&
                     errno != EOPNOTSUPP));
  return Succeeded();
}

Failure PrepareNewFile(NewFile& file, const ByteFile& original, const FileFacts& facts,
                       OwnerFallback fallback, GivenAccess& access) {
  access = GivenAccess{};
  GASPALL_GATE("PrepareNewFile");
  const int dir = DirFd(file.Folder);
  // Written while only its owner can read it, the file gets its access,
  // then goes to disk with it: fsync, not fdatasync, so that the owner,
  // mode and ACL are kept with the bytes.
  GASPALL_TRY(MatchAccess(file, original, facts, fallback, access));
  GASPALL_TRY(Unless(RetryInterrupted([&] { return fsync(Fd(file.File)); }) != 0));
  if (file.TemporaryName[0] == '\0') {
    // Unnamed until now: a temporary name through /proc, complete and on
    // disk before it has one.
    const SelfName self(Fd(file.File));
    GASPALL_TRY(MakeUnderTemporaryName(file, [&] {
      return RetryInterrupted([&] {
               return linkat(AT_FDCWD, self.Text, dir, file.TemporaryName, AT_SYMLINK_FOLLOW);
             }) == 0;
    }));
  }
  return Succeeded();
}

Failure PublishNewFile(NewFile& file) {
  GASPALL_GATE("PublishNewFile");
  const int dir = DirFd(file.Folder);
  // One rename gives it the font's name, replacing whatever stands there
  // without following it.
  GASPALL_TRY(Unless(RetryInterrupted([&] {
                       return renameat(dir, file.TemporaryName, dir, file.Folder.Name);
                     }) != 0));
  file.Committed = true;
  file.TemporaryName[0] = '\0';
  if (file.Folder.Syncable) {
    GASPALL_TRY(Unless(RetryInterrupted([&] { return fsync(dir); }) != 0));
  }
  GASPALL_TRY(CloseFile(file.File));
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

// The absolute working directory.
Failure WorkingDirectory(NameBuffer& out) {
  out[0] = '\0';
  char* got;
  do {
    got = getcwd(out, kNameCapacity);
  } while (got == nullptr && errno == EINTR);
  if (got == nullptr) {
    out[0] = '\0';
    return ErrnoFailure(errno == ERANGE ? ENAMETOOLONG : errno);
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

Failure ExpandPath(const char* path, NameBuffer& out) {
  GASPALL_GATE("ExpandPath");
  NameBuffer working_directory;
  working_directory[0] = '\0';
  if (path[0] != '\0' && path[0] != '/') GASPALL_TRY(WorkingDirectory(working_directory));
  if (!FullPath(path, working_directory, out)) return ErrnoFailure(ENAMETOOLONG);
  return Succeeded();
}

Failure NameTooLong() { return ErrnoFailure(ENAMETOOLONG); }

bool FullPathLimited() { return false; }

Failure CheckNameLimits(const char* font_path, const char* full_path, const char* backup_name) {
  if (!PlatformCallAllowed("CheckNameLimits")) return ErrnoFailure(ENAMETOOLONG);
  // Paths are bounded by the buffers (PATH_MAX); each name in a folder by
  // NAME_MAX. The temporary name is made in the font's folder and always
  // fits.
  constexpr size_t kMaxNameComponent = 255;
  const bool fits = std::strlen(font_path) < kNameCapacity &&
                    std::strlen(full_path) < kNameCapacity &&
                    std::strlen(backup_name) <= kMaxNameComponent;
  return fits ? Succeeded() : ErrnoFailure(ENAMETOOLONG);
}

// ---------------------------------------------------------------------------
// Memory for a font's bytes

namespace {

constexpr uint64_t kLargePage = uint64_t{2} << 20;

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

namespace {

// Gives the block back the way it came; `memory` then holds none.
void GiveBack(FileMemory& memory) {
  if (memory.Taken > 0) {
    munmap(memory.Bytes, static_cast<size_t>(memory.Taken));
  } else {
    std::free(memory.Bytes);
  }
  memory.Bytes = nullptr;
  memory.Taken = 0;
  memory.Room = 0;
}

}  // namespace

FileMemory::~FileMemory() { GiveBack(*this); }

// A file's bytes of 64 KiB and more go on 2 MiB boundaries, rounded up to
// whole 2 MiB pages, and ask for 2 MiB pages: one read fills them and the
// checksums then touch every page, and on 4 KiB pages that first touch
// costs more than zeroing a 2 MiB page once the block is past some tens of
// pages. The block is mapped by itself, which is quicker than an aligned
// malloc of that size (bench/RESULTS.md). A block that holds the size
// already serves again: its pages are there, where a new block's would each
// be taken and cleared anew, for every font of an option run. Not inlined,
// so that a failure's place is the request's.
__attribute__((noinline)) Failure TakeFileMemory(uint64_t size, FileMemory& memory) {
  const uintptr_t request = reinterpret_cast<uintptr_t>(__builtin_return_address(0)) - 1;
  constexpr uint64_t kLargePagesFrom = uint64_t{64} << 10;
  if (memory.Bytes != nullptr && size <= memory.Room) return Succeeded();
  GiveBack(memory);
  // A new block: as the allocations of base/memory.h, it asks the gates.
  if (!PlatformCallAllowed("TakeFileMemory") || !AllocationAllowed(size)) {
    return MemoryFailure(request);
  }
  if (size > SIZE_MAX - 2 * kLargePage) return MemoryFailure(request);
  if (size < kLargePagesFrom) {
    memory.Bytes = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
    if (memory.Bytes == nullptr) return MemoryFailure(request);
    memory.Room = size;
    return Succeeded();
  }
  const auto rounded = static_cast<size_t>((size + kLargePage - 1) & ~(kLargePage - 1));
  void* block = MapAligned(rounded);
  if (block == nullptr) return MemoryFailure(request);
  memory.Bytes = static_cast<uint8_t*>(block);
  memory.Taken = rounded;
  memory.Room = rounded;
  // Advice only: a refusal changes nothing.
  madvise(block, rounded, MADV_HUGEPAGE);
  return Succeeded();
}

// ---------------------------------------------------------------------------
// The processor, and where code lies

uint32_t VectorBytes() {
#if defined(GASPALL_GLIBC_CPU_FEATURES)
  if (CPU_FEATURE_ACTIVE(AVX512F) && CPU_FEATURE_ACTIVE(AVX512BW)) return 64;
  return CPU_FEATURE_ACTIVE(AVX2) ? 32 : 16;
#else
  return VectorBytesFromProcessor();
#endif
}

uint32_t CodeLocation(uintptr_t address) {
  // 0 for a fixed-address program, the load address of a
  // position-independent one or of a shared library.
  Dl_info info;
  uintptr_t base = 0;
  if (dladdr(reinterpret_cast<void*>(address), &info) != 0) {
    base = reinterpret_cast<uintptr_t>(info.dli_fbase);
  }
  return static_cast<uint32_t>(address - base);
}

// ---------------------------------------------------------------------------
// Failure codes

int32_t IoCodeFromErrno(int err, bool path_directory_missing) {
  switch (err) {
    case ENOENT:
      return path_directory_missing ? kCodePathNotFound : kCodeFileNotFound;
    case ENOTDIR:
      return kCodePathNotFound;
    case EMFILE:
    case ENFILE:
      return kCodeTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
      return kCodeAccessDenied;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return kCodeDiskFull;
    default:
      // Negative, so that EIO (5), ENETDOWN (100) and the like can never be
      // read as a row of the message table; 0 would mean "no failure".
      return err > 0 ? -err : -EIO;
  }
}

}  // namespace gaspall
