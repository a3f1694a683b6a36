// Font collections: small 'ttcf' files built in code, run through the
// collection path one step at a time (LoadSource, ReadCollection,
// EditCollection, LayOutCollection, WriteCollection), and the
// new file compared byte for byte with one worked out here from the input
// alone, then read back member by member.
#include "font/font_collection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "font_test_support.h"

namespace gaspall_test {
namespace {

using gaspall::GaspBody;
using gaspall::kCodeShortRead;
using gaspall::kCodeTooLarge;
using gaspall::kCodeTooMuchGrowth;

const Bytes kGasp(std::begin(GaspBody), std::end(GaspBody));

uint64_t Padded(uint64_t length) { return (length + 3) / 4 * 4; }

std::vector<std::string> TagsOf(const WrittenMember& member) {
  std::vector<std::string> tags;
  for (const WrittenTable& table : member.tables) tags.push_back(table.tag);
  return tags;
}

// A head table with a non-zero checkSumAdjustment, told apart by `mark`.
Bytes Head(uint8_t mark) {
  Bytes head = Counting(54, mark);
  Put32(head, 8, 0x1234ABCD);
  return head;
}

// ---------------------------------------------------------------------------
// The new file, worked out from the input alone

// The search fields for n tables, each kept in 16 bits.
void PutSearchFields(Bytes& out, size_t at, uint32_t n) {
  uint32_t power = 1, log = 0;
  while (2 * power <= n) {
    power *= 2;
    ++log;
  }
  Put16(out, at, n);
  Put16(out, at + 2, (16 * power) & 0xFFFF);
  Put16(out, at + 4, log);
  Put16(out, at + 6, (16 * n - 16 * power) & 0xFFFF);
}

// What the tool must write for `input`: the header as read with the offsets
// recomputed; each distinct directory once, in the order members first name
// it, its first gasp given the installed body (or one appended) and its
// slots put in order by a literal exchange sort; each distinct (offset,
// length) of the source once, and the installed body once, in order of
// first appearance, padded with zeros; then the DSIG block.
Bytes ExpectedRewrite(const Bytes& input) {
  const WrittenCollection in = ParseCollection(input);
  struct Slot {
    std::string tag;
    bool installed;
    uint32_t offset, length;
    Bytes data;
  };
  std::vector<uint32_t> directories;  // distinct, in member order
  std::vector<size_t> member_font;    // index into directories
  std::vector<std::vector<Slot>> fonts;
  std::vector<uint32_t> sfnt_versions;
  for (const WrittenMember& member : in.members) {
    const auto found = std::find(directories.begin(), directories.end(), member.directory);
    member_font.push_back(static_cast<size_t>(found - directories.begin()));
    if (found != directories.end()) continue;
    directories.push_back(member.directory);
    sfnt_versions.push_back(member.sfnt_version);
    std::vector<Slot> slots;
    for (const WrittenTable& t : member.tables)
      slots.push_back({t.tag, false, t.offset, t.length, t.data});
    auto gasp =
        std::find_if(slots.begin(), slots.end(), [](const Slot& s) { return s.tag == "gasp"; });
    if (gasp == slots.end()) gasp = slots.insert(slots.end(), Slot{"gasp", false, 0, 0, {}});
    *gasp = Slot{"gasp", true, 0, 8, kGasp};
    for (size_t i = 0; i + 1 < slots.size(); ++i) {
      for (size_t j = i + 1; j < slots.size(); ++j) {
        if (slots[i].tag > slots[j].tag) std::swap(slots[i], slots[j]);
      }
    }
    fonts.push_back(slots);
  }

  const uint64_t header = 12 + 4 * uint64_t{in.num_fonts} + (in.dsig_fields ? 12 : 0);
  uint64_t at = header;
  std::vector<uint64_t> directory_at;
  for (const auto& slots : fonts) {
    directory_at.push_back(at);
    at += 12 + 16 * slots.size();
  }
  std::map<std::tuple<bool, uint32_t, uint32_t>, uint64_t> placed;
  std::vector<std::pair<uint64_t, Bytes>> bodies;
  std::vector<std::vector<uint64_t>> slot_at(fonts.size());
  for (size_t k = 0; k < fonts.size(); ++k) {
    for (const Slot& slot : fonts[k]) {
      const auto key = slot.installed ? std::make_tuple(true, 0u, 0u)
                                      : std::make_tuple(false, slot.offset, slot.length);
      if (placed.count(key) == 0) {
        placed[key] = at;
        bodies.emplace_back(at, slot.data);
        at += Padded(slot.length);
      }
      slot_at[k].push_back(placed[key]);
    }
  }
  const bool dsig_block = in.dsig_fields && in.dsig_tag == kDsigTag;
  const uint64_t dsig_at = at;
  if (dsig_block) at += Padded(in.dsig_length);

  Bytes out(at, 0);
  std::copy(input.begin(), input.begin() + 12, out.begin());
  for (uint32_t i = 0; i < in.num_fonts; ++i) {
    Put32(out, 12 + 4 * size_t{i}, static_cast<uint32_t>(directory_at[member_font[i]]));
  }
  if (in.dsig_fields) {
    const size_t fields = 12 + 4 * size_t{in.num_fonts};
    Put32(out, fields, in.dsig_tag);
    Put32(out, fields + 4, in.dsig_length);
    Put32(out, fields + 8, dsig_block ? static_cast<uint32_t>(dsig_at) : in.dsig_offset);
  }
  for (size_t k = 0; k < fonts.size(); ++k) {
    const size_t base = directory_at[k];
    Put32(out, base, sfnt_versions[k]);
    PutSearchFields(out, base + 4, static_cast<uint32_t>(fonts[k].size()));
    for (size_t i = 0; i < fonts[k].size(); ++i) {
      const Slot& slot = fonts[k][i];
      const size_t entry = base + 12 + 16 * i;
      std::copy(slot.tag.begin(), slot.tag.end(), out.begin() + static_cast<long>(entry));
      Put32(out, entry + 4, WordSum(slot.data));
      Put32(out, entry + 8, static_cast<uint32_t>(slot_at[k][i]));
      Put32(out, entry + 12, slot.length);
    }
  }
  for (const auto& body : bodies) {
    std::copy(body.second.begin(), body.second.end(), out.begin() + static_cast<long>(body.first));
  }
  if (dsig_block) {
    std::copy(input.begin() + in.dsig_offset, input.begin() + in.dsig_offset + in.dsig_length,
              out.begin() + static_cast<long>(dsig_at));
  }
  return out;
}

// Reads the new file back: every member's tables, by tag and bytes, are the
// input's with the first gasp table holding the installed body (or added),
// in tag order, each checkSum the word sum of its body, each body 4-aligned
// and padded with zeros. Returns the first fault, or "".
std::string ReadBackFault(const Bytes& input, const Bytes& output) {
  const WrittenCollection in = ParseCollection(input);
  const WrittenCollection out = ParseCollection(output);
  if (out.num_fonts != in.num_fonts) return "numFonts changed";
  for (uint32_t i = 0; i < in.num_fonts; ++i) {
    const std::string which = "member " + std::to_string(i) + ": ";
    const WrittenMember& before = in.members[i];
    const WrittenMember& after = out.members[i];
    if (after.sfnt_version != before.sfnt_version) return which + "sfntVersion changed";
    using Table = std::pair<std::string, Bytes>;
    std::vector<Table> expected, written;
    bool installed = false;
    for (const WrittenTable& t : before.tables) {
      if (t.tag == "gasp" && !installed) {
        installed = true;
        continue;
      }
      expected.emplace_back(t.tag, t.data);
    }
    expected.emplace_back("gasp", kGasp);
    for (size_t k = 0; k < after.tables.size(); ++k) {
      const WrittenTable& t = after.tables[k];
      if (k > 0 && after.tables[k - 1].tag > t.tag) return which + "tags out of order";
      if (t.offset % 4 != 0) return which + t.tag + " is not 4-aligned";
      if (t.data.size() != t.length) return which + t.tag + " runs past the end";
      if (t.checkSum != WordSum(t.data)) return which + t.tag + " has a wrong checkSum";
      for (uint64_t b = t.offset + uint64_t{t.length}; b < t.offset + Padded(t.length); ++b) {
        if (output.at(b) != 0) return which + t.tag + " is padded with non-zero bytes";
      }
      written.emplace_back(t.tag, t.data);
    }
    if (after.num_tables != after.tables.size()) return which + "numTables";
    std::sort(expected.begin(), expected.end());
    std::sort(written.begin(), written.end());
    if (written != expected) return which + "the tables are not the input's with gasp installed";
  }
  return "";
}

// Runs the collection path on `input` and checks the new file against
// ExpectedRewrite and ReadBackFault.
CollectionOutcome ExpectRewrite(const Bytes& input) {
  const CollectionOutcome out = RewriteCollection(input);
  EXPECT_EQ(out.failed_step, "") << "code " << out.failure;
  EXPECT_EQ(out.laid_out_size, out.written.size());
  EXPECT_TRUE(out.written == ExpectedRewrite(input)) << "the new file differs from the worked one";
  if (!out.written.empty()) {
    EXPECT_EQ(ReadBackFault(input, out.written), "");
  }
  return out;
}

// ---------------------------------------------------------------------------
// Sharing

// Two members that share cmap and glyf; each has its own head, the second a
// name table and sfntVersion 'OTTO'. Neither has gasp. Worked by hand:
// header 20 bytes, directories of 4 and 5 entries at 20 and 96, then the
// bodies in order of first appearance from 188 on.
TEST(CollectionSharing, TwoMembersShareTablesAndTheInstalledGasp) {
  TestCollection plan;
  plan.bodies = {Counting(6), Counting(20, 0x30), Head(0x50), Head(0x90), Counting(10, 0xC0)};
  plan.directories = {{0x00010000, {{"head", 2}, {"glyf", 1}, {"cmap", 0}}},
                      {0x4F54544F, {{"cmap", 0}, {"head", 3}, {"glyf", 1}, {"name", 4}}}};
  plan.filler = 0xEE;
  const Bytes input = MakeCollection(plan);
  const CollectionOutcome out = ExpectRewrite(input);
  ASSERT_EQ(out.written.size(), 348u);
  EXPECT_EQ(out.font_count, 2u);

  const WrittenCollection parsed = ParseCollection(out.written);
  ASSERT_EQ(parsed.members.size(), 2u);
  EXPECT_EQ(parsed.members[0].directory, 20u);
  EXPECT_EQ(parsed.members[1].directory, 96u);
  EXPECT_EQ(parsed.members[1].sfnt_version, 0x4F54544Fu);
  const struct {
    size_t member;
    const char* tag;
    uint32_t offset, length;
  } rows[] = {
      {0, "cmap", 188, 6},  {0, "gasp", 196, 8},  {0, "glyf", 204, 20},
      {0, "head", 224, 54}, {1, "cmap", 188, 6},  {1, "gasp", 196, 8},
      {1, "glyf", 204, 20}, {1, "head", 280, 54}, {1, "name", 336, 10},
  };
  size_t next[2] = {0, 0};
  for (const auto& row : rows) {
    const WrittenTable& t = parsed.members[row.member].tables.at(next[row.member]++);
    EXPECT_EQ(t.tag, row.tag);
    EXPECT_EQ(t.offset, row.offset) << row.member << " " << row.tag;
    EXPECT_EQ(t.length, row.length) << row.member << " " << row.tag;
  }
  // head is summed with its checkSumAdjustment as read.
  EXPECT_EQ(parsed.members[0].tables[3].checkSum, WordSum(Head(0x50)));
  for (size_t b = 12; b < out.written.size(); ++b) {
    ASSERT_NE(out.written[b], 0xEE) << "filler from the source at " << b;
  }

  // The new file is already what the tool makes of it.
  EXPECT_TRUE(RewriteCollection(out.written).written == out.written);
}

// Sharing is by (offset, length) in the source: entries of one member that
// point at the same bytes share one copy (a single font copies per entry),
// entries with the same offset but another length, and equal bytes at
// another offset, are bodies of their own.
TEST(CollectionSharing, SharingFollowsOffsetAndLengthNotContent) {
  TestCollection plan;
  plan.bodies = {Counting(20, 0x30), Counting(20, 0x30)};  // equal bytes, two places
  plan.directories = {{0x00010000, {{"aaaa", 0}, {"bbbb", 0}, {"cccc", 0}, {"dddd", 1}}},
                      {0x00010000, {{"eeee", 0}}}};
  Bytes input = MakeCollection(plan);
  // cccc: the offset of aaaa's body with 12 bytes instead of 20.
  const size_t cccc = 12 + 8 + 12 + 16 * 2;
  Put32(input, cccc + 12, 12);
  const CollectionOutcome out = ExpectRewrite(input);
  const WrittenCollection parsed = ParseCollection(out.written);
  const auto& m0 = parsed.members.at(0).tables;
  const auto& m1 = parsed.members.at(1).tables;
  ASSERT_EQ(TagsOf(parsed.members[0]),
            (std::vector<std::string>{"aaaa", "bbbb", "cccc", "dddd", "gasp"}));
  EXPECT_EQ(m0[0].offset, m0[1].offset) << "same offset and length: one copy";
  EXPECT_NE(m0[0].offset, m0[2].offset) << "same offset, another length: a copy of its own";
  EXPECT_EQ(m0[2].data, Counting(12, 0x30));
  EXPECT_NE(m0[0].offset, m0[3].offset) << "equal bytes at another offset: a copy of their own";
  EXPECT_EQ(m1[0].offset, m0[0].offset) << "shared across members";
  // Header 20, directories 92 and 44, bodies 20 + 12 + 20 + 8.
  EXPECT_EQ(out.written.size(), 20u + 92 + 44 + 20 + 12 + 20 + 8);
}

// Empty tables are bodies too, told apart by their offset in the source even
// where it lies past the end (nothing of them is read): each goes where the
// next body would when it first appears, and only entries with its very
// offset share its place. Worked by hand: header 20, directories of 3
// entries at 20 and 80, bodies from 140: aaaa (empty), cmap 8, gasp 8, then
// bbbb (empty, another offset) at 156, where zzzz (empty, aaaa's offset)
// does not go.
TEST(CollectionSharing, EmptyTablesPastTheEndKeepTheirOwnOffsets) {
  TestCollection plan;
  plan.bodies = {Counting(6), {}};
  plan.directories = {{0x00010000, {{"aaaa", 1}, {"cmap", 0}}},
                      {0x00010000, {{"bbbb", 1}, {"zzzz", 1}}}};
  Bytes input = MakeCollection(plan);
  const size_t first = Get32(input, 12), second = Get32(input, 16);
  Put32(input, first + 12 + 8, 0xFFFFFF00);        // aaaa
  Put32(input, second + 12 + 8, 0xFFFFFFF0);       // bbbb
  Put32(input, second + 12 + 16 + 8, 0xFFFFFF00);  // zzzz, aaaa's offset
  const CollectionOutcome out = ExpectRewrite(input);
  const WrittenCollection parsed = ParseCollection(out.written);
  ASSERT_EQ(TagsOf(parsed.members.at(0)), (std::vector<std::string>{"aaaa", "cmap", "gasp"}));
  ASSERT_EQ(TagsOf(parsed.members.at(1)), (std::vector<std::string>{"bbbb", "gasp", "zzzz"}));
  EXPECT_EQ(parsed.members[0].tables[0].offset, 140u);
  EXPECT_EQ(parsed.members[0].tables[1].offset, 140u);
  EXPECT_EQ(parsed.members[0].tables[2].offset, 148u);
  EXPECT_EQ(parsed.members[1].tables[0].offset, 156u);
  EXPECT_EQ(parsed.members[1].tables[2].offset, 140u);
  EXPECT_EQ(out.written.size(), 156u);
}

// Members whose tableDirectoryOffsets are equal share one directory, written
// once where the member that names it first puts it; the order of the
// directories in the source does not matter.
TEST(CollectionSharing, MembersNamingOneDirectoryShareIt) {
  TestCollection base;
  base.bodies = {Counting(6), Counting(12, 0x40)};
  base.directories = {{0x00010000, {{"cmap", 0}}}, {0x00010000, {{"glyf", 1}, {"cmap", 0}}}};
  const struct {
    const char* what;
    std::vector<size_t> members;
    uint32_t distinct;
    std::vector<uint32_t> offsets;  // worked by hand
  } cases[] = {
      {"two members, one directory", {0, 0}, 1, {20, 20}},
      {"the later directory named first", {1, 0, 1}, 2, {24, 84, 24}},
      {"one member", {1}, 1, {16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestCollection plan = base;
    plan.members = c.members;
    const CollectionOutcome out = ExpectRewrite(MakeCollection(plan));
    EXPECT_EQ(out.font_count, c.distinct);
    const WrittenCollection parsed = ParseCollection(out.written);
    ASSERT_EQ(parsed.members.size(), c.offsets.size());
    for (size_t i = 0; i < c.offsets.size(); ++i)
      EXPECT_EQ(parsed.members[i].directory, c.offsets[i]);
  }
}

// ---------------------------------------------------------------------------
// The gasp table in each member

// One member has a 16-byte gasp table, the other none: both end up pointing
// at the one installed body, and the old body is not written.
TEST(CollectionGasp, OneMemberWithGaspOneWithout) {
  TestCollection plan;
  const Bytes old_gasp = {0, 1, 0, 3, 0, 8, 0, 2, 0, 16, 0, 7, 0xFF, 0xFF, 0, 15};
  plan.bodies = {old_gasp, Counting(6), Counting(32, 0x60)};
  plan.directories = {{0x00010000, {{"gasp", 0}, {"cmap", 1}}},
                      {0x00010000, {{"cmap", 1}, {"post", 2}}}};
  const CollectionOutcome out = ExpectRewrite(MakeCollection(plan));
  // Header 20, directories at 20 (2 entries) and 64 (3 entries), cmap at
  // 124, gasp at 132, post at 140; 172 bytes.
  ASSERT_EQ(out.written.size(), 172u);
  const WrittenCollection parsed = ParseCollection(out.written);
  ASSERT_EQ(TagsOf(parsed.members[0]), (std::vector<std::string>{"cmap", "gasp"}));
  ASSERT_EQ(TagsOf(parsed.members[1]), (std::vector<std::string>{"cmap", "gasp", "post"}));
  EXPECT_EQ(parsed.members[0].tables[1].offset, 132u);
  EXPECT_EQ(parsed.members[1].tables[1].offset, 132u);
  EXPECT_EQ(parsed.members[1].tables[2].offset, 140u);
  EXPECT_EQ(parsed.members[0].num_tables, 2u) << "the member with gasp keeps its count";
  EXPECT_EQ(parsed.members[1].num_tables, 3u);
}

// A member with two gasp tables: the first gets the installed body, the
// second is kept, and the exchange sort leaves it before the installed one.
// The kept body is also the first gasp of the second member, which gets the
// installed body there; the first gasp's old body goes.
TEST(CollectionGasp, MemberWithTwoGaspTables) {
  TestCollection plan;
  const Bytes first = Counting(12, 0xA0);
  const Bytes second = {0, 0, 0, 1, 0, 9, 0, 1};
  plan.bodies = {first, second, Counting(6)};
  plan.directories = {{0x00010000, {{"gasp", 0}, {"gasp", 1}, {"cmap", 2}}},
                      {0x00010000, {{"gasp", 1}, {"cmap", 2}}}};
  const CollectionOutcome out = ExpectRewrite(MakeCollection(plan));
  const WrittenCollection parsed = ParseCollection(out.written);
  ASSERT_EQ(TagsOf(parsed.members[0]), (std::vector<std::string>{"cmap", "gasp", "gasp"}));
  EXPECT_EQ(parsed.members[0].tables[1].data, second);
  EXPECT_EQ(parsed.members[0].tables[2].data, kGasp);
  ASSERT_EQ(TagsOf(parsed.members[1]), (std::vector<std::string>{"cmap", "gasp"}));
  EXPECT_EQ(parsed.members[1].tables[1].data, kGasp);
  EXPECT_EQ(parsed.members[1].tables[1].offset, parsed.members[0].tables[2].offset);
  // Header 20, directories 60 and 44, then cmap 8, kept gasp 8, installed 8.
  EXPECT_EQ(out.written.size(), 20u + 60 + 44 + 8 + 8 + 8);
}

// Two members whose gasp entries share one old body: it is dropped, unless
// a table of another tag points at it too, which keeps it (once).
TEST(CollectionGasp, OldGaspBodySharedByTwoMembers) {
  const Bytes old_gasp = Counting(16, 0xD0);
  const struct {
    const char* what;
    std::vector<std::pair<std::string, size_t>> second;
    size_t size;  // worked by hand
    bool old_body_written;
  } cases[] = {
      // Header 20, directories 44 and 44, cmap 8, gasp 8, head 56.
      {"only gasp entries point at it", {{"gasp", 1}, {"head", 2}}, 180, false},
      // The second directory 60; GASP keeps the 16 old bytes.
      {"GASP points at it too", {{"gasp", 1}, {"GASP", 1}, {"head", 2}}, 212, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestCollection plan;
    plan.bodies = {Counting(6), old_gasp, Head(0x10)};
    plan.directories = {{0x00010000, {{"cmap", 0}, {"gasp", 1}}}, {0x00010000, c.second}};
    const CollectionOutcome out = ExpectRewrite(MakeCollection(plan));
    EXPECT_EQ(out.written.size(), c.size);
    const bool found = std::search(out.written.begin(), out.written.end(), old_gasp.begin(),
                                   old_gasp.end()) != out.written.end();
    EXPECT_EQ(found, c.old_body_written);
  }
}

// An empty member (numTables 0) gets a directory of the gasp table alone;
// numFonts 0 leaves the header alone.
TEST(CollectionGasp, EmptyMemberAndNoMembers) {
  TestCollection plan;
  plan.bodies = {Counting(6)};
  plan.directories = {{0x00010000, {}}, {0x00010000, {{"cmap", 0}}}};
  const CollectionOutcome out = ExpectRewrite(MakeCollection(plan));
  const WrittenCollection parsed = ParseCollection(out.written);
  EXPECT_EQ(parsed.members[0].directory, 20u);
  ASSERT_EQ(TagsOf(parsed.members[0]), (std::vector<std::string>{"gasp"}));
  EXPECT_EQ(parsed.members[0].search_range, 16u);
  EXPECT_EQ(parsed.members[0].entry_selector, 0u);
  EXPECT_EQ(parsed.members[0].range_shift, 0u);
  EXPECT_EQ(parsed.members[1].directory, 48u);
  // Header 20, directories 28 and 44, gasp 8 (shared), cmap 8.
  EXPECT_EQ(out.written.size(), 108u);
  EXPECT_EQ(parsed.members[0].tables[0].offset, 92u);
  EXPECT_EQ(parsed.members[1].tables[1].offset, 92u);

  for (const uint16_t major : {uint16_t{1}, uint16_t{2}}) {
    SCOPED_TRACE(major);
    TestCollection none;
    none.major_version = major;
    const Bytes input = MakeCollection(none);
    const CollectionOutcome empty = ExpectRewrite(input);
    EXPECT_TRUE(empty.written == input) << "a header without members is written as read";
  }
}

// ---------------------------------------------------------------------------
// The version 2 header

// With ulDsigTag 'DSIG' the block (here between the directories and the
// bodies in the source) is copied byte for byte after the bodies, padded to
// 4, and ulDsigOffset points at it; without, the three fields stay as read
// and nothing follows the bodies.
TEST(CollectionHeader, Version2WithAndWithoutDsigBlock) {
  const Bytes block = Counting(13, 0x70);
  const struct {
    const char* what;
    uint16_t major;
    uint32_t tag, length, offset;
    Bytes block;
    size_t size;              // worked by hand
    uint32_t written_offset;  // ulDsigOffset in the new file
  } cases[] = {
      // Header 28, directory 44, cmap 8, gasp 8, the block 13 + 3.
      {"a 13-byte block", 2, kDsigTag, 0, 0, block, 104, 88},
      {"an empty block", 2, kDsigTag, 0, 0, {}, 88, 88},
      {"no block: fields as read", 2, 0, 0x12345678, 0x9ABCDEF0, {}, 88, 0x9ABCDEF0},
      {"another tag: fields as read", 2, 0x64736967, 0x10, 0x20, {}, 88, 0x20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestCollection plan;
    plan.major_version = c.major;
    plan.minor_version = 7;
    plan.bodies = {Counting(6)};
    plan.directories = {{0x00010000, {{"cmap", 0}}}};
    plan.dsig_tag = c.tag;
    plan.dsig_length = c.length;
    plan.dsig_offset = c.offset;
    plan.dsig_block = c.block;
    plan.filler = 0xEE;
    const CollectionOutcome out = ExpectRewrite(MakeCollection(plan));
    ASSERT_EQ(out.written.size(), c.size);
    const WrittenCollection parsed = ParseCollection(out.written);
    EXPECT_EQ(parsed.major_version, 2u);
    EXPECT_EQ(parsed.minor_version, 7u);
    EXPECT_EQ(parsed.dsig_tag, c.tag);
    EXPECT_EQ(parsed.dsig_offset, c.written_offset);
    if (c.tag == kDsigTag) {
      EXPECT_EQ(parsed.dsig_length, c.block.size());
      const Bytes kept(out.written.begin() + parsed.dsig_offset,
                       out.written.begin() + parsed.dsig_offset + parsed.dsig_length);
      EXPECT_EQ(kept, c.block);
      EXPECT_EQ(out.written.size(), parsed.dsig_offset + Padded(c.block.size()));
    } else {
      EXPECT_EQ(parsed.dsig_length, c.length);
    }
    EXPECT_EQ(parsed.members[0].directory, 28u);
  }
}

// ---------------------------------------------------------------------------
// Files that end early, and files that lie

// A version 2 collection of two members and a DSIG block, as the damaged
// files below start from.
Bytes SoundCollection() {
  TestCollection plan;
  plan.major_version = 2;
  plan.bodies = {Counting(6), Counting(20, 0x30), Head(0x50)};
  plan.directories = {{0x00010000, {{"head", 2}, {"cmap", 0}}},
                      {0x00010000, {{"glyf", 1}, {"cmap", 0}}}};
  plan.dsig_tag = kDsigTag;
  plan.dsig_block = Counting(9, 0x90);
  return MakeCollection(plan);
}

// Where things lie in SoundCollection's bytes.
constexpr size_t kFirstDirectory = 12 + 8 + 12;
constexpr size_t kSecondDirectory = kFirstDirectory + 12 + 32;
constexpr size_t kDsigFields = 12 + 8;

TEST(CollectionHostile, FilesThatEndEarlyFailWithCode100) {
  const Bytes sound = SoundCollection();
  auto damaged = [&sound](size_t at, uint32_t value, bool wide) {
    Bytes bytes = sound;
    if (wide) {
      Put32(bytes, at, value);
    } else {
      Put16(bytes, at, value);
    }
    return bytes;
  };
  auto cut = [&sound](size_t size) {
    return Bytes(sound.begin(), sound.begin() + static_cast<long>(size));
  };
  const size_t glyf_entry = kSecondDirectory + 12;
  const struct {
    const char* what;
    Bytes input;
  } cases[] = {
      {"an empty file", {}},
      {"inside the header", cut(11)},
      {"inside the offsets", cut(12 + 5)},
      {"inside the DSIG fields", cut(kDsigFields + 11)},
      {"numFonts claims 1000 offsets", damaged(8, 1000, true)},
      {"a directory offset at the end of the file",
       damaged(12 + 4, static_cast<uint32_t>(sound.size()), true)},
      {"a directory offset of 2^32 - 1", damaged(12, 0xFFFFFFFF, true)},
      {"a member's offset table cut short",
       damaged(12 + 4, static_cast<uint32_t>(sound.size() - 8), true)},
      {"a member's directory claims 1000 entries", damaged(kSecondDirectory + 4, 1000, false)},
      {"a body one byte longer than the file holds",
       damaged(glyf_entry + 12,
               static_cast<uint32_t>(sound.size() - Get32(sound, glyf_entry + 8) + 1), true)},
      {"a body at offset 2^31", damaged(glyf_entry + 8, 0x80000000, true)},
      {"a DSIG block past the end",
       damaged(kDsigFields + 8, static_cast<uint32_t>(sound.size() - 4), true)},
      {"a DSIG block of 2^32 - 1 bytes", damaged(kDsigFields + 4, 0xFFFFFFFF, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CollectionOutcome out = RewriteCollection(c.input);
    EXPECT_EQ(out.failed_step, "ReadCollection");
    EXPECT_EQ(out.failure, kCodeShortRead);
    EXPECT_FALSE(out.out_of_memory);
    EXPECT_FALSE(out.target_created);
  }
}

// Every prefix of a sound collection: code 100 while a byte that the header,
// a directory, a body or the DSIG block claims is missing, the whole new
// file once none is (the last body's padding is not claimed).
TEST(CollectionHostile, EveryPrefixFailsExactlyWhileClaimedBytesAreMissing) {
  const Bytes sound = SoundCollection();
  const WrittenCollection parsed = ParseCollection(sound);
  uint64_t claimed = 12 + 4 * uint64_t{parsed.num_fonts} + 12;
  claimed = std::max<uint64_t>(claimed, uint64_t{parsed.dsig_offset} + parsed.dsig_length);
  for (const WrittenMember& member : parsed.members) {
    claimed = std::max<uint64_t>(claimed, member.directory + 12 + 16 * uint64_t{member.num_tables});
    for (const WrittenTable& t : member.tables) {
      claimed = std::max<uint64_t>(claimed, uint64_t{t.offset} + t.length);
    }
  }
  ASSERT_LT(claimed, sound.size()) << "the last body's padding is not claimed";
  const Bytes whole = ExpectedRewrite(sound);
  for (size_t size = 0; size < sound.size(); ++size) {
    SCOPED_TRACE(size);
    const CollectionOutcome out =
        RewriteCollection(Bytes(sound.begin(), sound.begin() + static_cast<long>(size)));
    if (size < claimed) {
      EXPECT_EQ(out.failed_step, "ReadCollection");
      EXPECT_EQ(out.failure, kCodeShortRead);
    } else {
      EXPECT_EQ(out.failed_step, "");
      EXPECT_TRUE(out.written == whole);
    }
  }
}

// A 1 KiB file that claims 2^32 - 1 fonts fails before anything is taken for
// them: in the font code, and in the whole tool, whose peak memory stays
// that of a run on a sound collection.
TEST(CollectionHostile, NumFontsOf2To32Minus1InOneKibFailsAtOnce) {
  Bytes input(1024, 0x41);
  Put32(input, 0, 0x74746366);
  Put16(input, 4, 1);
  Put16(input, 6, 0);
  Put32(input, 8, 0xFFFFFFFF);
  const auto start = std::chrono::steady_clock::now();
  const CollectionOutcome out = RewriteCollection(input);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(out.failed_step, "ReadCollection");
  EXPECT_EQ(out.failure, kCodeShortRead);
  EXPECT_FALSE(out.out_of_memory);
  EXPECT_EQ(out.font_count, 0u);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(took).count(), 5);

  ScratchDir dir;
  WriteWholeFile(dir / "sound.ttc", SoundCollection());
  const ToolRun sound = RunTool(dir / "sound.ttc", dir / "sound.out");
  ASSERT_EQ(sound.status, 0) << sound.out;
  WriteWholeFile(dir / "huge.ttc", input);
  const ToolRun huge = RunTool(dir / "huge.ttc", dir / "huge.out");
  EXPECT_EQ(huge.status, 1);
  const std::string second = "\nRead beyond end of file.\r\n";
  EXPECT_TRUE(huge.out.size() > second.size() &&
              huge.out.compare(huge.out.size() - second.size(), second.size(), second) == 0)
      << huge.out;
  EXPECT_TRUE(ReadWholeFile(dir / "huge.ttc.$00") == input);
  if (huge.max_rss_kib < 0 || sound.max_rss_kib < 0) {
    GTEST_SKIP() << "the peak memory of a finished run is not known on this platform";
  }
  EXPECT_LE(huge.max_rss_kib, sound.max_rss_kib + 4096)
      << "peak memory " << huge.max_rss_kib << " KiB against " << sound.max_rss_kib << " KiB";
}

// The second member declares 65535 tables and none is gasp: no room for
// another, -75 in EditCollection, before the new file exists.
TEST(CollectionHostile, MemberWith65535TablesWithoutGaspFails) {
  constexpr uint32_t kMost = 65535;
  TestCollection plan;
  plan.bodies = {Counting(6)};
  plan.directories = {{0x00010000, {{"cmap", 0}}}, {0x00010000, {}}};
  Bytes input = MakeCollection(plan);
  // The second directory is last in the file (no bodies follow it but
  // cmap's): grow it in place to 65535 empty tables.
  const size_t second = Get32(input, 16);
  const uint32_t cmap_offset = Get32(input, 12 + 8 + 12 + 8);
  Bytes grown(input.begin(), input.begin() + static_cast<long>(second) + 12);
  Put16(grown, second + 4, kMost);
  for (uint32_t i = 0; i < kMost; ++i) {
    Bytes entry(16, 0);
    Put32(entry, 0, 0x61000000 + i);  // none is 'gasp'
    grown.insert(grown.end(), entry.begin(), entry.end());
  }
  // cmap's body after the directory.
  const Bytes cmap(input.begin() + cmap_offset, input.begin() + cmap_offset + 6);
  Put32(grown, 12 + 8 + 12 + 8, static_cast<uint32_t>(grown.size()));
  grown.insert(grown.end(), cmap.begin(), cmap.end());

  const CollectionOutcome out = RewriteCollection(grown);
  EXPECT_EQ(out.failed_step, "EditCollection");
  EXPECT_EQ(out.failure, kCodeTooLarge);
  EXPECT_FALSE(out.target_created);
  EXPECT_EQ(out.font_count, 2u);
}

// ---------------------------------------------------------------------------
// Growth

TEST(CollectionGrowth, TheBoundIsSixteenTimesTheSourcePlusOneMib) {
  const struct {
    uint64_t new_size, source_size;
    int32_t code;
  } cases[] = {
      {16 * 1000 + (1 << 20), 1000, 0},
      {16 * 1000 + (1 << 20) + 1, 1000, kCodeTooMuchGrowth},
      {1 << 20, 0, 0},
      {(1 << 20) + 1, 0, kCodeTooMuchGrowth},
  };
  for (const auto& c : cases) {
    const gaspall::IoResult within = gaspall::WithinGrowthBound(c.new_size, c.source_size);
    EXPECT_EQ(within.Code, c.code) << c.new_size << " from " << c.source_size;
    EXPECT_EQ(gaspall::PendingIoCode, c.code);
    gaspall::PendingIoCode = 0;
  }
}

// 2 x 255 entries that all point at one 64 KiB body. As a collection the
// body is written once; the same entries in a single font are each written
// in full, 16 MiB, which the growth bound refuses.
TEST(CollectionGrowth, EntriesSharingOneBigBodyAreNotAmplified) {
  constexpr size_t kEntries = 255;
  const Bytes big = Counting(64 << 10, 7);
  TestCollection plan;
  plan.bodies = {big};
  std::vector<TestTable> single;
  for (size_t d = 0; d < 2; ++d) {
    TestDirectory directory;
    for (size_t i = 0; i < kEntries; ++i) {
      const std::string tag = {'t', static_cast<char>('a' + d), static_cast<char>('a' + i / 26),
                               static_cast<char>('a' + i % 26)};
      directory.tables.push_back({tag, 0});
      if (d == 0) single.push_back({tag, {}});
    }
    plan.directories.push_back(directory);
  }
  const Bytes input = MakeCollection(plan);
  const CollectionOutcome out = ExpectRewrite(input);
  EXPECT_EQ(out.written.size(), 20 + 2 * (12 + 16 * (kEntries + 1)) + big.size() + 8);
  EXPECT_EQ(out.written.size(), input.size() + 2 * 16 + 8)
      << "a gasp entry a member, one gasp body";

  // The single font: the same directory, every entry pointing at one body.
  Bytes font = MakeFont(single);
  const uint32_t body_at = static_cast<uint32_t>(font.size());
  font.insert(font.end(), big.begin(), big.end());
  for (size_t i = 0; i < kEntries; ++i) {
    Put32(font, 12 + 16 * i + 8, body_at);
    Put32(font, 12 + 16 * i + 12, static_cast<uint32_t>(big.size()));
  }
  const Outcome single_out = RewriteFont(font);
  EXPECT_EQ(single_out.failed_step, "EditFont");
  EXPECT_EQ(single_out.failure, kCodeTooMuchGrowth);
  EXPECT_FALSE(single_out.target_created);
}

// Entries that name distinct, overlapping stretches of one body are distinct
// bodies: each would be written, and the layout refuses the file by the
// growth bound, before the new file exists.
TEST(CollectionGrowth, DistinctOverlappingBodiesAreRefusedByTheBound) {
  constexpr size_t kEntries = 40;
  const Bytes big = Counting(60 << 10, 3);
  TestCollection plan;
  plan.bodies = {big};
  plan.directories.resize(2);
  for (size_t i = 0; i < kEntries; ++i) {
    plan.directories[i % 2].tables.push_back({{'b', 'o', 'd', static_cast<char>('A' + i)}, 0});
  }
  Bytes input = MakeCollection(plan);
  uint64_t expected = 20 + 2 * (12 + 16 * (kEntries / 2 + 1)) + 8;
  for (size_t i = 0; i < kEntries; ++i) {
    const size_t entry = Get32(input, 12 + 4 * (i % 2)) + 12 + 16 * (i / 2);
    Put32(input, entry + 12, static_cast<uint32_t>(big.size() - i));
    expected += Padded(big.size() - i);
  }
  // Written apart, the bodies exceed the bound; shared, they would not.
  ASSERT_GT(expected, gaspall::kGrowthFactor * input.size() + gaspall::kGrowthAllowance);
  const CollectionOutcome out = RewriteCollection(input);
  EXPECT_EQ(out.failed_step, "LayOutCollection");
  EXPECT_EQ(out.failure, kCodeTooMuchGrowth);
  EXPECT_FALSE(out.target_created);
}

// Directories may overlap: many members naming directories one entry apart
// in one run of entries make a new file of M x 16 x N bytes from a file of
// about 4 x M + 16 x N. Such a file is refused as soon as the directories'
// extent is known, before a slot is taken for them (their slots, sorts and
// copies would otherwise cost memory and time in that same proportion).
TEST(CollectionGrowth, OverlappingDirectoriesAreRefusedBeforeTheyAreRead) {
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
  // A 16-byte pattern read both as an offset table (numTables kTables at +4)
  // and, 12 bytes later, as an entry: tag 'gasp' at +12, offset kTables x
  // 2^16 far past the end, length 0 at +8.
  for (size_t at = start; at + 16 <= size; at += 16) {
    Put16(input, at + 4, kTables);
    Put32(input, at + 12, 0x67617370);
  }
  const CollectionOutcome out = RewriteCollection(input);
  EXPECT_EQ(out.failed_step, "ReadCollection");
  EXPECT_EQ(out.failure, kCodeTooMuchGrowth);
  EXPECT_EQ(out.slot_count, 0u) << "slots were taken for directories refused";
  EXPECT_FALSE(out.target_created);

  // Two members whose directories overlap, in a file of sound size: each is
  // read as its own directory and written whole.
  TestCollection plan;
  plan.bodies = {Counting(6)};
  plan.directories = {{0x00010000, {{"cmap", 0}, {"cmap", 0}, {"cmap", 0}}}};
  Bytes pair = MakeCollection(plan);
  Put32(pair, 8, 2);
  // The second member's offset table is the first's entries 1 and 2, read
  // from 4 bytes into entry 1: numTables is the high half of entry 1's
  // offset, 0, so it is an empty member.
  pair.insert(pair.begin() + 16, {0, 0, 0, 0});
  Put32(pair, 12, 20);
  Put32(pair, 16, 20 + 12 + 16 + 4);
  for (size_t i = 0; i < 3; ++i)
    Put32(pair, 20 + 12 + 16 * i + 8, Get32(pair, 20 + 12 + 16 * i + 8) + 4);
  ExpectRewrite(pair);
}

}  // namespace
}  // namespace gaspall_test
