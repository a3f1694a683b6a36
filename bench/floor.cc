// The fair floor: the least work any in-place rewrite of a font has to do,
// done with every advantage the kernel offers, as the yardstick for gaspall.
// It moves the font aside, reads it whole with one read, creates the font
// anew and writes it back with one write. Nothing is parsed or changed.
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
// Nothing is freed: the process ends right after.
//   floor FONT
// Exit status 0 on success; 1, with a message on standard error, otherwise.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr size_t kLargePage = size_t{2} << 20;
constexpr size_t kLargePagesFrom = size_t{64} << 10;

int Fail(const char* what) {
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: floor FONT\n", stderr);
    return 1;
  }
  const char* font = argv[1];
  char backup[4096];
  if (std::snprintf(backup, sizeof backup, "%s.$00", font) >= static_cast<int>(sizeof backup)) {
    std::fputs("floor: name too long\n", stderr);
    return 1;
  }
  if (rename(font, backup) != 0) return Fail("rename");

  const int in = open(backup, O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail("open");
  struct stat info;
  if (fstat(in, &info) != 0) return Fail("fstat");
  const size_t size = static_cast<size_t>(info.st_size);
  void* bytes = Buffer(size);
  if (bytes == nullptr) return Fail("buffer");
  // One read: Linux moves up to 2 GiB less 4 KiB in one call, more than any
  // font measured here. A short read is a failure, not a reason to loop.
  const ssize_t got = read(in, bytes, size);
  if (got < 0) return Fail("read");
  if (got != static_cast<ssize_t>(size)) {
    std::fputs("floor: short read\n", stderr);
    return 1;
  }
  if (close(in) != 0) return Fail("close");

  const int out = open(font, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) return Fail("create");
  const ssize_t put = write(out, bytes, size);
  if (put < 0) return Fail("write");
  if (put != static_cast<ssize_t>(size)) {
    std::fputs("floor: short write\n", stderr);
    return 1;
  }
  if (close(out) != 0) return Fail("close");
  return 0;
}
