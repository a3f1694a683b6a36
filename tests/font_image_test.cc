// The font code on single fonts: derived values against worked values, the
// edits, and the reader and the layout on whole files, sound and damaged.
#include "font/font_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "font_test_support.h"
#include "io/platform.h"
#include "rewrite_model.h"

namespace gaspall_test {
namespace {

using gaspall::ComputeSearchFields;
using gaspall::PaddedLength;
using gaspall::TableChecksum;

std::vector<std::string> TagsOf(const std::vector<WrittenTable>& tables) {
  std::vector<std::string> tags;
  for (const WrittenTable& table : tables) tags.push_back(table.tag);
  return tags;
}

// The layout alone: the file it makes of a single font of tables of
// `lengths`, each body `filled`'s first bytes.
Bytes LayOutTables(const std::vector<uint32_t>& lengths, const Bytes& filled) {
  const TestSource source({});
  gaspall::FontFile file;
  gaspall::StartSingleFont(file, source.Source());
  gaspall::FontImage& image = file.Font(0);
  for (const uint32_t length : lengths) {
    int32_t slot = 0;
    EXPECT_FALSE(gaspall::AddSlot(image, slot).Failed());
    image.Tables[slot].Entry.length.Set(length);
    image.Tables[slot].Body = filled.data();
  }
  EXPECT_FALSE(gaspall::LayOutFontFile(file).Failed());
  return PiecesOf(file);
}

// --- Derived values ---------------------------------------------------------

TEST(DerivedValues, PaddedLengthRoundsUpToFour) {
  const struct {
    uint32_t length;
    uint64_t padded;
  } cases[] = {{0, 0}, {1, 4}, {3, 4}, {4, 4}, {5, 8}, {54, 56}, {100, 100},
               {0xFFFFFFFC, 0xFFFFFFFC}, {0xFFFFFFFD, 0x100000000}, {0xFFFFFFFF, 0x100000000}};
  for (const auto& c : cases) EXPECT_EQ(PaddedLength(c.length), c.padded) << c.length;
}

TEST(DerivedValues, TableChecksumSumsPaddedWordsModulo2To32) {
  const struct {
    const char* what;
    Bytes body;  // the table's bytes and whatever follows them in memory
    uint32_t length;
    uint32_t checksum;
  } cases[] = {
      {"the installed gasp body", kInstalledGasp, 8, 0xFFFF0004},
      {"length 5 takes the zero padding into its second word", {1, 2, 3, 4, 5, 0, 0, 0}, 5, 0x06020304},
      {"bytes after the length are padding, read as zero", {1, 2, 3, 4, 5, 0xAA, 0xBB, 0xCC}, 5,
       0x06020304},
      {"length 7 ends in three bytes", {1, 2, 3, 4, 5, 6, 7, 0xEE}, 7, 0x06080A04},
      {"length 0 sums nothing", {}, 0, 0},
      {"carries out of 32 bits are dropped", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 2}, 8, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TableChecksum(c.body.data(), c.length), c.checksum) << c.what;
  }
}

TEST(DerivedValues, TableChecksumOfLongBodiesMatchesAPlainWordSum) {
  // The sum is taken in vector-friendly halves; a plain word-by-word sum
  // over bodies of every length class, with high bytes that carry, must agree.
  uint32_t state = 12345;
  Bytes body(70001);
  for (uint8_t& byte : body) {
    state = state * 1103515245 + 12345;
    byte = static_cast<uint8_t>(state >> 23 | 0x80);
  }
  for (uint32_t length : {1u, 3u, 4u, 63u, 64u, 65u, 1027u, 70000u, 70001u}) {
    const Bytes own(body.begin(), body.begin() + length);
    EXPECT_EQ(TableChecksum(body.data(), length), WordSum(own)) << length;
  }
}

// Each form of the block sums the processor can run, against a plain sum of
// each lane: bytes of 0xFF everywhere (the most a half-lane must hold) and
// bytes that differ in every lane.
TEST(DerivedValues, BlockLanesSumEachPositionModuloFour) {
  using gaspall::ByteLanes;
  std::vector<std::pair<std::string, gaspall::BlockLanesForm>> forms = {
      {"the widest", gaspall::WidestBlockLanes(gaspall::VectorBytes())}};
  for (uint32_t bytes = 16; bytes <= gaspall::VectorBytes(); bytes *= 2) {
    if (gaspall::AddBlockLanesIn(bytes) != nullptr) {
      forms.emplace_back(std::to_string(bytes) + "-byte vectors", gaspall::AddBlockLanesIn(bytes));
    }
  }
  ASSERT_NE(gaspall::AddBlockLanesIn(16), nullptr);
  Bytes all_ones(gaspall::kSumBlock, 0xFF);
  Bytes varied(gaspall::kSumBlock);
  for (size_t k = 0; k < varied.size(); ++k) varied[k] = static_cast<uint8_t>(k * 37 + k / 7);
  for (const Bytes* block : {&all_ones, &varied}) {
    ByteLanes plain{{5, 6, 7, 8}};  // the forms add to what the lanes hold
    for (size_t k = 0; k < block->size(); ++k) plain.Lane[k % 4] += (*block)[k];
    for (const auto& [name, form] : forms) {
      ByteLanes lanes{{5, 6, 7, 8}};
      form(block->data(), lanes);
      for (int j = 0; j < 4; ++j) {
        EXPECT_EQ(lanes.Lane[j], plain.Lane[j]) << name << ", lane " << j;
      }
    }
  }
}

// The source's checksums come from block sums taken as it is read: every
// kind of body, against a plain word sum of its bytes. The file ends inside
// a block and is summed in pieces as the run reads it: whole, in the run's
// pieces of 1 MiB, and in pieces that end inside blocks.
TEST(DerivedValues, SourceChecksumFromBlockSumsMatchesAPlainWordSum) {
  using gaspall::kSumBlock;
  // Past one read piece (1 MiB), ending mid-block.
  const uint64_t size = 300 * uint64_t{kSumBlock} + 1234;
  uint32_t state = 777;
  Bytes bytes(size);
  for (uint8_t& byte : bytes) {
    state = state * 1103515245 + 12345;
    byte = static_cast<uint8_t>(state >> 23 | 0x80);  // high bytes: every sum carries
  }
  const struct {
    uint64_t position;
    uint32_t length;
    const char* what;
  } cases[] = {
      {0, static_cast<uint32_t>(size), "the whole file, ending mid-block"},
      {0, 3 * kSumBlock, "whole blocks from 0"},
      {4, 3 * kSumBlock, "starts after a block's first word"},
      {kSumBlock - 4, 2 * kSumBlock + 8, "one word before a block, two after the last"},
      {5 * kSumBlock, kSumBlock, "exactly one block"},
      {5 * kSumBlock + 8, kSumBlock - 8, "inside one block"},
      {2 * kSumBlock + 100, 60 * kSumBlock + 3, "length not a multiple of 4"},
      {250 * kSumBlock + 6, 20 * kSumBlock + 1, "across two read pieces"},
      {2 * kSumBlock + 1, 10 * kSumBlock, "starts 1 past a word"},
      {2 * kSumBlock + 2, 10 * kSumBlock + 1, "starts 2 past a word"},
      {2 * kSumBlock + 3, 10 * kSumBlock + 2, "starts 3 past a word"},
      {size - 3 * kSumBlock - 7, 3 * kSumBlock + 7, "ends at the end of the file"},
      {9 * kSumBlock, 0, "empty"},
  };
  for (const uint64_t piece : {size, uint64_t{256} * kSumBlock, uint64_t{3 * kSumBlock + 1000}}) {
    std::vector<gaspall::ByteLanes> lanes(gaspall::LanesRoom(size));
    lanes[0] = gaspall::ByteLanes{};
    for (uint64_t at = 0; at < size; at += piece) {
      const uint64_t end = std::min(size, at + piece);
      gaspall::SumBlocks(bytes.data(), end, at / kSumBlock, lanes.data(),
                         gaspall::WidestBlockLanes(gaspall::VectorBytes()));
    }
    gaspall::FontSource source;
    source.Bytes = bytes.data();
    source.Size = size;
    source.LanesBefore = lanes.data();
    for (const auto& c : cases) {
      const Bytes body(bytes.begin() + static_cast<std::ptrdiff_t>(c.position),
                       bytes.begin() + static_cast<std::ptrdiff_t>(c.position + c.length));
      EXPECT_EQ(gaspall::SourceChecksum(source, c.position, c.length), WordSum(body))
          << c.what << ", pieces of " << piece << " bytes";
    }
  }
}

// Bytes 4 to 11 of the written file: numTables and the three search fields.
TEST(DerivedValues, SearchFieldsFromTheTableCount) {
  const struct {
    int32_t count;
    Bytes bytes;
  } cases[] = {
      {0, {0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0xFF, 0xF0}},
      {1, {0x00, 0x01, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00}},
      {5, {0x00, 0x05, 0x00, 0x40, 0x00, 0x02, 0x00, 0x10}},
      {11, {0x00, 0x0B, 0x00, 0x80, 0x00, 0x03, 0x00, 0x30}},
      {16, {0x00, 0x10, 0x01, 0x00, 0x00, 0x04, 0x00, 0x00}},
      {17, {0x00, 0x11, 0x01, 0x00, 0x00, 0x04, 0x00, 0x10}},
      {257, {0x01, 0x01, 0x10, 0x00, 0x00, 0x08, 0x00, 0x10}},
  };
  for (const auto& c : cases) {
    // count zero-length tables; the layout alone, so even 0 tables can be written.
    const Bytes written = LayOutTables(std::vector<uint32_t>(static_cast<size_t>(c.count), 0), {});
    ASSERT_EQ(written.size(), 12u + 16u * static_cast<size_t>(c.count));
    EXPECT_EQ(Bytes(written.begin() + 4, written.begin() + 12), c.bytes) << c.count << " tables";
    const auto fields = ComputeSearchFields(c.count);
    EXPECT_EQ(fields.searchRange, Get16(c.bytes, 2));
    EXPECT_EQ(fields.entrySelector, Get16(c.bytes, 4));
    EXPECT_EQ(fields.rangeShift, Get16(c.bytes, 6));
    // The tests' own derivation, which the reference model and the read-back
    // checker use, against the same worked values.
    const SearchFieldValues derived = ExpectedSearchFields(static_cast<uint32_t>(c.count));
    EXPECT_EQ(derived.search_range, Get16(c.bytes, 2)) << c.count << " tables";
    EXPECT_EQ(derived.entry_selector, Get16(c.bytes, 4)) << c.count << " tables";
    EXPECT_EQ(derived.range_shift, Get16(c.bytes, 6)) << c.count << " tables";
  }
}

TEST(DerivedValues, TagOrderIsUnsignedBytesInFileOrder) {
  // Listed in ascending order: upper case before lower case, 0x80 and above
  // after every ASCII byte, a zero byte is an ordinary low byte.
  const std::vector<std::string> ascending = {
      "GASP", "Gasp", "OS/2", "cmap", std::string("gas\0", 4), "gas ", "gasp", "glyf", "head",
      "\x80" "abc", "\xff\xff\xff\xff"};
  for (size_t i = 0; i < ascending.size(); ++i) {
    for (size_t j = 0; j < ascending.size(); ++j) {
      uint8_t a[4], b[4];
      std::memcpy(a, ascending[i].data(), 4);
      std::memcpy(b, ascending[j].data(), 4);
      const int expected = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(gaspall::CompareTags(a, b), expected) << i << " vs " << j;
    }
  }
}

// --- The edits, through a whole rewrite -------------------------------------

TEST(Edits, FontWithoutGaspGainsOneInTagOrder) {
  const Bytes input = MakeFont({{"head", Counting(54)}, {"cmap", Counting(6)}, {"post", Counting(32)}});
  const StepOutcome out = RewriteFontFile(input);
  ASSERT_EQ(out.failure, 0);
  const auto tables = ParseTables(out.written);
  EXPECT_EQ(TagsOf(tables), (std::vector<std::string>{"cmap", "gasp", "head", "post"}));
  EXPECT_EQ(tables[1].length, 8u);
  EXPECT_EQ(tables[1].data, kInstalledGasp);
  EXPECT_EQ(tables[1].checkSum, 0xFFFF0004u);
  EXPECT_EQ(tables[0].data, Counting(6));
  EXPECT_EQ(tables[2].data, Counting(54));
}

TEST(Edits, ExistingGaspBodyIsReplacedWhateverItHeld) {
  // Version 1 with three ranges: 16 bytes, all of which must go.
  const Bytes old_gasp = {0, 1, 0, 3, 0, 8, 0, 2, 0, 16, 0, 7, 0xFF, 0xFF, 0, 15};
  const Bytes input = MakeFont({{"gasp", old_gasp}, {"cmap", Counting(6)}});
  const StepOutcome out = RewriteFontFile(input);
  ASSERT_EQ(out.failure, 0);
  const auto tables = ParseTables(out.written);
  EXPECT_EQ(TagsOf(tables), (std::vector<std::string>{"cmap", "gasp"}));
  EXPECT_EQ(tables[1].length, 8u);
  EXPECT_EQ(tables[1].data, kInstalledGasp);
  EXPECT_EQ(out.written.size(), 12u + 32u + 8u + 8u);
}

TEST(Edits, OnlyTheExactTagGaspMatches) {
  const Bytes marker = Counting(4, 0x40);
  for (const std::string& tag : {std::string("GASP"), std::string("Gasp"), std::string("gas\0", 4),
                                 std::string("gas ")}) {
    const StepOutcome out = RewriteFontFile(MakeFont({{tag, marker}}));
    ASSERT_EQ(out.failure, 0);
    const auto tables = ParseTables(out.written);
    ASSERT_EQ(tables.size(), 2u) << "a new gasp is added beside " << tag;
    const WrittenTable& kept = tables[0].tag == tag ? tables[0] : tables[1];
    const WrittenTable& added = tables[0].tag == tag ? tables[1] : tables[0];
    EXPECT_EQ(kept.tag, tag);
    EXPECT_EQ(kept.data, marker);
    EXPECT_EQ(added.tag, "gasp");
    EXPECT_EQ(added.data, kInstalledGasp);
  }
}

TEST(Edits, TwoGaspTablesOnlyTheFirstIsReplacedAndEndsLast) {
  // Read order: gasp (replaced), gasp (kept as read), cmap. The exchange sort
  // moves cmap first by exchanging it with slot 0, which puts the installed
  // gasp after the one kept; a stable sort would not.
  const Bytes second = {0, 0, 0, 1, 0, 9, 0, 1};
  const Bytes input = MakeFont({{"gasp", Counting(12)}, {"gasp", second}, {"cmap", Counting(6)}});
  const StepOutcome out = RewriteFontFile(input);
  ASSERT_EQ(out.failure, 0);
  const auto tables = ParseTables(out.written);
  ASSERT_EQ(TagsOf(tables), (std::vector<std::string>{"cmap", "gasp", "gasp"}));
  EXPECT_EQ(tables[1].data, second);
  EXPECT_EQ(tables[2].data, kInstalledGasp);

  // A second pass finds the kept one first and replaces it too.
  const auto again = ParseTables(RewriteFontFile(out.written).written);
  ASSERT_EQ(TagsOf(again), (std::vector<std::string>{"cmap", "gasp", "gasp"}));
  EXPECT_EQ(again[1].data, kInstalledGasp);
  EXPECT_EQ(again[2].data, kInstalledGasp);
}

TEST(Edits, EmptyDirectoryGetsTheSingleGasp) {
  const StepOutcome out = RewriteFontFile(MakeFont({}));
  ASSERT_EQ(out.failure, 0);
  const Bytes expected = {0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00,
                          'g',  'a',  's',  'p',  0xFF, 0xFF, 0x00, 0x04, 0x00, 0x00, 0x00, 0x1C,
                          0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0x00, 0x03};
  EXPECT_EQ(out.written, expected);
}

TEST(Edits, SortedDirectoryPassesThroughUnchangedAndOutputIsAFixedPoint) {
  // Equal tags in an already sorted directory must not be exchanged: the
  // bodies tell them apart.
  const Bytes input = MakeFont({{"OS/2", Counting(8, 1)},
                                {"cmap", Counting(8, 2)},
                                {"gasp", kInstalledGasp},
                                {"glyf", Counting(8, 3)},
                                {"glyf", Counting(8, 4)},
                                {"head", Counting(8, 5)}});
  const StepOutcome first = RewriteFontFile(input);
  ASSERT_EQ(first.failure, 0);
  const auto tables = ParseTables(first.written);
  ASSERT_EQ(TagsOf(tables), (std::vector<std::string>{"OS/2", "cmap", "gasp", "glyf", "glyf", "head"}));
  EXPECT_EQ(tables[3].data, Counting(8, 3));
  EXPECT_EQ(tables[4].data, Counting(8, 4));
  EXPECT_EQ(RewriteFontFile(first.written).written, first.written);
}

TEST(Edits, SortPutsHighBytesAfterAsciiAndUpperCaseBeforeLower) {
  const Bytes input = MakeFont({{"\xF0zzz", Counting(4)},
                                {"head", Counting(4)},
                                {"glyf", Counting(4)},
                                {"\x80" "aaa", Counting(4)},
                                {"cmap", Counting(4)},
                                {"OS/2", Counting(4)}});
  const auto tables = ParseTables(RewriteFontFile(input).written);
  EXPECT_EQ(TagsOf(tables), (std::vector<std::string>{"OS/2", "cmap", "gasp", "glyf", "head",
                                                      "\x80" "aaa", "\xF0zzz"}));
}

TEST(Edits, SortLeavesEqualTagsWhereASlotBySlotExchangeSortLeavesThem) {
  // Random directories drawn from a few tags, so equal tags abound; each
  // table's body names its slot as read. The reference model does the
  // exchange sort literally, slot by slot.
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245 + 12345, (seed >> 16) & 0x7FFF; };
  const std::string pool[] = {"cmap", "glyf", "gasp", "GASP", "head", "\x90xyz"};
  for (int round = 0; round < 40; ++round) {
    const size_t count = 2 + next() % 40;
    std::vector<TestTable> tables;
    for (size_t i = 0; i < count; ++i) {
      tables.push_back({pool[next() % 6], {static_cast<uint8_t>(i), 0, 0, 0}});
    }
    const Bytes input = MakeFont(tables);
    const Bytes written = RewriteFontFile(input).written;
    const Bytes model = ExpectedFontRun(input).file;
    const auto expected = ParseTables(model);
    const auto actual = ParseTables(written);
    ASSERT_EQ(actual.size(), expected.size()) << "round " << round;
    for (size_t i = 0; i < actual.size(); ++i) {
      EXPECT_EQ(actual[i].tag, expected[i].tag) << "round " << round << " slot " << i;
      EXPECT_EQ(actual[i].data, expected[i].data) << "round " << round << " slot " << i;
    }
    EXPECT_TRUE(written == model) << "round " << round;
  }
}

TEST(Edits, HeadChecksumIsThePlainSumWithItsAdjustmentAsRead) {
  Bytes head = Counting(54);
  Put32(head, 8, 0x12345678);  // checkSumAdjustment, left exactly as read
  const auto tables = ParseTables(RewriteFontFile(MakeFont({{"head", head}})).written);
  ASSERT_EQ(tables[1].tag, "head");
  EXPECT_EQ(tables[1].data, head);
  EXPECT_EQ(tables[1].checkSum, WordSum(head));
  Bytes zeroed = head;
  Put32(zeroed, 8, 0);
  EXPECT_NE(tables[1].checkSum, WordSum(zeroed));
}

// --- The writer's layout ----------------------------------------------------

TEST(Layout, BodiesBackToBackPaddedThenDirectoryThenOffsetTable) {
  // Lengths 54, 6, 0, 100 (tags already in order, gasp last so nothing
  // moves): padded 56, 8, 0, 100, and 8 for gasp.
  const Bytes input = MakeFont({{"aaaa", Counting(54)},
                                {"bbbb", Counting(6)},
                                {"cccc", {}},
                                {"dddd", Counting(100)},
                                {"gasp", kInstalledGasp}},
                               /*filler=*/0xEE);
  const StepOutcome out = RewriteFontFile(input);
  ASSERT_EQ(out.failure, 0);
  const auto tables = ParseTables(out.written);
  const uint32_t offsets[] = {92, 148, 156, 156, 256};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(tables[i].offset, offsets[i]) << i;
    EXPECT_EQ(tables[i].checkSum, WordSum(tables[i].data)) << i;
  }
  EXPECT_EQ(out.written.size(), 264u);
  // The filler after the 54- and 6-byte tables became zero bytes.
  EXPECT_EQ(Bytes(out.written.begin() + 146, out.written.begin() + 148), Bytes(2, 0));
  EXPECT_EQ(Bytes(out.written.begin() + 154, out.written.begin() + 156), Bytes(2, 0));
}

TEST(Layout, TheWorkedLayoutOfFourTables) {
  // The layout alone on lengths 54, 6, 0, 100: bodies at 76, 132, 140, 140
  // and a file of 240 bytes.
  const Bytes written = LayOutTables({54, 6, 0, 100}, Bytes(100, 0x11));
  EXPECT_EQ(written.size(), 240u);
  const uint32_t offsets[] = {76, 132, 140, 140};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(Get32(written, 12 + 16 * i + 8), offsets[i]) << i;
}

// --- The reader on whole files (damaged ones are hostile cases) ------------

TEST(Reader, ZeroLengthTablePointingPastTheEndIsRead) {
  Bytes input = MakeFont({{"cmap", Counting(6)}, {"zero", {}}});
  Put32(input, 12 + 16 + 8, 0xFFFFFFF0);
  const StepOutcome out = RewriteFontFile(input);
  ASSERT_EQ(out.failure, 0);
  const auto tables = ParseTables(out.written);
  ASSERT_EQ(TagsOf(tables), (std::vector<std::string>{"cmap", "gasp", "zero"}));
  EXPECT_EQ(tables[2].length, 0u);
  EXPECT_EQ(tables[2].offset, out.written.size()) << "the last, empty body sits at the end";
}

TEST(Reader, SharedAndReorderedBodiesAreCopiedPerEntryAndJunkIsDropped) {
  // Directory order aaaa, bbbb, cccc; in the file the bodies lie as cccc,
  // then junk, then aaaa; bbbb shares aaaa's bytes; junk follows the last.
  const Bytes a = Counting(10, 0x10);
  const Bytes c = Counting(7, 0x80);
  Bytes input(12 + 3 * 16, 0);
  Put32(input, 0, 0x74727565);  // 'true': any sfntVersion goes back unchanged
  Put16(input, 4, 3);
  const size_t c_at = input.size();
  input.insert(input.end(), c.begin(), c.end());
  input.insert(input.end(), {0xEE, 0xEE, 0xEE, 0xEE, 0xEE});
  const size_t a_at = input.size();
  input.insert(input.end(), a.begin(), a.end());
  input.insert(input.end(), 9, 0xEE);
  const struct {
    const char* tag;
    size_t at;
    size_t length;
  } entries[] = {{"aaaa", a_at, a.size()}, {"bbbb", a_at, a.size()}, {"cccc", c_at, c.size()}};
  for (size_t i = 0; i < 3; ++i) {
    std::memcpy(&input[12 + 16 * i], entries[i].tag, 4);
    Put32(input, 12 + 16 * i + 8, static_cast<uint32_t>(entries[i].at));
    Put32(input, 12 + 16 * i + 12, static_cast<uint32_t>(entries[i].length));
  }

  const StepOutcome out = RewriteFontFile(input);
  ASSERT_EQ(out.failure, 0);
  const auto tables = ParseTables(out.written);
  ASSERT_EQ(TagsOf(tables), (std::vector<std::string>{"aaaa", "bbbb", "cccc", "gasp"}));
  EXPECT_EQ(tables[0].data, a);
  EXPECT_EQ(tables[1].data, a);
  EXPECT_NE(tables[0].offset, tables[1].offset);
  EXPECT_EQ(tables[2].data, c);
  EXPECT_EQ(Get32(out.written, 0), 0x74727565u);
  // 12 + 64 for the offset table and directory, then 12 + 12 + 8 + 8.
  ASSERT_EQ(out.written.size(), 116u);
  for (uint8_t byte : out.written) EXPECT_NE(byte, 0xEE) << "junk from the source was carried over";
}

}  // namespace
}  // namespace gaspall_test
