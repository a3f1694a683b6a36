// Font collections: small 'ttcf' files built in code, run through the
// collection path one step at a time (LoadSource, ReadCollection,
// EditCollection, LayOutCollection, WriteCollection), and the new file
// compared byte for byte with the reference model's (rewrite_model.h), then
// read back member by member (read_back.h).
#include "font/font_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "font_test_support.h"
#include "hostile_cases.h"
#include "read_back.h"
#include "rewrite_model.h"

namespace gaspall_test {
namespace {

using gaspall::kCodeShortRead;
using gaspall::kCodeTooLarge;
using gaspall::kCodeTooMuchGrowth;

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

// Runs the collection path on `input` and checks the new file against the
// reference model and the read-back checker.
StepOutcome ExpectRewrite(const Bytes& input) {
  const StepOutcome out = RewriteFontFile(input, {}, true);
  EXPECT_EQ(out.failed_step, "") << "code " << out.failure;
  EXPECT_EQ(out.laid_out_size, out.written.size());
  const ExpectedRun expected = ExpectedCollectionRun(input);
  EXPECT_EQ(expected.ending, Ending::kWritten);
  EXPECT_TRUE(out.written == expected.file) << "the new file differs from the reference model's";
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
  const StepOutcome out = ExpectRewrite(input);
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
  EXPECT_TRUE(RewriteFontFile(out.written, {}, true).written == out.written);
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
  const StepOutcome out = ExpectRewrite(input);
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
  const StepOutcome out = ExpectRewrite(input);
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
    const StepOutcome out = ExpectRewrite(MakeCollection(plan));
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
  const StepOutcome out = ExpectRewrite(MakeCollection(plan));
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
  const StepOutcome out = ExpectRewrite(MakeCollection(plan));
  const WrittenCollection parsed = ParseCollection(out.written);
  ASSERT_EQ(TagsOf(parsed.members[0]), (std::vector<std::string>{"cmap", "gasp", "gasp"}));
  EXPECT_EQ(parsed.members[0].tables[1].data, second);
  EXPECT_EQ(parsed.members[0].tables[2].data, kInstalledGasp);
  ASSERT_EQ(TagsOf(parsed.members[1]), (std::vector<std::string>{"cmap", "gasp"}));
  EXPECT_EQ(parsed.members[1].tables[1].data, kInstalledGasp);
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
    const StepOutcome out = ExpectRewrite(MakeCollection(plan));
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
  const StepOutcome out = ExpectRewrite(MakeCollection(plan));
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
    const StepOutcome empty = ExpectRewrite(input);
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
    const StepOutcome out = ExpectRewrite(MakeCollection(plan));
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
// Files that end early, and files that lie (more in hostile_cases.h, run by
// hostile_test and driver_test)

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
  const Bytes whole = ExpectedCollectionRun(sound).file;
  for (size_t size = 0; size < sound.size(); ++size) {
    SCOPED_TRACE(size);
    const StepOutcome out =
        RewriteFontFile(Bytes(sound.begin(), sound.begin() + static_cast<long>(size)), {}, true);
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
// them: in the font code, at once, and in the whole tool, whose peak memory
// stays that of a run on a sound collection.
TEST(CollectionHostile, NumFontsOf2To32Minus1InOneKibFailsAtOnce) {
  const Bytes input = HostileCaseNamed("ttc-1kib-claims-4gib-minus-1-fonts").input;
  const auto start = std::chrono::steady_clock::now();
  const StepOutcome out = RewriteFontFile(input, {}, true);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(out.failed_step, "ReadCollection");
  EXPECT_EQ(out.failure, kCodeShortRead);
  EXPECT_FALSE(out.out_of_memory);
  EXPECT_EQ(out.font_count, 0u);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(took).count(), 5);

  ScratchDir dir;
  WriteWholeFile(dir / "sound.ttc", SoundCollection());
  WriteWholeFile(dir / "huge.ttc", input);
  const ToolRun sound = RunTool(dir / "sound.ttc", dir / "sound.out");
  ASSERT_EQ(sound.status, 0) << sound.out;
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

// The second member declares 65535 tables and none is gasp: -75 in
// EditCollection, with both members read.
TEST(CollectionHostile, MemberWith65535TablesWithoutGaspFailsWithBothMembersRead) {
  const StepOutcome out =
      RewriteFontFile(HostileCaseNamed("ttc-member-of-65535-tables-without-gasp").input, {}, true);
  EXPECT_EQ(out.failed_step, "EditCollection");
  EXPECT_EQ(out.failure, kCodeTooLarge);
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
    const gaspall::Failure within = gaspall::WithinGrowthBound(c.new_size, c.source_size);
    EXPECT_EQ(within.Code, c.code) << c.new_size << " from " << c.source_size;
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
  const StepOutcome out = ExpectRewrite(input);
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
  const StepOutcome single_out = RewriteFontFile(font);
  EXPECT_EQ(single_out.failed_step, "EditFont");
  EXPECT_EQ(single_out.failure, kCodeTooMuchGrowth);
  EXPECT_FALSE(single_out.written_out);
}

// Directories may overlap (the hostile cases hold many members that name
// directories one entry apart, refused before they are read): two members
// whose directories overlap, in a file of sound size, are each read as a
// directory of their own and written whole.
TEST(CollectionGrowth, TwoOverlappingDirectoriesAreEachWrittenWhole) {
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
