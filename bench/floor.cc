// The fair floor: the least work any safe in-place rewrite of a font has to
// do, each step the cheapest way the kernel allows, as the yardstick for
// gaspall. Nothing is parsed or changed: the font comes back byte for byte,
// its original under FONT.$00.
//
// For each font, in turn, in one process:
//   - the font's folder is opened (the path up to its last '/', the working
//     folder for a bare name), and every later name is taken in it;
//   - the font's name is held without following it (O_PATH|O_NOFOLLOW) and
//     its bytes are opened through that entry (/proc/self/fd/N), so that
//     what is read is what the name held; one fstat gives size and mode;
//   - the font is moved aside within the folder, replacing nothing
//     (renameat2 with RENAME_NOREPLACE), to FONT.$00;
//   - it is read whole with one read;
//   - the new font is made unnamed in the folder (O_TMPFILE), written with
//     one write, given the original's mode (fchmod) and flushed (fsync);
//   - it is named through /proc/self/fd/N (linkat, under a temporary name
//     drawn as TemporaryName says) and renamed over the font's name, and the
//     folder is flushed (fsync).
// The tool does more than that, by choice rather than by need: it checks
// what it moved, looks for a free backup name, opens the font for writing
// to refuse a read-only one, gives the new file the original's owner and
// ACL, draws a random temporary name, and reads and sums the font in pieces.
//
// The buffer gets every 2 MiB page the kernel can give: a block of 64 KiB or
// more is mapped on its own, starting on a 2 MiB boundary (mapped 2 MiB
// larger, then trimmed, since kernels before 6.7 never align anonymous
// mappings by themselves and later ones only some), its length rounded up to
// whole 2 MiB pages, and advised MADV_HUGEPAGE, so that the read faults in
// one 2 MiB page where up to 512 small ones would take a fault each. On the
// virtual machines measured here that pays from some tens of small pages on
// (a first touch of a small page costs microseconds there), so the floor
// takes it from 64 KiB, as gaspall does. A smaller block comes from malloc.
// One buffer serves every font of the process: it is replaced only by a
// larger one when a font does not fit in it (a mapped block holds its whole
// 2 MiB pages), so a later font's read touches pages that are already there. At the end nothing is freed: the process ends.
//
// The names through /proc and the backup name are put together by hand, not
// with the printf family, whose code a run would page in for them alone.
//   floor FONT...
// Exit status 0 when every font was rewritten; 1, with a message on
// standard error, at the first failure (later fonts are not touched).
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace {

constexpr size_t kLargePage = size_t{2} << 20;
constexpr size_t kLargePagesFrom = size_t{64} << 10;
constexpr size_t kNameRoom = 4096;

int Fail(const char* what, const char* font) {
  const int saved = errno;
  std::fputs("floor: ", stderr);
  std::fputs(font, stderr);
  std::fputs(": ", stderr);
  errno = saved;
  std::perror(what);
  return 1;
}

// A buffer of at least `size` bytes, as described above; nullptr on failure.
void* Buffer(size_t size) {
  if (size < kLargePagesFrom) return std::malloc(size > 0 ? size : 1);
  if (size > SIZE_MAX - 2 * kLargePage) return nullptr;
  const size_t length = (size + kLargePage - 1) & ~(kLargePage - 1);
  void* mapped = mmap(nullptr, length + kLargePage, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t aligned = (start + kLargePage - 1) & ~uintptr_t{kLargePage - 1};
  const size_t head = aligned - start;
  const size_t tail = kLargePage - head;
  if (head > 0) munmap(mapped, head);
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + length), tail);
  // Advice: a kernel without transparent huge pages refuses it, and the
  // buffer still works with small pages.
  madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

// The one buffer of the process, as large as the largest font so far.
struct Held {
  void* bytes = nullptr;
  size_t room = 0;     // bytes it holds
  size_t mapped = 0;   // its mapped length, 0 when it came from malloc
};

bool Fit(Held& held, size_t size) {
  if (size <= held.room && held.bytes != nullptr) return true;
  void* bytes = Buffer(size);
  if (bytes == nullptr) return false;
  if (held.mapped > 0) {
    munmap(held.bytes, held.mapped);
  } else {
    std::free(held.bytes);
  }
  held.bytes = bytes;
  held.mapped = size < kLargePagesFrom ? 0 : (size + kLargePage - 1) & ~(kLargePage - 1);
  held.room = held.mapped > 0 ? held.mapped : size;
  return true;
}

// The new font's name between its link and its rename: ".floor-" and 16
// hexadecimal digits from the 16 random bytes the kernel hands every
// process at its start (AT_RANDOM), so that floors run side by side (a
// batch through xargs -P) take different names without a system call; the
// rename frees the name again for the process's next font. A name that is
// taken all the same is drawn again with `attempt` mixed in.
void TemporaryName(unsigned attempt, char (&out)[24]) {
  static constexpr char kPrefix[] = ".floor-";
  static constexpr char kDigits[] = "0123456789abcdef";
  uint64_t random = 0;
  const auto* given = reinterpret_cast<const uint8_t*>(getauxval(AT_RANDOM));
  if (given != nullptr) std::memcpy(&random, given, sizeof random);
  random ^= uint64_t{attempt} * 0x9E3779B97F4A7C15u;
  std::memcpy(out, kPrefix, sizeof kPrefix - 1);
  for (int i = 0; i < 16; ++i) out[sizeof kPrefix - 1 + i] = kDigits[(random >> (4 * i)) & 15];
  out[sizeof kPrefix - 1 + 16] = '\0';
}

// "/proc/self/fd/N" for the descriptor `fd`.
void SelfName(int fd, char (&out)[32]) {
  static constexpr char kPrefix[] = "/proc/self/fd/";
  std::memcpy(out, kPrefix, sizeof kPrefix - 1);
  char digits[12];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + fd % 10);
    fd /= 10;
  } while (fd > 0);
  char* at = out + sizeof kPrefix - 1;
  while (count > 0) *at++ = digits[--count];
  *at = '\0';
}

// Rewrites the font at `font` in place, keeping the original as FONT.$00.
// Returns 0, or 1 after a message.
int Rewrite(const char* font, Held& held) {
  // The folder's part of the path and the name in it.
  const char* slash = std::strrchr(font, '/');
  const char* name = slash == nullptr ? font : slash + 1;
  char folder[kNameRoom];
  const size_t folder_length =
      slash == nullptr ? 0 : (slash == font ? 1 : static_cast<size_t>(slash - font));
  char backup[kNameRoom];
  const size_t name_length = std::strlen(name);
  if (folder_length >= sizeof folder || name_length + 5 > sizeof backup) {
    std::fputs("floor: name too long\n", stderr);
    return 1;
  }
  if (slash == nullptr) {
    std::memcpy(folder, ".", 2);
  } else {
    std::memcpy(folder, font, folder_length);
    folder[folder_length] = '\0';
  }
  std::memcpy(backup, name, name_length);
  std::memcpy(backup + name_length, ".$00", 5);

  const int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Fail("open folder", font);
  const int entry = openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (entry < 0) return Fail("open entry", font);
  char self[32];
  SelfName(entry, self);
  const int in = open(self, O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail("open bytes", font);
  struct stat info;
  if (fstat(in, &info) != 0) return Fail("fstat", font);
  if (renameat2(dir, name, dir, backup, RENAME_NOREPLACE) != 0) return Fail("renameat2", font);

  const size_t size = static_cast<size_t>(info.st_size);
  if (!Fit(held, size)) return Fail("buffer", font);
  // One read: Linux moves up to 2 GiB less 4 KiB in one call, more than any
  // font measured here. A short read is a failure, not a reason to loop.
  const ssize_t got = read(in, held.bytes, size);
  if (got < 0) return Fail("read", font);
  if (got != static_cast<ssize_t>(size)) {
    std::fputs("floor: short read\n", stderr);
    return 1;
  }

  const int out = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (out < 0) return Fail("O_TMPFILE", font);
  const ssize_t put = write(out, held.bytes, size);
  if (put < 0) return Fail("write", font);
  if (put != static_cast<ssize_t>(size)) {
    std::fputs("floor: short write\n", stderr);
    return 1;
  }
  if (fchmod(out, info.st_mode & 0777) != 0) return Fail("fchmod", font);
  if (fsync(out) != 0) return Fail("fsync", font);
  SelfName(out, self);
  char temporary[24];
  for (unsigned attempt = 0;; ++attempt) {
    TemporaryName(attempt, temporary);
    if (linkat(AT_FDCWD, self, dir, temporary, AT_SYMLINK_FOLLOW) == 0) break;
    if (errno != EEXIST || attempt == 15) return Fail("linkat", font);
  }
  if (renameat(dir, temporary, dir, name) != 0) return Fail("renameat", font);
  if (fsync(dir) != 0) return Fail("fsync folder", font);
  // Closed, since a run over thousands of fonts would otherwise run out of
  // descriptors; nothing was written through the three that are only read,
  // and the new file is already flushed.
  close(out);
  close(in);
  close(entry);
  close(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: floor FONT...\n", stderr);
    return 1;
  }
  Held held;
  for (int i = 1; i < argc; ++i) {
    if (Rewrite(argv[i], held) != 0) return 1;
  }
  return 0;
}
