// The reference model of a run: what the tool must make of a font or a
// collection, worked out from the input's bytes alone: the whole new file,
// byte for byte, or the way the run must fail.
//
// Shared by the tests and the fuzz target. It uses no test framework and
// none of the tool's code, and holds everything in standard containers, so
// that an exception thrown through a caller (a font step's failure, or
// std::out_of_range from a check) leaks nothing and leaves no state behind.
#ifndef GASPALL_TESTS_REWRITE_MODEL_H_
#define GASPALL_TESTS_REWRITE_MODEL_H_

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "test_support.h"

namespace gaspall_test {

// How a run must end.
enum class Ending {
  kWritten,    // a complete new file
  kShortRead,  // the input lacks bytes that it claims: code 100
  kTooLarge,   // a 65536th table, or a table past 4 GiB: code -75
  kGrowth,     // the new file would be beyond the growth bound: code 104
};

// The failure code of an ending, 0 for kWritten.
inline int32_t EndingCode(Ending ending) {
  switch (ending) {
    case Ending::kWritten:
      return 0;
    case Ending::kShortRead:
      return 100;
    case Ending::kTooLarge:
      return -75;
    case Ending::kGrowth:
      return 104;
  }
  return 0;
}

struct ExpectedRun {
  Ending ending = Ending::kWritten;
  Bytes file;  // the whole new file, for kWritten
};

// What the gasp edit installs, whether a font's own gasp table is kept, and
// how the head table's checksums are written (the options --symmetric,
// --ranges and --keep-existing; the plain run's edit by default).
//
// With opentype_checksums, "the head table" of a font (or of a collection's
// directory) is the first entry tagged 'head' in its directory as read, and
// only when its length is at least 12, so that it holds checkSumAdjustment
// (bytes 8 to 11). Its directory checksum is the word sum of its body with
// those four bytes taken as zero; in a single font the field is then set so
// that the words of the whole new file sum to 0xB1B0AFBA, and in a
// collection it stays as read. Every other entry, also one tagged 'head',
// is summed as its bytes stand. Without it every entry is summed as its
// bytes stand and checkSumAdjustment is written as read.
struct ModelEdit {
  Bytes body = kInstalledGasp;
  bool keep_existing = false;
  bool opentype_checksums = false;
};

// The edit of --symmetric: a version 1 table of one range up to 65535 ppem
// with flags 0x000F, and the OpenType head checksums.
inline ModelEdit SymmetricEdit() {
  ModelEdit edit;
  edit.body = {0x00, 0x01, 0x00, 0x01, 0xFF, 0xFF, 0x00, 0x0F};
  edit.opentype_checksums = true;
  return edit;
}

// The sum that the words of a whole font have once checkSumAdjustment is set.
constexpr uint32_t kWholeFontSum = 0xB1B0AFBA;

namespace model {

constexpr uint32_t kGaspKey = 0x67617370;  // 'gasp'
constexpr uint32_t kDsigKey = 0x44534947;  // 'DSIG'
constexpr uint32_t kHeadKey = 0x68656164;  // 'head'
constexpr size_t kAdjustmentAt = 8;        // checkSumAdjustment in head
constexpr uint64_t k4GiB = uint64_t{1} << 32;

// A new file may be 16 times its source plus 1 MiB.
inline uint64_t GrowthBound(uint64_t size) { return 16 * size + (uint64_t{1} << 20); }

// True when `count` bytes from `at` lie inside `size` bytes.
inline bool Holds(uint64_t size, uint64_t at, uint64_t count) {
  return at <= size && count <= size - at;
}

// One directory slot: its tag as a big-endian number (so comparing keys
// compares the four tag bytes unsigned, in file order) and its body, the
// installed gasp body or `length` bytes at `offset` in the input; `head`
// marks the head table whose checksums are written the OpenType way.
struct Slot {
  uint32_t key;
  bool installed;
  uint32_t offset, length;
  bool head = false;
};

// The `count` entries of the directory at `base`; false when an entry runs
// past the end or a non-empty body does (an empty one reads nothing,
// wherever it points).
inline bool ReadSlots(const Bytes& input, uint64_t base, uint32_t count, std::vector<Slot>& slots) {
  if (!Holds(input.size(), base, 12) || !Holds(input.size(), base + 12, 16 * uint64_t{count})) {
    return false;
  }
  for (uint32_t t = 0; t < count; ++t) {
    const size_t entry = base + 12 + 16 * size_t{t};
    const Slot slot{Get32(input, entry), false, Get32(input, entry + 8), Get32(input, entry + 12)};
    if (slot.length > 0 && !Holds(input.size(), slot.offset, slot.length)) return false;
    slots.push_back(slot);
  }
  return true;
}

// The edits: the first slot tagged 'gasp' gets the edit's body (or, with
// keep_existing, stays as read), or one is appended (false, with no room
// for it, at 65535 slots); then the slots are put in order by the literal
// exchange sort: for each i, for each j after it, slots i and j are
// exchanged when tag i is strictly greater.
inline bool EditSlots(std::vector<Slot>& slots, const ModelEdit& edit) {
  size_t gasp = 0;
  while (gasp < slots.size() && slots[gasp].key != kGaspKey) ++gasp;
  if (gasp == slots.size()) {
    if (slots.size() == 65535) return false;
    slots.push_back({});
  } else if (edit.keep_existing) {
    gasp = slots.size();  // nothing installed
  }
  if (gasp < slots.size()) {
    slots[gasp] = Slot{kGaspKey, true, 0, static_cast<uint32_t>(edit.body.size())};
  }
  for (size_t i = 0; i + 1 < slots.size(); ++i) {
    for (size_t j = i + 1; j < slots.size(); ++j) {
      if (slots[i].key > slots[j].key) std::swap(slots[i], slots[j]);
    }
  }
  return true;
}

// Marks the head table among the slots as read: the first slot tagged
// 'head', if it is at least 12 bytes long. A later slot tagged 'head' stays
// unmarked, even one with the same body.
inline void MarkHeadTable(std::vector<Slot>& slots) {
  for (Slot& slot : slots) {
    if (slot.key != kHeadKey) continue;
    slot.head = slot.length >= kAdjustmentAt + 4;
    return;
  }
}

inline const uint8_t* BodyOf(const Bytes& input, const Slot& slot, const ModelEdit& edit) {
  return slot.installed ? edit.body.data() : input.data() + slot.offset;
}

// The directory checksum of a slot: the word sum of its body, for the
// marked head table with checkSumAdjustment taken as zero.
inline uint32_t SlotChecksum(const Bytes& input, const Slot& slot, const ModelEdit& edit) {
  if (slot.length == 0) return 0;
  const uint8_t* body = BodyOf(input, slot, edit);
  if (!slot.head) return WordSum(body, slot.length);
  Bytes copy(body, body + slot.length);
  for (size_t b = 0; b < 4; ++b) copy[kAdjustmentAt + b] = 0;
  return WordSum(copy);
}

// Writes the offset table and directory of `slots` at `base` of `out`: the
// sfntVersion as read at `source` in the input, the search fields, and
// entries whose bodies go to `positions`, each checkSum the body's word sum.
inline void PutDirectory(Bytes& out, size_t base, const Bytes& input, size_t source,
                         const std::vector<Slot>& slots, const std::vector<uint64_t>& positions,
                         const ModelEdit& edit) {
  for (size_t b = 0; b < 4; ++b) out[base + b] = input[source + b];
  PutSearchFields(out, base, static_cast<uint32_t>(slots.size()));
  for (size_t t = 0; t < slots.size(); ++t) {
    const Slot& slot = slots[t];
    const size_t entry = base + 12 + 16 * t;
    Put32(out, entry, slot.key);
    Put32(out, entry + 4, SlotChecksum(input, slot, edit));
    Put32(out, entry + 8, static_cast<uint32_t>(positions[t]));
    Put32(out, entry + 12, slot.length);
  }
}

inline void PutBody(Bytes& out, uint64_t at, const Bytes& input, const Slot& slot,
                    const ModelEdit& edit) {
  if (slot.length == 0) return;  // an empty body may lie anywhere
  const uint8_t* body = BodyOf(input, slot, edit);
  std::copy(body, body + slot.length, out.begin() + static_cast<long>(at));
}

inline ExpectedRun Fails(Ending ending) { return ExpectedRun{ending, {}}; }

}  // namespace model

// A single font: the offset table as read (sfntVersion kept), the slots
// after the edits, every body written once per entry, back to back from the
// directory's end in slot order, each padded with zeros to a multiple of 4.
inline ExpectedRun ExpectedFontRun(const Bytes& input, const ModelEdit& edit = ModelEdit()) {
  using namespace model;
  if (input.size() < 12) return Fails(Ending::kShortRead);
  std::vector<Slot> slots;
  if (!ReadSlots(input, 0, Get16(input, 4), slots)) return Fails(Ending::kShortRead);
  if (edit.opentype_checksums) MarkHeadTable(slots);
  if (!EditSlots(slots, edit)) return Fails(Ending::kTooLarge);
  uint64_t size = 12 + 16 * uint64_t{slots.size()};
  std::vector<uint64_t> positions;
  for (const Slot& slot : slots) {
    positions.push_back(size);
    size += Padded(slot.length);
  }
  if (size > GrowthBound(input.size())) return Fails(Ending::kGrowth);
  for (const uint64_t at : positions) {
    if (at >= k4GiB) return Fails(Ending::kTooLarge);
  }
  ExpectedRun run;
  run.file.assign(size, 0);
  PutDirectory(run.file, 0, input, 0, slots, positions, edit);
  for (size_t t = 0; t < slots.size(); ++t) PutBody(run.file, positions[t], input, slots[t], edit);
  // The head table's checkSumAdjustment: what the words of the file, with
  // that field zero, lack of the whole font's sum.
  for (size_t t = 0; t < slots.size(); ++t) {
    if (!slots[t].head) continue;
    const size_t field = positions[t] + kAdjustmentAt;
    Put32(run.file, field, 0);
    Put32(run.file, field, kWholeFontSum - WordSum(run.file));
  }
  return run;
}

// A collection: the header as read with the offsets recomputed (and
// ulDsigOffset, for a DSIG block); each distinct directory once, in the order
// members first name it, its slots edited as a single font's; each distinct
// body (the input's (offset, length), or the installed body) once, in order
// of first appearance, padded with zeros; then the DSIG block. A collection
// whose header and distinct directories alone exceed the growth bound is
// refused before any entry is read.
inline ExpectedRun ExpectedCollectionRun(const Bytes& input, const ModelEdit& edit = ModelEdit()) {
  using namespace model;
  const uint64_t size = input.size();
  if (size < 12) return Fails(Ending::kShortRead);
  const uint32_t num_fonts = Get32(input, 8);
  const bool dsig_fields = Get16(input, 4) == 2;
  const uint64_t header = 12 + 4 * uint64_t{num_fonts} + (dsig_fields ? 12 : 0);
  if (header > size) return Fails(Ending::kShortRead);
  uint32_t dsig_tag = 0, dsig_length = 0, dsig_offset = 0;
  if (dsig_fields) {
    const size_t fields = 12 + 4 * size_t{num_fonts};
    dsig_tag = Get32(input, fields);
    dsig_length = Get32(input, fields + 4);
    dsig_offset = Get32(input, fields + 8);
  }
  const bool dsig_block = dsig_fields && dsig_tag == kDsigKey;
  if (dsig_block && dsig_length > 0 && !Holds(size, dsig_offset, dsig_length)) {
    return Fails(Ending::kShortRead);
  }

  // The distinct directories, in the order members first name them.
  std::vector<uint32_t> directories;
  std::map<uint32_t, size_t> font_of_directory;
  std::vector<size_t> member_font(num_fonts);
  uint64_t front = header;
  for (uint32_t i = 0; i < num_fonts; ++i) {
    const uint32_t at = Get32(input, 12 + 4 * size_t{i});
    const auto known = font_of_directory.find(at);
    if (known != font_of_directory.end()) {
      member_font[i] = known->second;
      continue;
    }
    member_font[i] = directories.size();
    font_of_directory[at] = directories.size();
    directories.push_back(at);
    if (!Holds(size, at, 12)) return Fails(Ending::kShortRead);
    const uint32_t count = Get16(input, size_t{at} + 4);
    if (!Holds(size, uint64_t{at} + 12, 16 * uint64_t{count})) return Fails(Ending::kShortRead);
    front += 12 + 16 * uint64_t{count};
  }
  if (front > GrowthBound(size)) return Fails(Ending::kGrowth);

  std::vector<std::vector<Slot>> fonts(directories.size());
  for (size_t k = 0; k < directories.size(); ++k) {
    if (!ReadSlots(input, directories[k], Get16(input, size_t{directories[k]} + 4), fonts[k])) {
      return Fails(Ending::kShortRead);
    }
    if (edit.opentype_checksums) MarkHeadTable(fonts[k]);
  }
  for (std::vector<Slot>& slots : fonts) {
    if (!EditSlots(slots, edit)) return Fails(Ending::kTooLarge);
  }

  // Where everything goes. A body or the DSIG block that would start past
  // 4 GiB is refused, but only within the growth bound, which comes first.
  uint64_t at = header;
  std::vector<uint64_t> directory_at;
  for (const std::vector<Slot>& slots : fonts) {
    directory_at.push_back(at);
    at += 12 + 16 * uint64_t{slots.size()};
  }
  bool beyond = at >= k4GiB;
  std::map<std::pair<bool, uint64_t>, uint64_t> placed;  // (installed, offset << 32 | length)
  std::vector<std::pair<uint64_t, const Slot*>> bodies;
  std::vector<std::vector<uint64_t>> positions(fonts.size());
  for (size_t k = 0; k < fonts.size(); ++k) {
    for (const Slot& slot : fonts[k]) {
      const auto body = std::make_pair(
          slot.installed, slot.installed ? 0 : (uint64_t{slot.offset} << 32 | slot.length));
      const auto found = placed.find(body);
      if (found != placed.end()) {
        positions[k].push_back(found->second);
        continue;
      }
      beyond = beyond || at >= k4GiB;
      placed[body] = at;
      bodies.emplace_back(at, &slot);
      positions[k].push_back(at);
      at += Padded(slot.length);
    }
  }
  const uint64_t dsig_at = at;
  if (dsig_block) {
    beyond = beyond || at >= k4GiB;
    at += Padded(dsig_length);
  }
  if (at > GrowthBound(size)) return Fails(Ending::kGrowth);
  if (beyond) return Fails(Ending::kTooLarge);

  ExpectedRun run;
  Bytes& out = run.file;
  out.assign(at, 0);
  std::copy(input.begin(), input.begin() + 12, out.begin());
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
    PutDirectory(out, directory_at[k], input, directories[k], fonts[k], positions[k], edit);
  }
  for (const auto& body : bodies) PutBody(out, body.first, input, *body.second, edit);
  if (dsig_block && dsig_length > 0) {
    std::copy(input.begin() + dsig_offset, input.begin() + dsig_offset + dsig_length,
              out.begin() + static_cast<long>(dsig_at));
  }
  return run;
}

// Whether an option run with `edit` finds a font or collection already
// right and leaves it as it is ("ok"), for an input whose directories and
// bodies it holds: every directory's first entry tagged 'gasp' has the
// edit's body byte for byte (with keep_existing, there is one at all); and
// with opentype_checksums, unless keep_existing, every directory's head
// table (as MarkHeadTable finds it) has the checksum the edit would write,
// and a single font's words sum to 0xB1B0AFBA. False when the input lacks
// bytes that it claims.
inline bool LeftAsItIs(const Bytes& input, const ModelEdit& edit) {
  using namespace model;
  const bool checksums = edit.opentype_checksums && !edit.keep_existing;
  bool has_head = false;  // of the last font looked at
  const auto font_right = [&](uint64_t base) {
    std::vector<Slot> slots;
    if (!Holds(input.size(), base, 12) ||
        !ReadSlots(input, base, Get16(input, static_cast<size_t>(base) + 4), slots)) {
      return false;
    }
    MarkHeadTable(slots);
    has_head = std::any_of(slots.begin(), slots.end(), [](const Slot& slot) { return slot.head; });
    bool gasp_right = false;
    for (const Slot& slot : slots) {
      if (slot.key != kGaspKey) continue;
      gasp_right = edit.keep_existing ||
                   (slot.length == edit.body.size() &&
                    std::equal(edit.body.begin(), edit.body.end(), input.begin() + slot.offset));
      break;
    }
    if (!gasp_right) return false;
    for (size_t t = 0; checksums && t < slots.size(); ++t) {
      const size_t checksum_at = static_cast<size_t>(base) + 12 + 16 * t + 4;
      if (slots[t].head && Get32(input, checksum_at) != SlotChecksum(input, slots[t], edit)) {
        return false;
      }
    }
    return true;
  };
  if (input.size() >= 4 && Get32(input, 0) == 0x74746366) {  // 'ttcf'
    if (input.size() < 12) return false;
    const uint32_t num_fonts = Get32(input, 8);
    if (!Holds(input.size(), 12, 4 * uint64_t{num_fonts})) return false;
    for (uint32_t i = 0; i < num_fonts; ++i) {
      if (!font_right(Get32(input, 12 + 4 * size_t{i}))) return false;
    }
    return true;
  }
  // Without a head table a font's whole sum cannot be set, nor judged.
  return font_right(0) && (!checksums || !has_head || WordSum(input) == kWholeFontSum);
}

// The run on any input: one that starts with 'ttcf' takes the collection
// path, as the tool's run does; any other the font path.
inline ExpectedRun ExpectedRunOf(const Bytes& input, const ModelEdit& edit = ModelEdit()) {
  const bool collection = input.size() >= 4 && Get32(input, 0) == 0x74746366;  // 'ttcf'
  return collection ? ExpectedCollectionRun(input, edit) : ExpectedFontRun(input, edit);
}

}  // namespace gaspall_test

#endif  // GASPALL_TESTS_REWRITE_MODEL_H_
