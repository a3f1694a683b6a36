// Small files that lie about their size: huge table lengths, offsets far past
// the end, directories that claim more entries than the file holds, and the
// largest table counts the format allows. The hostile table
// (hostile_cases.h) is run through the font code one step at a time, so a
// test sees which step stopped each file and with what code; its sound
// neighbours are written in full.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "font/font_image.h"
#include "font_test_support.h"
#include "hostile_cases.h"
#include "base/codes.h"
#include "rewrite_model.h"

namespace gaspall_test {
namespace {

using namespace gaspall;

constexpr uint32_t kGaspKey = 0x67617370;  // 'gasp'

// ---------------------------------------------------------------------------
// The hostile table

// Every hostile case stops in its step with its code, before the new file
// exists, holding no slots for what the file cannot hold; and the reference
// model (rewrite_model.h) ends it the same way.
TEST(HostileCases, EachStopsInItsStepWithItsCodeBeforeTheNewFileExists) {
  for (const HostileCase& c : HostileCases()) {
    SCOPED_TRACE(c.name);
    StepOutcome trial;
    int64_t slots = 0;
    if (c.collection()) {
      const CollectionOutcome run = RewriteCollection(c.input);
      trial = run;
      slots = static_cast<int64_t>(run.slot_count);
    } else {
      const Outcome run = RewriteFont(c.input);
      trial = run;
      slots = run.table_count;
    }
    EXPECT_EQ(trial.failed_step, c.step);
    EXPECT_EQ(trial.failure, c.code);
    EXPECT_FALSE(trial.out_of_memory);
    EXPECT_FALSE(trial.written_out);
    if (c.slots >= 0) {
      EXPECT_EQ(slots, c.slots);
    }
    const ExpectedRun model = c.collection() ? ExpectedCollectionRun(c.input) : ExpectedFontRun(c.input);
    EXPECT_EQ(EndingCode(model.ending), c.code) << "the reference model ends it otherwise";
  }
}

// ---------------------------------------------------------------------------
// Sound files beside the hostile ones

// Three tables of which the last reaches exactly the last byte of a 1 KiB
// file (one byte more is a hostile case): sound.
TEST(HostileNeighbours, BodyReachingExactlyTheLastByteIsSound) {
  const Bytes exact =
      HandMadeFont(3, 1024, [](uint32_t i, uint32_t& key, uint32_t& offset, uint32_t& length) {
        key = 0x61616100 + i;
        offset = 60 + 100 * i;
        length = i < 2 ? 100 : 1024 - 260;
      });
  const Outcome whole = RewriteFont(exact);
  EXPECT_EQ(whole.failed_step, "");
  EXPECT_EQ(whole.table_count, 4);
  EXPECT_TRUE(whole.written == ExpectedFontRun(exact).file);
}

// With length 0 the far offsets of the hostile cases read nothing and the
// font is sound: the empty tables come out at the position where the next
// body starts.
TEST(HostileNeighbours, FarOffsetWithLengthZeroIsAnEmptyTable) {
  const uint32_t offsets[] = {0x80000000, 0xFFFFFFFF};
  for (const uint32_t far : offsets) {
    SCOPED_TRACE(far);
    Bytes font =
        HandMadeFont(2, 48, [&](uint32_t i, uint32_t& key, uint32_t& offset, uint32_t& length) {
          key = i == 0 ? 0x7A7A7A7A : 0x61616161;  // 'zzzz' then 'aaaa'
          offset = i == 0 ? 44 : far;
          length = i == 0 ? 4 : 0;
        });
    const Bytes tail = {0x10, 0x20, 0x30, 0x40};  // zzzz's body
    std::copy(tail.begin(), tail.end(), font.begin() + 44);

    const Outcome trial = RewriteFont(font);
    ASSERT_EQ(trial.failed_step, "");

    // aaaa (empty), gasp (added), zzzz: bodies from 12 + 48 = 60 on.
    Bytes expected(60, 0);
    Put32(expected, 0, 0x00010000);
    Put16(expected, 4, 3);
    Put16(expected, 6, 32);
    Put16(expected, 8, 1);
    Put16(expected, 10, 16);
    const uint32_t rows[3][4] = {
        {0x61616161, 0x00000000, 60, 0},
        {kGaspKey, 0xFFFF0004, 60, 8},
        {0x7A7A7A7A, 0x10203040, 68, 4},
    };
    for (size_t r = 0; r < 3; ++r) {
      for (size_t f = 0; f < 4; ++f) Put32(expected, 12 + 16 * r + 4 * f, rows[r][f]);
    }
    expected.insert(expected.end(), kInstalledGasp.begin(), kInstalledGasp.end());
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(trial.written, expected);
  }
}

// ---------------------------------------------------------------------------
// The largest table counts

// 65535 empty tables whose tags are two bytes 'ga' and a 16-bit counter step
// 2; the counter 0x7370 gives the tag 'gasp' itself.
constexpr uint32_t kManyTables = 65535;
constexpr uint32_t TagKeyOfRank(uint32_t rank) { return 0x67610000 + 2 * rank; }
constexpr uint32_t kGaspRank = (kGaspKey - 0x67610000) / 2;
static_assert(TagKeyOfRank(kGaspRank) == kGaspKey, "the counter reaches 'gasp'");

// The font the tool must write for `count` empty tables of ranks 0 to
// count - 1, the gasp table among them, whatever their order in the input.
Bytes ExpectedManyTables(uint32_t count) {
  const size_t start = 12 + 16 * size_t{count};
  Bytes font(start, 0);
  Put32(font, 0, 0x00010000);
  PutSearchFields(font, 0, count);
  for (uint32_t rank = 0; rank < count; ++rank) {
    const size_t at = 12 + 16 * size_t{rank};
    const bool gasp = rank == kGaspRank;
    Put32(font, at, TagKeyOfRank(rank));
    Put32(font, at + 4, gasp ? 0xFFFF0004 : 0);
    Put32(font, at + 8, static_cast<uint32_t>(start + (rank > kGaspRank ? 8 : 0)));
    Put32(font, at + 12, gasp ? 8 : 0);
  }
  font.insert(font.end(), kInstalledGasp.begin(), kInstalledGasp.end());
  return font;
}

// The most tables a font can declare, in reverse tag order, one of them an
// empty gasp table: a sound font. Every slot moves; the exchange sort makes
// about 2.1e9 comparisons.
TEST(HostileTableCount, MostTablesInReverseOrderWithGasp) {
  const Bytes input = HandMadeFont(
      kManyTables, 0, [](uint32_t i, uint32_t& key, uint32_t& offset, uint32_t& length) {
        key = TagKeyOfRank(kManyTables - 1 - i);
        offset = 0;
        length = 0;
      });
  const Outcome trial = RewriteFont(input);
  ASSERT_EQ(trial.failed_step, "");
  EXPECT_EQ(trial.table_count, static_cast<int32_t>(kManyTables));
  ASSERT_EQ(trial.written.size(), 12 + 16 * size_t{kManyTables} + 8);
  // The search fields wrap in 16 bits: searchRange 0, rangeShift 65520.
  EXPECT_EQ(Get16(trial.written, 4), 0xFFFFu);
  EXPECT_EQ(Get16(trial.written, 6), 0x0000u);
  EXPECT_EQ(Get16(trial.written, 8), 15u);
  EXPECT_EQ(Get16(trial.written, 10), 0xFFF0u);
  EXPECT_TRUE(trial.written == ExpectedManyTables(kManyTables))
      << "the written font differs from the sorted one";
}

// One table fewer and no gasp: the added gasp table is the 65535th.
TEST(HostileTableCount, OneBelowTheLimitGainsTheLastTable) {
  // Ranks 0 to 65534 without the gasp rank, in tag order.
  const Bytes input = HandMadeFont(
      kManyTables - 1, 0, [](uint32_t i, uint32_t& key, uint32_t& offset, uint32_t& length) {
        key = TagKeyOfRank(i < kGaspRank ? i : i + 1);
        offset = 0;
        length = 0;
      });
  const Outcome trial = RewriteFont(input);
  ASSERT_EQ(trial.failed_step, "");
  EXPECT_EQ(trial.table_count, static_cast<int32_t>(kManyTables));
  EXPECT_TRUE(trial.written == ExpectedManyTables(kManyTables))
      << "the written font differs from the sorted one";
}

}  // namespace
}  // namespace gaspall_test
