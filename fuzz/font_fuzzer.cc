// libFuzzer target: the whole read, edit and write path of a run, on the
// fuzzer's bytes, through the same file layer the tool uses (a memfd for the
// source, another for the target). An input that starts with 'ttcf' takes
// the collection path, as the tool's run does; any other the font path.
//
// Every input must end in one of these ways, and anything else aborts:
// - a short read (code 100), exactly when the input lacks bytes that its
//   header, offsets, directories, entries or DSIG block claim;
// - kCodeTooLarge, only for a font (or member) of 65535 tables without a
//   gasp table, or a table starting past 4 GiB in a new file within the
//   growth bound (which needs an input of 256 MiB);
// - kCodeTooMuchGrowth (104), exactly when the new file would exceed
//   kGrowthFactor x the input + kGrowthAllowance, once everything was read
//   (a collection whose header and directories alone exceed it is refused
//   before its entries are read);
// - a complete new font, checked field by field against the input, or a
//   complete new collection, equal byte for byte to the one worked out here
//   from the input alone.
// Bodies are views into the source: no claim, however large, allocates
// anything, so running out of memory is a finding too.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "font/font_collection.h"
#include "font/font_image.h"
#include "io/byte_file.h"
#include "io/failure.h"

using namespace gaspall;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kGaspKey = 0x67617370;  // 'gasp'
constexpr uint32_t kDsigKey = 0x44534947;  // 'DSIG'
constexpr uint64_t k4GiB = uint64_t{1} << 32;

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
void Put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  Put16(b, at, v >> 16);
  Put16(b, at + 2, v & 0xFFFF);
}

// The word sum of `length` bytes at `p` followed by zero bytes up to a
// multiple of 4.
uint32_t WordSum(const uint8_t* p, uint32_t length) {
  uint32_t sum = 0;
  for (uint32_t k = 0; k < length; ++k) sum += uint32_t{p[k]} << (24 - 8 * (k % 4));
  return sum;
}

// True when `count` bytes from `at` lie inside `size` bytes.
bool Holds(uint64_t size, uint64_t at, uint64_t count) { return at <= size && count <= size - at; }

uint64_t GrowthBound(uint64_t size) { return kGrowthFactor * size + kGrowthAllowance; }

// How a run must end.
enum class Ending { kWritten, kShortRead, kTooLarge, kGrowth };

// ---------------------------------------------------------------------------
// A single font

// A table as a tag key and its bytes, for comparing the tables of two fonts
// regardless of their order.
using Table = std::pair<uint32_t, Bytes>;

// What a font input ought to give, worked out from its bytes alone.
struct FontExpectation {
  Ending ending = Ending::kWritten;
  uint32_t table_count = 0;   // numTables of the input
  uint32_t gasp_count = 0;    // entries tagged 'gasp'
  uint64_t written_size = 0;  // the size of the new font
  std::vector<Table> tables;  // the tables the new font must hold
};

FontExpectation ExpectFont(const uint8_t* data, size_t size) {
  FontExpectation e;
  if (size < 12) {
    e.ending = Ending::kShortRead;
    return e;
  }
  e.table_count = Get16(data + 4);
  if (12 + 16 * uint64_t{e.table_count} > size) {
    e.ending = Ending::kShortRead;
    return e;
  }
  bool gasp_installed = false;
  bool short_read = false;
  e.written_size = 12 + 16 * uint64_t{e.table_count};
  for (uint32_t i = 0; i < e.table_count; ++i) {
    const uint8_t* entry = data + 12 + 16 * size_t{i};
    const uint32_t key = Get32(entry);
    const uint32_t offset = Get32(entry + 8);
    const uint32_t length = Get32(entry + 12);
    // An empty table reads nothing, wherever its offset points.
    if (length > 0 && !Holds(size, offset, length)) short_read = true;
    if (key == kGaspKey) ++e.gasp_count;
    if (key == kGaspKey && !gasp_installed) {
      gasp_installed = true;
      e.tables.emplace_back(key, Bytes(GaspBody, GaspBody + sizeof GaspBody));
      e.written_size += sizeof GaspBody;
    } else if (!short_read) {
      e.tables.emplace_back(key, Bytes(data + offset, data + offset + length));
      e.written_size += Padded(length);
    }
  }
  if (short_read) {
    e.ending = Ending::kShortRead;
    return e;
  }
  if (!gasp_installed) {
    if (e.table_count == 65535) {
      e.ending = Ending::kTooLarge;
      return e;
    }
    e.tables.emplace_back(kGaspKey, Bytes(GaspBody, GaspBody + sizeof GaspBody));
    e.written_size += 16 + sizeof GaspBody;
  }
  if (e.written_size > GrowthBound(size)) {
    e.ending = Ending::kGrowth;
  } else if (e.written_size >= k4GiB) {
    // Whether a table starts past 4 GiB depends on the sorted order; the
    // bound keeps inputs below 256 MiB from getting here.
    Violation("an input of 256 MiB or more; the fuzzer cannot tell its outcome");
  }
  std::sort(e.tables.begin(), e.tables.end());
  return e;
}

// Checks the new font against the input's expectation.
void CheckFont(const Bytes& out, const uint8_t* input, const FontExpectation& e) {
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

// ---------------------------------------------------------------------------
// A collection

// What a collection input ought to give; for kWritten, the whole new file.
struct CollectionExpectation {
  Ending ending = Ending::kWritten;
  Bytes file;
};

// Works the new collection out from the input's bytes alone: the header as
// read with the offsets recomputed (and ulDsigOffset, for a DSIG block);
// each distinct directory once, in the order members first name it, its
// first gasp given the installed body (or one appended), its slots put in
// order by a literal exchange sort on the tags; each distinct (offset,
// length) of the input and the installed body once, in order of first
// appearance, padded with zeros; then the DSIG block.
CollectionExpectation ExpectCollection(const uint8_t* data, size_t size) {
  CollectionExpectation e;
  if (size < 12) {
    e.ending = Ending::kShortRead;
    return e;
  }
  const uint32_t major = Get16(data + 4);
  const uint32_t num_fonts = Get32(data + 8);
  const bool dsig_fields = major == 2;
  const uint64_t header = 12 + 4 * uint64_t{num_fonts} + (dsig_fields ? 12 : 0);
  if (header > size) {
    e.ending = Ending::kShortRead;
    return e;
  }
  uint32_t dsig_tag = 0, dsig_length = 0, dsig_offset = 0;
  if (dsig_fields) {
    const uint8_t* fields = data + 12 + 4 * size_t{num_fonts};
    dsig_tag = Get32(fields);
    dsig_length = Get32(fields + 4);
    dsig_offset = Get32(fields + 8);
  }
  const bool dsig_block = dsig_fields && dsig_tag == kDsigKey;
  if (dsig_block && dsig_length > 0 && !Holds(size, dsig_offset, dsig_length)) {
    e.ending = Ending::kShortRead;
    return e;
  }

  // The distinct directories, in the order members first name them.
  std::vector<uint32_t> directories;
  std::map<uint32_t, size_t> font_of_directory;
  std::vector<size_t> member_font(num_fonts);
  uint64_t front = header;
  for (uint32_t i = 0; i < num_fonts; ++i) {
    const uint32_t at = Get32(data + 12 + 4 * size_t{i});
    const auto known = font_of_directory.find(at);
    if (known != font_of_directory.end()) {
      member_font[i] = known->second;
      continue;
    }
    member_font[i] = directories.size();
    font_of_directory[at] = directories.size();
    directories.push_back(at);
    if (!Holds(size, at, 12) ||
        !Holds(size, uint64_t{at} + 12, 16 * uint64_t{Get16(data + at + 4)})) {
      e.ending = Ending::kShortRead;
      return e;
    }
    front += 12 + 16 * uint64_t{Get16(data + at + 4)};
  }
  if (front > GrowthBound(size)) {
    e.ending = Ending::kGrowth;
    return e;
  }

  // Each distinct directory's slots after the edits: a tag key, a body (an
  // offset and length in the input, or the installed body) and its bytes.
  struct Slot {
    uint32_t key;
    bool installed;
    uint32_t offset, length;
  };
  std::vector<std::vector<Slot>> fonts;
  for (const uint32_t at : directories) {
    const uint32_t count = Get16(data + at + 4);
    std::vector<Slot> slots;
    for (uint32_t t = 0; t < count; ++t) {
      const uint8_t* entry = data + at + 12 + 16 * size_t{t};
      const Slot slot{Get32(entry), false, Get32(entry + 8), Get32(entry + 12)};
      if (slot.length > 0 && !Holds(size, slot.offset, slot.length)) {
        e.ending = Ending::kShortRead;
        return e;
      }
      slots.push_back(slot);
    }
    fonts.push_back(std::move(slots));
  }
  for (auto& slots : fonts) {
    auto gasp =
        std::find_if(slots.begin(), slots.end(), [](const Slot& s) { return s.key == kGaspKey; });
    if (gasp == slots.end()) {
      if (slots.size() == 65535) {
        e.ending = Ending::kTooLarge;
        return e;
      }
      gasp = slots.insert(slots.end(), Slot{kGaspKey, false, 0, 0});
    }
    *gasp = Slot{kGaspKey, true, 0, sizeof GaspBody};
    for (size_t i = 0; i + 1 < slots.size(); ++i) {
      for (size_t j = i + 1; j < slots.size(); ++j) {
        if (slots[i].key > slots[j].key) std::swap(slots[i], slots[j]);
      }
    }
  }

  // Where everything goes.
  uint64_t at = header;
  std::vector<uint64_t> directory_at;
  for (const auto& slots : fonts) {
    directory_at.push_back(at);
    at += 12 + 16 * uint64_t{slots.size()};
  }
  // Whether a body or the DSIG block would start past 4 GiB: refused, but
  // only within the growth bound, which comes first.
  bool beyond = at >= k4GiB;
  std::map<std::pair<bool, uint64_t>, uint64_t> placed;  // (installed, offset << 32 | length)
  std::vector<std::pair<uint64_t, const Slot*>> bodies;
  std::vector<std::vector<uint64_t>> slot_at(fonts.size());
  for (size_t k = 0; k < fonts.size(); ++k) {
    for (const Slot& slot : fonts[k]) {
      const auto body = std::make_pair(
          slot.installed, slot.installed ? 0 : (uint64_t{slot.offset} << 32 | slot.length));
      const auto found = placed.find(body);
      if (found != placed.end()) {
        slot_at[k].push_back(found->second);
        continue;
      }
      beyond = beyond || at >= k4GiB;
      placed[body] = at;
      bodies.emplace_back(at, &slot);
      slot_at[k].push_back(at);
      at += Padded(slot.length);
    }
  }
  const uint64_t dsig_at = at;
  if (dsig_block) {
    beyond = beyond || at >= k4GiB;
    at += Padded(dsig_length);
  }
  if (at > GrowthBound(size)) {
    e.ending = Ending::kGrowth;
    return e;
  }
  if (beyond) {
    e.ending = Ending::kTooLarge;
    return e;
  }

  Bytes& out = e.file;
  out.assign(at, 0);
  std::memcpy(out.data(), data, 12);
  for (uint32_t i = 0; i < num_fonts; ++i) {
    Put32(out, 12 + 4 * size_t{i}, static_cast<uint32_t>(directory_at[member_font[i]]));
  }
  if (dsig_fields) {
    const size_t fields = 12 + 4 * size_t{num_fonts};
    Put32(out, fields, dsig_tag);
    Put32(out, fields + 4, dsig_length);
    Put32(out, fields + 8, dsig_block ? static_cast<uint32_t>(dsig_at) : dsig_offset);
  }
  for (size_t k = 0; k < fonts.size(); ++k) {
    const size_t base = directory_at[k];
    const uint32_t n = static_cast<uint32_t>(fonts[k].size());
    uint32_t power = 1, log = 0;
    while (2 * power <= n) {
      power *= 2;
      ++log;
    }
    std::memcpy(out.data() + base, data + directories[k], 4);  // sfntVersion as read
    Put16(out, base + 4, n);
    Put16(out, base + 6, (16 * power) & 0xFFFF);
    Put16(out, base + 8, log);
    Put16(out, base + 10, (16 * n - 16 * power) & 0xFFFF);
    for (uint32_t t = 0; t < n; ++t) {
      const Slot& slot = fonts[k][t];
      // An empty body may lie anywhere: nothing of it is summed.
      const uint32_t sum = slot.length == 0 ? 0
                           : slot.installed ? WordSum(GaspBody, slot.length)
                                            : WordSum(data + slot.offset, slot.length);
      const size_t entry = base + 12 + 16 * size_t{t};
      Put32(out, entry, slot.key);
      Put32(out, entry + 4, sum);
      Put32(out, entry + 8, static_cast<uint32_t>(slot_at[k][t]));
      Put32(out, entry + 12, slot.length);
    }
  }
  for (const auto& body : bodies) {
    const Slot& slot = *body.second;
    if (slot.length == 0) continue;
    std::memcpy(out.data() + body.first, slot.installed ? GaspBody : data + slot.offset,
                slot.length);
  }
  if (dsig_block && dsig_length > 0)
    std::memcpy(out.data() + dsig_at, data + dsig_offset, dsig_length);
  return e;
}

// ---------------------------------------------------------------------------
// Running the path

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

// Checks that a caught failure is the ending expected, releases it, and
// returns false: nothing was written.
bool CheckFailure(const Raised& raised, Ending expected) {
  if (raised.Error == &OutOfMemory()) Violation("out of memory");
  const int32_t code = static_cast<const EInOutError*>(raised.Error)->ErrorCode;
  ReleaseRaised(raised);
  switch (expected) {
    case Ending::kWritten:
      Violation("a complete input failed");
    case Ending::kShortRead:
      Require(code == kCodeShortRead, "a short input failed with another code than 100");
      break;
    case Ending::kTooLarge:
      Require(code == kCodeTooLarge, "65535 tables without gasp, or past 4 GiB, gave another code");
      break;
    case Ending::kGrowth:
      Require(code == kCodeTooMuchGrowth, "a new file past the growth bound gave another code");
      break;
  }
  return false;
}

// Runs the font path; true when the new font was written.
bool RunFont(ByteFile& source, ByteFile& target, size_t size, Ending expected) {
  FontSource bytes;
  FontImage image;
  try {
    LoadSource(bytes, source, size);
    Require(bytes.Size == size, "LoadSource read another size than the input's");
    ReadFont(image, bytes);
    EditFont(image);
    const uint64_t new_size = LayOutFont(image);
    WriteFont(image, target);
    Require(new_size == ReadAll(g_target).size(), "the layout's size is not the file's");
    return true;
  } catch (const Raised& raised) {
    return CheckFailure(raised, expected);
  }
}

// Runs the collection path; true when the new collection was written.
bool RunCollection(ByteFile& source, ByteFile& target, size_t size, Ending expected) {
  FontSource bytes;
  FontCollection collection;
  try {
    LoadSource(bytes, source, size);
    Require(bytes.Size == size, "LoadSource read another size than the input's");
    ReadCollection(collection, bytes);
    EditCollection(collection);
    const uint64_t new_size = LayOutCollection(collection);  // applies the growth bound
    WriteCollection(collection, target);
    Require(new_size == ReadAll(g_target).size(), "the layout's size is not the file's");
    return true;
  } catch (const Raised& raised) {
    return CheckFailure(raised, expected);
  }
}

}  // namespace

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
  ByteFile source{g_source};
  ByteFile target{g_target};
  const bool collection = size >= 4 && std::memcmp(data, "ttcf", 4) == 0;
  if (collection) {
    const CollectionExpectation expected = ExpectCollection(data, size);
    const bool written = RunCollection(source, target, size, expected.ending);
    Require(PendingIoCode == 0, "a failure code was left pending");
    if (written) {
      Require(expected.ending == Ending::kWritten, "a collection was written that must fail");
      const Bytes out = ReadAll(g_target);
      if (out != expected.file) {
        size_t at = 0;
        while (at < out.size() && at < expected.file.size() && out[at] == expected.file[at]) ++at;
        std::fprintf(stderr,
                     "font_fuzzer: %zu bytes written, %zu expected, first difference at %zu\n",
                     out.size(), expected.file.size(), at);
        Violation("the collection differs from the one worked out from the input");
      }
    }
  } else {
    const FontExpectation expected = ExpectFont(data, size);
    const bool written = RunFont(source, target, size, expected.ending);
    Require(PendingIoCode == 0, "a failure code was left pending");
    if (written) {
      Require(expected.ending == Ending::kWritten, "a font was written that must fail");
      CheckFont(ReadAll(g_target), data, expected);
    }
  }
  return 0;
}
