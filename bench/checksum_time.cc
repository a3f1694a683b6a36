// Times how gaspall reads a font and takes its checksums, with the tool's own
// font library, against the fair floor's read, for the benchmark's account
// of where a font's time goes beyond the floor.
//   checksum_time FONT PASSES
// Each pass, in turns:
//   "read": the floor's read, one read into a fresh buffer of 2 MiB pages
//           (mapped as bench/floor.cc maps it), which nothing then touches;
//   "load": gaspall's LoadFontSource, which reads the font in pieces into a
//           fresh block and sums each piece's 4 KiB blocks while the piece
//           is in the cache;
//   "sums": then SourceChecksum of every table of the font, from those block
//           sums and the bytes around them, as the edit takes them;
//   "late": TableChecksum of every table over the bytes of a fresh one-read
//           buffer, the way the checksums were taken before the block sums.
// Prints one line:
//   "<tables> <bytes in tables> <read ns> <load ns> <sums ns> <late ns>"
// each the median over the passes. Exit status 1, with a message, when a
// table's checksum differs from a plain word-by-word sum or the font cannot
// be read.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "driver/run.h"
#include "font/font_image.h"
#include "io/platform.h"

namespace {

constexpr size_t kLargePage = size_t{2} << 20;

uint32_t Big32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The sum of the big-endian words, the last one padded with zero bytes.
uint32_t PlainSum(const uint8_t* body, uint32_t length) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < length; i += 4) {
    uint8_t word[4] = {0, 0, 0, 0};
    for (uint32_t k = 0; k < 4 && i + k < length; ++k) word[k] = body[i + k];
    sum += Big32(word);
  }
  return sum;
}

int64_t Nanoseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

struct Table {
  uint32_t offset, length;
};

// The floor's read: `size` bytes of `fd` by one pread into a fresh buffer on
// a 2 MiB boundary, whole 2 MiB pages advised as such. The mapping's start
// and length go to `mapped` and `mapped_length`; nullptr on failure.
uint8_t* FloorRead(int fd, size_t size, void*& mapped, size_t& mapped_length) {
  const size_t length = (size + kLargePage - 1) & ~(kLargePage - 1);
  mapped_length = length + kLargePage;
  mapped = mmap(nullptr, mapped_length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
  auto* aligned = reinterpret_cast<uint8_t*>((start + kLargePage - 1) & ~uintptr_t{kLargePage - 1});
  madvise(aligned, length, MADV_HUGEPAGE);
  if (pread(fd, aligned, size, 0) != static_cast<ssize_t>(size)) return nullptr;
  return aligned;
}

int64_t Median(std::vector<int64_t>& times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

int Fail(const char* message) {
  std::fprintf(stderr, "checksum_time: %s\n", message);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: checksum_time FONT PASSES\n", stderr);
    return 2;
  }
  const int passes = std::atoi(argv[2]);
  gaspall::FontFolder folder;
  gaspall::LookedFont look;
  if (passes < 1 || gaspall::OpenFontFolder(argv[1], folder).Failed() ||
      gaspall::LookAtFont(folder, look).Failed() || look.Facts.Size < 12) {
    return Fail("cannot read the font");
  }
  gaspall::ByteFile& file = look.Content;
  const int fd = static_cast<int>(file.Handle);
  const size_t size = static_cast<size_t>(look.Facts.Size);

  // The directory, and every table's checksum both ways against the plain sum.
  std::vector<Table> tables;
  uint64_t summed = 0;
  {
    gaspall::FontSource source;
    gaspall::FileMemory memory;
    if (gaspall::LoadFontSource(file, size, memory, source).Failed()) return Fail("load failed");
    if (source.Size != size) return Fail("the font changed size");
    const uint8_t* bytes = source.Bytes;
    const uint32_t count = uint32_t{bytes[4]} << 8 | bytes[5];
    if (size < 12 + 16 * uint64_t{count}) return Fail("the directory runs past the end");
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* entry = bytes + 12 + 16 * i;
      const Table table{Big32(entry + 8), Big32(entry + 12)};
      if (table.offset > size || table.length > size - table.offset) {
        return Fail("a table runs past the end");
      }
      const uint32_t plain = PlainSum(bytes + table.offset, table.length);
      if (gaspall::SourceChecksum(source, table.offset, table.length) != plain ||
          gaspall::TableChecksum(bytes + table.offset, table.length) != plain) {
        return Fail("a table's checksum differs from the plain sum");
      }
      tables.push_back(table);
      summed += table.length;
    }
  }

  std::vector<int64_t> read, load, sums, late;
  volatile uint32_t sink = 0;  // every sum is used
  for (int pass = 0; pass < passes; ++pass) {
    void* mapped = nullptr;
    size_t mapped_length = 0;
    int64_t start = Nanoseconds();
    const uint8_t* bytes = FloorRead(fd, size, mapped, mapped_length);
    read.push_back(Nanoseconds() - start);
    if (bytes == nullptr) return Fail("read failed");
    start = Nanoseconds();
    uint32_t all = 0;
    for (const Table& table : tables) all += gaspall::TableChecksum(bytes + table.offset, table.length);
    late.push_back(Nanoseconds() - start);
    munmap(mapped, mapped_length);

    gaspall::FontSource source;
    gaspall::FileMemory memory;
    start = Nanoseconds();
    if (gaspall::LoadFontSource(file, size, memory, source).Failed()) return Fail("load failed");
    load.push_back(Nanoseconds() - start);
    start = Nanoseconds();
    for (const Table& table : tables) {
      all += gaspall::SourceChecksum(source, table.offset, table.length);
    }
    sums.push_back(Nanoseconds() - start);
    sink = sink + all;
  }
  std::printf("%zu %llu %lld %lld %lld %lld\n", tables.size(),
              static_cast<unsigned long long>(summed), static_cast<long long>(Median(read)),
              static_cast<long long>(Median(load)), static_cast<long long>(Median(sums)),
              static_cast<long long>(Median(late)));
  return 0;
}
