// libFuzzer target: the whole read, edit and write path of a run, on the
// fuzzer's bytes, through the same file layer the tool uses (a memfd for the
// source, another for the target).
//
// Every input must end in one of these ways, and anything else aborts:
// - a short read (code 100), exactly when the input lacks bytes that its
//   offset table, directory or entries claim;
// - kCodeTooLarge, only for 65535 tables without a gasp table (or a layout
//   past 4 GiB, which inputs of this size cannot reach);
// - EOutOfMemory, only when an entry claims a body above 32 MiB (see
//   __asan_default_options);
// - a complete new font, checked field by field against the input.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "font/font_image.h"
#include "io/byte_file.h"
#include "io/failure.h"

using namespace gaspall;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kGaspKey = 0x67617370;  // 'gasp'

// A body whose padded length is above this fails its allocation: the cap
// that __asan_default_options sets below, in MiB there.
constexpr uint64_t kLargeClaim = uint64_t{32} << 20;

[[noreturn]] void Violation(const char* what) {
  std::fprintf(stderr, "font_fuzzer: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

void Require(bool condition, const char* what) {
  if (!condition) Violation(what);
}

uint32_t Get16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }
uint32_t Get32(const uint8_t* p) { return (Get16(p) << 16) | Get16(p + 2); }
uint64_t Padded(uint32_t length) { return (uint64_t{length} + 3) & ~uint64_t{3}; }

// The word sum of `length` bytes at `p` followed by zero bytes up to a
// multiple of 4.
uint32_t WordSum(const uint8_t* p, uint32_t length) {
  uint32_t sum = 0;
  for (uint32_t k = 0; k < length; ++k) sum += uint32_t{p[k]} << (24 - 8 * (k % 4));
  return sum;
}

// A table as a tag key and its bytes, for comparing the tables of two fonts
// regardless of their order.
using Table = std::pair<uint32_t, Bytes>;

// What the input ought to give, worked out from its bytes alone.
struct Expectation {
  bool short_read = false;    // some claimed byte is missing
  bool too_many = false;      // 65535 tables and no gasp to fill
  bool may_run_out = false;   // an entry claims a body above kLargeClaim
  uint32_t table_count = 0;   // numTables of the input
  uint32_t gasp_count = 0;    // entries tagged 'gasp'
  uint64_t written_size = 0;  // the size of the new font
  std::vector<Table> tables;  // the tables the new font must hold
};

Expectation Expect(const uint8_t* data, size_t size) {
  Expectation e;
  if (size < 12) {
    e.short_read = true;
    return e;
  }
  e.table_count = Get16(data + 4);
  if (12 + 16 * uint64_t{e.table_count} > size) {
    e.short_read = true;
    return e;
  }
  bool gasp_installed = false;
  e.written_size = 12 + 16 * uint64_t{e.table_count};
  for (uint32_t i = 0; i < e.table_count; ++i) {
    const uint8_t* entry = data + 12 + 16 * size_t{i};
    const uint32_t key = Get32(entry);
    const uint32_t offset = Get32(entry + 8);
    const uint32_t length = Get32(entry + 12);
    if (Padded(length) > kLargeClaim) e.may_run_out = true;
    // An empty table reads nothing, wherever its offset points.
    if (length > 0 && uint64_t{offset} + length > size) e.short_read = true;
    if (key == kGaspKey) ++e.gasp_count;
    if (key == kGaspKey && !gasp_installed) {
      gasp_installed = true;
      e.tables.emplace_back(key, Bytes(GaspBody, GaspBody + sizeof GaspBody));
      e.written_size += sizeof GaspBody;
    } else if (!e.short_read) {
      e.tables.emplace_back(key, Bytes(data + offset, data + offset + length));
      e.written_size += Padded(length);
    }
  }
  if (!gasp_installed) {
    e.too_many = e.table_count == 65535;
    e.tables.emplace_back(kGaspKey, Bytes(GaspBody, GaspBody + sizeof GaspBody));
    e.written_size += 16 + sizeof GaspBody;
  }
  std::sort(e.tables.begin(), e.tables.end());
  return e;
}

// Checks the new font against the input's expectation.
void CheckWritten(const Bytes& out, const uint8_t* input, const Expectation& e) {
  Require(out.size() >= 12, "the new font lacks an offset table");
  const uint32_t n = Get16(out.data() + 4);
  Require(n == e.table_count + (e.gasp_count == 0 ? 1 : 0),
          "numTables is not the input's, plus one where a gasp table was added");
  Require(std::memcmp(out.data(), input, 4) == 0, "sfntVersion changed");

  uint32_t power = 1, log = 0;
  while (2 * power <= n) {
    power *= 2;
    ++log;
  }
  Require(Get16(out.data() + 6) == ((16 * power) & 0xFFFF), "searchRange");
  Require(Get16(out.data() + 8) == log, "entrySelector");
  Require(Get16(out.data() + 10) == ((16 * n - 16 * power) & 0xFFFF), "rangeShift");

  const uint64_t start = 12 + 16 * uint64_t{n};
  Require(out.size() >= start, "the directory runs past the end of the new font");
  uint64_t position = start;
  uint32_t previous_key = 0;
  bool first_gasp_seen = false;
  std::vector<Table> tables;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* entry = out.data() + 12 + 16 * size_t{i};
    const uint32_t key = Get32(entry);
    const uint32_t offset = Get32(entry + 8);
    const uint32_t length = Get32(entry + 12);
    Require(key >= previous_key, "tags out of order");
    previous_key = key;
    Require(offset % 4 == 0, "a body is not 4-aligned");
    Require(offset == position, "the bodies are not back to back from the directory's end");
    Require(position + Padded(length) <= out.size(), "a body runs past the end");
    const uint8_t* body = out.data() + offset;
    for (uint64_t k = length; k < Padded(length); ++k) {
      Require(body[k] == 0, "padding is not zero");
    }
    Require(Get32(entry + 4) == WordSum(body, length), "a checkSum is not the word sum");
    if (key == kGaspKey && !first_gasp_seen) {
      first_gasp_seen = true;
      // With two gasp tables in the input the sort may put the one kept as
      // read first; the multiset check below still finds the installed one.
      if (e.gasp_count <= 1) {
        Require(length == sizeof GaspBody && std::memcmp(body, GaspBody, sizeof GaspBody) == 0,
                "the first gasp table is not the installed one");
      }
    }
    tables.emplace_back(key, Bytes(body, body + length));
    position += Padded(length);
  }
  Require(first_gasp_seen, "no gasp table");
  Require(out.size() == position, "the file length is not the layout's");
  Require(out.size() == e.written_size, "the file length is not what the input gives");
  std::sort(tables.begin(), tables.end());
  Require(tables == e.tables, "the tables are not the input's with the gasp table installed");
}

int g_source = -1;
int g_target = -1;

Bytes ReadAll(int fd) {
  struct stat info;
  if (fstat(fd, &info) != 0) Violation("fstat of the target failed");
  Bytes bytes(static_cast<size_t>(info.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got =
        pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (got <= 0) Violation("reading the target back failed");
    done += static_cast<size_t>(got);
  }
  return bytes;
}

}  // namespace

// How the huge claims are handled. A claimed length of up to 2^32 - 1 makes
// the tool allocate the padded body, up to exactly 4 GiB, untouched, and
// then fail on the short read. That costs the plain tool address space, not
// memory, but under AddressSanitizer one such block takes some 14 s and
// 530 MB (about 1 ms per MiB): the shadow of the whole block is written when
// it is allocated and again when it is released. A fuzzer that meets such
// lengths all the time would crawl at one input a second, and libFuzzer's
// malloc limit (by default its RSS limit, 2048 MB) would report each
// request above it as a crash besides.
// So AddressSanitizer refuses every request above 32 MiB and returns null
// for it, as malloc does when memory runs out: such an input ends in
// EOutOfMemory, which the checks accept for claims above that size, and
// libFuzzer never sees a request near its limits. Claims from past the
// input's end up to 32 MiB still take the path of the short read; the
// hostile regression tests make the real 4 GiB requests. The cap is not
// lower because libFuzzer itself takes some 20 MiB at start-up.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=32";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_source = memfd_create("gaspall-fuzz-source", MFD_CLOEXEC);
  g_target = memfd_create("gaspall-fuzz-target", MFD_CLOEXEC);
  if (g_source < 0 || g_target < 0) Violation("memfd_create failed");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (ftruncate(g_source, 0) != 0 || ftruncate(g_target, 0) != 0) Violation("ftruncate failed");
  for (size_t done = 0; done < size;) {
    const ssize_t put = pwrite(g_source, data + done, size - done, static_cast<off_t>(done));
    if (put <= 0) Violation("writing the source failed");
    done += static_cast<size_t>(put);
  }
  const Expectation expected = Expect(data, size);

  ByteFile source{g_source};
  ByteFile target{g_target};
  bool written = false;
  {
    FontImage image;
    try {
      ReadOffsetTable(image, source);
      ReadDirectory(image, source);
      ReadTableBodies(image, source);
      InstallGasp(image);
      SortDirectory(image);
      ComputeChecksums(image);
      WriteTableBodies(image, target);
      WriteDirectory(image, target);
      WriteOffsetTable(image, target);
      written = true;
    } catch (const Raised& raised) {
      if (raised.Error == &OutOfMemory()) {
        Require(expected.may_run_out, "out of memory without a large claim");
        PendingIoCode = 0;  // a code may stay pending when the exception itself found no memory
      } else {
        const int32_t code = static_cast<const EInOutError*>(raised.Error)->ErrorCode;
        if (expected.short_read) {
          Require(code == kCodeShortRead, "a short input failed with another code than 100");
        } else if (expected.too_many) {
          Require(code == kCodeTooLarge, "65535 tables without gasp gave another code");
        } else if (expected.written_size <= (uint64_t{1} << 32)) {
          Violation("a complete input failed");
        } else {
          Require(code == kCodeTooLarge, "a layout past 4 GiB gave another code");
        }
      }
      ReleaseRaised(raised);
    }
  }
  Require(PendingIoCode == 0, "a failure code was left pending");
  if (written) {
    Require(!expected.short_read, "a short input was written");
    Require(!expected.too_many, "a 65536th table was written");
    CheckWritten(ReadAll(g_target), data, expected);
  }
  return 0;
}
