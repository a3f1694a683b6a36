// Times gaspall's table checksum, TableChecksum from the tool's own font
// library, over every table of one font, for the benchmark's account of
// where a small font's time goes.
//   checksum_time FONT PASSES
// Each pass maps a fresh buffer, reads the font into it with one pread (as
// the tool reads it: the pages are filled by the kernel and not yet touched
// by the program), sums every table (timed: "fresh"), then sums them all
// again (timed: "warm", the same bytes once the program has touched them).
// Then, in a second fresh buffer read the same way, it reads one byte of
// every 4 KiB page and nothing else (timed: "touch"), which is what the
// first pass pays beyond the summing itself. Prints one line:
//   "<tables> <bytes summed> <fresh ns> <warm ns> <touch ns>"
// each time the median over the passes. Exit status 1, with a message, when
// a table's sum differs from a plain word-by-word sum or the font cannot be
// read.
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

#include "font/font_image.h"

namespace {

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

// A fresh anonymous buffer holding the `size` bytes of `fd`, read with one
// pread; nullptr on failure.
uint8_t* FreshRead(int fd, size_t size) {
  void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  if (pread(fd, block, size, 0) != static_cast<ssize_t>(size)) {
    munmap(block, size);
    return nullptr;
  }
  return static_cast<uint8_t*>(block);
}

int64_t Median(std::vector<int64_t>& times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: checksum_time FONT PASSES\n", stderr);
    return 2;
  }
  const int passes = std::atoi(argv[2]);
  const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0 || passes < 1 || info.st_size < 12) {
    std::fprintf(stderr, "checksum_time: cannot read %s as a font\n", argv[1]);
    return 1;
  }
  const size_t size = static_cast<size_t>(info.st_size);

  // The directory, from a first read, and every table checked once against
  // the plain sum.
  std::vector<Table> tables;
  uint64_t summed = 0;
  {
    uint8_t* bytes = FreshRead(fd, size);
    if (bytes == nullptr) {
      std::fputs("checksum_time: read failed\n", stderr);
      return 1;
    }
    const uint32_t count = uint32_t{bytes[4]} << 8 | bytes[5];
    if (size < 12 + 16 * uint64_t{count}) {
      std::fputs("checksum_time: directory runs past the end\n", stderr);
      return 1;
    }
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* entry = bytes + 12 + 16 * i;
      const Table table{Big32(entry + 8), Big32(entry + 12)};
      if (table.offset > size || table.length > size - table.offset) {
        std::fputs("checksum_time: a table runs past the end\n", stderr);
        return 1;
      }
      if (gaspall::TableChecksum(bytes + table.offset, table.length) !=
          PlainSum(bytes + table.offset, table.length)) {
        std::fprintf(stderr, "checksum_time: table %u: TableChecksum differs from the plain sum\n", i);
        return 1;
      }
      tables.push_back(table);
      summed += table.length;
    }
    munmap(bytes, size);
  }

  std::vector<int64_t> fresh, warm, touch;
  volatile uint32_t sink = 0;  // every sum and touched byte is used
  for (int pass = 0; pass < passes; ++pass) {
    uint8_t* bytes = FreshRead(fd, size);
    if (bytes == nullptr) {
      std::fputs("checksum_time: read failed\n", stderr);
      return 1;
    }
    for (std::vector<int64_t>* times : {&fresh, &warm}) {
      const int64_t start = Nanoseconds();
      uint32_t all = 0;
      for (const Table& table : tables) all += gaspall::TableChecksum(bytes + table.offset, table.length);
      times->push_back(Nanoseconds() - start);
      sink = sink + all;
    }
    munmap(bytes, size);

    bytes = FreshRead(fd, size);
    if (bytes == nullptr) {
      std::fputs("checksum_time: read failed\n", stderr);
      return 1;
    }
    const int64_t start = Nanoseconds();
    uint32_t all = 0;
    for (size_t at = 0; at < size; at += 4096) all += static_cast<volatile uint8_t*>(bytes)[at];
    touch.push_back(Nanoseconds() - start);
    sink = sink + all;
    munmap(bytes, size);
  }
  std::printf("%zu %llu %lld %lld %lld\n", tables.size(), static_cast<unsigned long long>(summed),
              static_cast<long long>(Median(fresh)), static_cast<long long>(Median(warm)),
              static_cast<long long>(Median(touch)));
  return 0;
}
