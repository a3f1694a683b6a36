// Hostile inputs: files that end before what they claim, claim lengths and
// offsets far past their end, claim more tables than the format allows, or
// would make a new file far larger than themselves. One table of them, with
// how a run on each must end; hostile_test runs each through the font code
// step by step, driver_test runs the whole tool on each, the fuzz target
// starts from the small ones, and the tests that need one of them for a case
// of their own take it from here by name.
#ifndef GASPALL_TESTS_HOSTILE_CASES_H_
#define GASPALL_TESTS_HOSTILE_CASES_H_

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/codes.h"
#include "test_support.h"

namespace gaspall_test {

struct HostileCase {
  std::string name;  // also the file name of the fuzz seed
  Bytes input;
  // The step of RewriteFontFile (font_test_support.h) that stops the run,
  // and the failure code it raises.
  std::string step;
  int32_t code;
  // The slots the font's image (a collection's images together) hold when
  // the run stops, where a case shows that nothing is taken for what the
  // file cannot hold; -1 where the case does not say.
  int64_t slots = -1;

  // Whether the case takes the collection path: its steps are named so. (An
  // empty file takes either, as the step says.)
  bool collection() const { return step.find("Collection") != std::string::npos; }
};

// A font of `count` directory entries whose tag key, offset and length are
// set by `entry`, padded with zero bytes up to `size` bytes (at least the
// directory's end).
template <typename EntryFn>
Bytes HandMadeFont(uint32_t count, size_t size, EntryFn entry) {
  Bytes font(std::max<size_t>(size, 12 + 16 * size_t{count}), 0);
  Put32(font, 0, 0x00010000);
  Put16(font, 4, count);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t key = 0, offset = 0, length = 0;
    entry(i, key, offset, length);
    const size_t at = 12 + 16 * size_t{i};
    Put32(font, at, key);
    Put32(font, at + 4, 0xDEADBEEF);
    Put32(font, at + 8, offset);
    Put32(font, at + 12, length);
  }
  return font;
}

// A version 2 collection of two members and a DSIG block, which the
// damaged collections start from.
inline Bytes SoundCollection() {
  TestCollection plan;
  plan.major_version = 2;
  Bytes head = Counting(54, 0x50);
  Put32(head, 8, 0x1234ABCD);
  plan.bodies = {Counting(6), Counting(20, 0x30), head};
  plan.directories = {{0x00010000, {{"head", 2}, {"cmap", 0}}},
                      {0x00010000, {{"glyf", 1}, {"cmap", 0}}}};
  plan.dsig_tag = kDsigTag;
  plan.dsig_block = Counting(9, 0x90);
  return MakeCollection(plan);
}

// Where things lie in SoundCollection's bytes.
constexpr size_t kSoundFirstDirectory = 12 + 8 + 12;
constexpr size_t kSoundSecondDirectory = kSoundFirstDirectory + 12 + 32;
constexpr size_t kSoundDsigFields = 12 + 8;

namespace hostile {

inline Bytes Cut(const Bytes& bytes, size_t size) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(size));
}

inline Bytes With32(Bytes bytes, size_t at, uint32_t value) {
  Put32(bytes, at, value);
  return bytes;
}

inline Bytes With16(Bytes bytes, size_t at, uint32_t value) {
  Put16(bytes, at, value);
  return bytes;
}

// 65535 entries, each a distinct tag key (none of them 'gasp'), offset 0
// and length 0.
inline Bytes MostTablesWithoutGasp() {
  return HandMadeFont(65535, 0, [](uint32_t i, uint32_t& key, uint32_t& offset, uint32_t& length) {
    key = 0x61000000 + i;
    offset = 0;
    length = 0;
  });
}

// `entries` entries that each name the whole file of `size` bytes as their
// body, none 'gasp' but entry 7 when `gasp` is set.
inline Bytes EveryEntryTheWholeFile(uint32_t entries, size_t size, bool gasp) {
  Bytes font(size, 0x5A);
  Put32(font, 0, 0x00010000);
  Put16(font, 4, entries);
  for (uint32_t i = 0; i < entries; ++i) {
    const size_t at = 12 + 16 * size_t{i};
    Put32(font, at, gasp && i == 7 ? 0x67617370 : 0x61000000 + i);
    Put32(font, at + 8, 0);
    Put32(font, at + 12, static_cast<uint32_t>(size));
  }
  return font;
}

}  // namespace hostile

// Every hostile case. The large ones (up to 1 MiB) are built each call.
inline std::vector<HostileCase> HostileCases() {
  using namespace gaspall;
  using namespace hostile;
  std::vector<HostileCase> cases;
  auto add = [&cases](std::string name, Bytes input, std::string step, int32_t code,
                      int64_t slots = -1) {
    cases.push_back({std::move(name), std::move(input), std::move(step), code, slots});
  };

  // SmallFont (172 bytes: head 54, cmap 10, OS/2 9, glyf 16, in that order
  // in the directory and the file) ending early, or pointing past its end.
  const Bytes small = SmallFont();
  add("font-empty", {}, "ReadFont", kCodeShortRead, 0);
  add("font-one-byte", Cut(small, 1), "ReadFont", kCodeShortRead, 0);
  add("font-cut-inside-the-offset-table", Cut(small, 6), "ReadFont", kCodeShortRead, 0);
  add("font-cut-one-byte-short-of-the-offset-table", Cut(small, 11), "ReadFont",
      kCodeShortRead, 0);
  add("font-cut-one-byte-short-of-the-second-entry", Cut(small, 12 + 16 * 2 - 1), "ReadFont",
      kCodeShortRead, 0);
  add("font-cut-inside-the-third-entry", Cut(small, 12 + 16 * 2 + 5), "ReadFont",
      kCodeShortRead, 0);
  add("font-cut-2-bytes-into-the-last-body", Cut(small, small.size() - 2), "ReadFont",
      kCodeShortRead);
  add("font-cut-3-bytes-into-the-last-body", Cut(small, small.size() - 3), "ReadFont",
      kCodeShortRead);
  add("font-body-at-the-end-of-the-file",
      With32(small, 12 + 8, static_cast<uint32_t>(small.size())), "ReadFont",
      kCodeShortRead);
  add("font-body-100-bytes-past-the-end",
      With32(small, 12 + 16 + 8, static_cast<uint32_t>(small.size() + 100)), "ReadFont",
      kCodeShortRead);
  add("font-last-body-one-byte-longer-than-the-file", With32(small, 12 + 16 * 3 + 12, 17),
      "ReadFont", kCodeShortRead);
  add("font-body-offset-2gib", With32(small, 12 + 8, 0x80000000), "ReadFont",
      kCodeShortRead);
  add("font-body-offset-4gib-minus-1", With32(small, 12 + 8, 0xFFFFFFFF), "ReadFont",
      kCodeShortRead);
  // The directory runs into the bodies, then past the end.
  add("font-claims-65535-tables", With16(small, 4, 65535), "ReadFont", kCodeShortRead, 0);

  // A 1 KiB file whose only table claims far more bytes than the file holds:
  // the read comes up short before anything is edited or written.
  const struct {
    const char* name;
    uint32_t length;
  } lengths[] = {
      {"4gib-minus-1", 0xFFFFFFFF},         // padded to exactly 4 GiB
      {"4gib-minus-3", 0xFFFFFFFD},         // the smallest length padded to 4 GiB
      {"4gib-minus-4", 0xFFFFFFFC},         // no padding
      {"2gib", 0x80000000},                 //
      {"2gib-minus-3", 0x7FFFFFFD},         // padded to 2 GiB
      {"one-past-the-end", 1024 - 28 + 1},  // one byte more than is left after the directory
  };
  for (const auto& c : lengths) {
    add(std::string("1kib-body-length-") + c.name,
        HandMadeFont(1, 1024,
                     [&](uint32_t, uint32_t& key, uint32_t& offset, uint32_t& length) {
                       key = 0x676C7966;  // 'glyf'
                       offset = 28;
                       length = c.length;
                     }),
        "ReadFont", kCodeShortRead, 1);
  }

  // The same behind two tables that read fine: the last of three claims
  // 4 GiB, or runs one byte past the end.
  for (const uint32_t last : {0xFFFFFFFFu, 1024u - 260u + 1u}) {
    add(last == 0xFFFFFFFF ? "1kib-third-body-claims-4gib" : "1kib-third-body-one-byte-past-the-end",
        HandMadeFont(3, 1024,
                     [&](uint32_t i, uint32_t& key, uint32_t& offset, uint32_t& length) {
                       key = 0x61616100 + i;
                       offset = 60 + 100 * i;
                       length = i < 2 ? 100 : last;
                     }),
        "ReadFont", kCodeShortRead, 3);
  }

  // An offset at or beyond 2^31 (where a signed 32-bit position would turn
  // negative), or just past the end, with bytes to read.
  for (const uint32_t far : {0x80000000u, 0xFFFFFFFFu, 0xFFFFFFFCu, 1024u}) {
    for (const uint32_t claimed : {1u, 8u, 0x10000u}) {
      add("1kib-offset-" + std::to_string(far) + "-length-" + std::to_string(claimed),
          HandMadeFont(2, 1024,
                       [&](uint32_t i, uint32_t& key, uint32_t& offset, uint32_t& length) {
                         key = i == 0 ? 0x636D6170 : 0x6C6F6361;  // 'cmap', 'loca'
                         offset = i == 0 ? 44 : far;
                         length = i == 0 ? 4 : claimed;
                       }),
          "ReadFont", kCodeShortRead);
    }
  }

  // numTables 65535 in files that hold only a few entries: the reader sees
  // that the directory runs past the end before it takes a single slot.
  const struct {
    const char* name;
    size_t whole_entries;  // complete entries in the file
    size_t extra_bytes;    // bytes of a further, incomplete entry
  } short_directories[] = {
      {"offset-table-only", 0, 0}, {"half-an-entry", 0, 8},
      {"ten-entries", 10, 0},      {"ten-entries-and-fifteen-bytes", 10, 15},
      {"1kib", 63, 4},
  };
  for (const auto& c : short_directories) {
    Bytes input(12 + 16 * c.whole_entries + c.extra_bytes, 0x41);
    Put32(input, 0, 0x00010000);
    Put16(input, 4, 65535);
    add(std::string("65535-tables-claimed-") + c.name, input, "ReadFont", kCodeShortRead, 0);
  }
  {
    // The directory claims four entries and the file holds two.
    Bytes font = MakeFont({{"cmap", Counting(4)}, {"glyf", Counting(4)}});
    Put16(font, 4, 4);
    add("directory-claims-4-entries-holds-2", Cut(font, 12 + 16 * 2), "ReadFont",
        kCodeShortRead, 0);
    Bytes four_gib = MakeFont({{"glyf", Counting(16)}, {"loca", Counting(4)}});
    add("length-4gib", With32(four_gib, 12 + 12, 0xFFFFFFFF), "ReadFont", kCodeShortRead);
    add("offset-2gib", With32(four_gib, 12 + 16 + 8, 0x80000000), "ReadFont",
        kCodeShortRead);
  }

  // 65535 tables and none of them gasp: there is no room for another.
  add("65535-tables-without-gasp", MostTablesWithoutGasp(), "EditFont", kCodeTooLarge, 65535);

  // Entries that each name one large body are each written in full: the new
  // font would be far beyond the growth bound, and is refused once read.
  {
    // 300 entries that all name one 4 KiB body: just past the bound.
    std::vector<TestTable> tables;
    for (int i = 0; i < 300; ++i) {
      tables.push_back({{'t', static_cast<char>('a' + i / 26 / 26),
                         static_cast<char>('a' + i / 26 % 26), static_cast<char>('a' + i % 26)},
                        {}});
    }
    Bytes font = MakeFont(tables);
    const uint32_t body = static_cast<uint32_t>(font.size());
    const Bytes big = Counting(4096, 9);
    font.insert(font.end(), big.begin(), big.end());
    for (size_t i = 0; i < tables.size(); ++i) {
      Put32(font, 12 + 16 * i + 8, body);
      Put32(font, 12 + 16 * i + 12, 4096);
    }
    add("300-entries-name-one-4kib-body", font, "EditFont", kCodeTooMuchGrowth, 301);
  }
  // New fonts of 1 GiB and of 64 GiB; 65535 tables leave no room for a gasp
  // table, so one of them is it.
  add("4000-entries-each-the-whole-256kib-file", EveryEntryTheWholeFile(4000, 256u << 10, false),
      "EditFont", kCodeTooMuchGrowth, 4001);
  add("65535-entries-each-the-whole-1mib-file", EveryEntryTheWholeFile(65535, 1u << 20, true),
      "EditFont", kCodeTooMuchGrowth, 65535);

  // Collections: SoundCollection damaged.
  const Bytes sound = SoundCollection();
  const size_t glyf_entry = kSoundSecondDirectory + 12;
  add("ttc-empty", {}, "ReadCollection", kCodeShortRead, 0);
  add("ttc-cut-inside-the-header", Cut(sound, 11), "ReadCollection", kCodeShortRead, 0);
  add("ttc-cut-inside-the-offsets", Cut(sound, 12 + 5), "ReadCollection", kCodeShortRead, 0);
  add("ttc-cut-inside-the-dsig-fields", Cut(sound, kSoundDsigFields + 11), "ReadCollection",
      kCodeShortRead, 0);
  add("ttc-numfonts-claims-1000-offsets", With32(sound, 8, 1000), "ReadCollection", kCodeShortRead,
      0);
  add("ttc-directory-offset-at-the-end",
      With32(sound, 12 + 4, static_cast<uint32_t>(sound.size())), "ReadCollection",
      kCodeShortRead);
  add("ttc-directory-offset-4gib-minus-1", With32(sound, 12, 0xFFFFFFFF), "ReadCollection",
      kCodeShortRead);
  add("ttc-offset-table-cut-short", With32(sound, 12 + 4, static_cast<uint32_t>(sound.size() - 8)),
      "ReadCollection", kCodeShortRead);
  add("ttc-directory-claims-1000-entries", With16(sound, kSoundSecondDirectory + 4, 1000),
      "ReadCollection", kCodeShortRead);
  add("ttc-body-one-byte-longer-than-the-file",
      With32(sound, glyf_entry + 12,
             static_cast<uint32_t>(sound.size() - Get32(sound, glyf_entry + 8) + 1)),
      "ReadCollection", kCodeShortRead);
  add("ttc-body-offset-2gib", With32(sound, glyf_entry + 8, 0x80000000), "ReadCollection",
      kCodeShortRead);
  add("ttc-dsig-block-past-the-end",
      With32(sound, kSoundDsigFields + 8, static_cast<uint32_t>(sound.size() - 4)),
      "ReadCollection", kCodeShortRead);
  add("ttc-dsig-block-of-4gib-minus-1", With32(sound, kSoundDsigFields + 4, 0xFFFFFFFF),
      "ReadCollection", kCodeShortRead);
  {
    TestCollection plan;
    plan.bodies = {Counting(6)};
    plan.directories = {{0x00010000, {{"cmap", 0}, {"glyf", 0}}}, {0x00010000, {{"cmap", 0}}}};
    const Bytes two = MakeCollection(plan);
    add("ttc-second-directory-claims-40-entries", With16(two, Get32(two, 16) + 4, 40),
        "ReadCollection", kCodeShortRead);
    add("ttc-numfonts-4gib-minus-1", With32(two, 8, 0xFFFFFFFF), "ReadCollection", kCodeShortRead,
        0);
  }
  {
    // A 1 KiB file that claims 2^32 - 1 fonts: refused before anything is
    // taken for them.
    Bytes input(1024, 0x41);
    Put32(input, 0, 0x74746366);
    Put16(input, 4, 1);
    Put16(input, 6, 0);
    Put32(input, 8, 0xFFFFFFFF);
    add("ttc-1kib-claims-4gib-minus-1-fonts", input, "ReadCollection", kCodeShortRead, 0);
  }
  {
    // The second member declares 65535 tables and none is gasp: no room for
    // another. Its directory is grown in place, last in the file but for
    // cmap's body, which follows it.
    TestCollection plan;
    plan.bodies = {Counting(6)};
    plan.directories = {{0x00010000, {{"cmap", 0}}}, {0x00010000, {}}};
    const Bytes input = MakeCollection(plan);
    const size_t second = Get32(input, 16);
    const size_t cmap_entry = 12 + 8 + 12;
    const uint32_t cmap_offset = Get32(input, cmap_entry + 8);
    Bytes grown = Cut(input, second + 12);
    Put16(grown, second + 4, 65535);
    for (uint32_t i = 0; i < 65535; ++i) {
      Bytes entry(16, 0);
      Put32(entry, 0, 0x61000000 + i);  // none is 'gasp'
      grown.insert(grown.end(), entry.begin(), entry.end());
    }
    Put32(grown, cmap_entry + 8, static_cast<uint32_t>(grown.size()));
    grown.insert(grown.end(), input.begin() + cmap_offset, input.begin() + cmap_offset + 6);
    // The first member has its gasp table by then: 2 slots, and 65535.
    add("ttc-member-of-65535-tables-without-gasp", grown, "EditCollection", kCodeTooLarge,
        2 + 65535);
  }
  {
    // Entries that name distinct, overlapping stretches of one 60 KiB body
    // are distinct bodies: written apart they exceed the bound (shared, they
    // would not), and the layout refuses the file before it exists.
    const Bytes big = Counting(60 << 10, 3);
    TestCollection plan;
    plan.bodies = {big};
    plan.directories.resize(2);
    for (size_t i = 0; i < 40; ++i) {
      plan.directories[i % 2].tables.push_back({{'b', 'o', 'd', static_cast<char>('A' + i)}, 0});
    }
    Bytes input = MakeCollection(plan);
    for (size_t i = 0; i < 40; ++i) {
      const size_t entry = Get32(input, 12 + 4 * (i % 2)) + 12 + 16 * (i / 2);
      Put32(input, entry + 12, static_cast<uint32_t>(big.size() - i));
    }
    add("ttc-40-overlapping-stretches-of-one-body", input, "LayOutCollection",
        kCodeTooMuchGrowth);
  }
  {
    // Many members naming directories one entry apart in one run of entries
    // make a new file of M x 16 x N bytes from one of about 4 x M + 16 x N:
    // refused as soon as the directories' extent is known, before a slot is
    // taken for them.
    constexpr uint32_t kMembers = 1024;
    constexpr uint32_t kTables = 1000;
    const size_t start = (12 + 4 * kMembers + 15) / 16 * 16;
    const size_t size = start + 16 * kMembers + 12 + 16 * kTables + 16;
    Bytes input(size, 0);
    Put32(input, 0, 0x74746366);
    Put16(input, 4, 1);
    Put32(input, 8, kMembers);
    for (uint32_t i = 0; i < kMembers; ++i)
      Put32(input, 12 + 4 * size_t{i}, static_cast<uint32_t>(start + 16 * i));
    // A 16-byte pattern read both as an offset table (numTables kTables at
    // +4) and, 12 bytes later, as an entry: tag 'gasp' at +12, offset
    // kTables x 2^16 far past the end, length 0 at +8.
    for (size_t at = start; at + 16 <= size; at += 16) {
      Put16(input, at + 4, kTables);
      Put32(input, at + 12, 0x67617370);
    }
    add("ttc-1024-overlapping-directories-of-1000-entries", input, "ReadCollection",
        kCodeTooMuchGrowth, 0);
  }
  return cases;
}

// The case of that name; throws std::invalid_argument when there is none.
inline HostileCase HostileCaseNamed(const std::string& name) {
  for (HostileCase& c : HostileCases()) {
    if (c.name == name) return std::move(c);
  }
  throw std::invalid_argument("no hostile case " + name);
}

}  // namespace gaspall_test

#endif  // GASPALL_TESTS_HOSTILE_CASES_H_
