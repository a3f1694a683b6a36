// Times gaspall's table checksum, TableChecksum from the tool's own font
// library, over every table of one font, for the benchmark's account of
// where a small font's time goes.
//   checksum_time FONT PASSES
// Each pass reads the font with one pread into the same buffer (as the tool
// reads it, so the bytes are as fresh in the caches as in a run) and then
// sums every table, timed alone. Prints one line:
//   "<tables> <bytes summed> <median ns of a pass> <lowest ns of a pass>"
// Exit status 1, with a message, when a table's sum differs from a plain
// word-by-word sum or the font cannot be read.
#include <fcntl.h>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: checksum_time FONT PASSES\n", stderr);
    return 2;
  }
  const int passes = std::atoi(argv[2]);
  const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0 || passes < 1) {
    std::perror(argv[1]);
    return 1;
  }
  const size_t size = static_cast<size_t>(info.st_size);
  std::vector<uint8_t> bytes(size);
  struct Table {
    uint32_t offset, length;
  };
  std::vector<Table> tables;
  std::vector<uint32_t> sums;
  std::vector<int64_t> times;
  uint64_t summed = 0;
  volatile uint32_t sink = 0;  // every pass's sums are used
  for (int pass = 0; pass < passes; ++pass) {
    if (pread(fd, bytes.data(), size, 0) != static_cast<ssize_t>(size)) {
      std::fputs("checksum_time: short read\n", stderr);
      return 1;
    }
    if (pass == 0) {
      const uint32_t count = size >= 12 ? (uint32_t{bytes[4]} << 8 | bytes[5]) : 0;
      if (size < 12 + 16 * uint64_t{count}) {
        std::fputs("checksum_time: directory runs past the end\n", stderr);
        return 1;
      }
      for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = bytes.data() + 12 + 16 * i;
        const Table table{Big32(entry + 8), Big32(entry + 12)};
        if (table.offset > size || table.length > size - table.offset) {
          std::fputs("checksum_time: a table runs past the end\n", stderr);
          return 1;
        }
        tables.push_back(table);
        summed += table.length;
      }
      sums.resize(tables.size());
    }
    const int64_t start = Nanoseconds();
    for (size_t i = 0; i < tables.size(); ++i) {
      sums[i] = gaspall::TableChecksum(bytes.data() + tables[i].offset, tables[i].length);
    }
    times.push_back(Nanoseconds() - start);
    for (const uint32_t sum : sums) sink = sink + sum;
    if (pass == 0) {
      for (size_t i = 0; i < tables.size(); ++i) {
        if (sums[i] != PlainSum(bytes.data() + tables[i].offset, tables[i].length)) {
          std::fprintf(stderr, "checksum_time: table %zu: TableChecksum differs from the plain sum\n", i);
          return 1;
        }
      }
    }
  }
  std::sort(times.begin(), times.end());
  std::printf("%zu %llu %lld %lld\n", tables.size(), static_cast<unsigned long long>(summed),
              static_cast<long long>(times[times.size() / 2]), static_cast<long long>(times[0]));
  return 0;
}
