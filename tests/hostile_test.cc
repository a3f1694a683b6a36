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

#include "driver/run.h"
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
    const StepOutcome trial = RewriteFontFile(c.input, {}, c.collection());
    const int64_t slots =
        c.collection() ? static_cast<int64_t>(trial.slot_count) : int64_t{trial.table_count};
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
// The reason of each check

// A font's bytes through the in-memory run (the type check and the job), as
// an option run with --auto or without it judges it.
Transformed TransformWith(const Bytes& input, bool auto_table) {
  RunOptions options;
  options.Auto = auto_table;
  SettleEdit(options);
  Transformed run;
  TransformBytes(input.data(), input.size(), options, run);
  return run;
}

// A TrueType font of one glyph, which --auto classifies: head (short loca
// offsets), maxp of one glyph, loca, and a simple glyph of one contour up
// to its instructionLength (0).
Bytes OneGlyphFont() {
  const Bytes maxp = {0x00, 0x00, 0x50, 0x00, 0x00, 0x01};
  const Bytes loca = {0x00, 0x00, 0x00, 0x07};
  Bytes glyf(14, 0);
  Put16(glyf, 0, 1);
  return MakeFont({{"head", Bytes(54, 0)}, {"maxp", maxp}, {"loca", loca}, {"glyf", glyf}});
}

// One field of a small sound font or collection damaged (or the file cut
// where no field can say it) per case: the run fails as a read beyond the
// file would, and its result names the check that failed, one sentence for
// each part of the file, through every step between the check and the run.
TEST(HostileReasons, EachDamagedPartNamesItsCheck) {
  using namespace hostile;
  const Bytes font = SmallFont();
  const Bytes sound = SoundCollection();
  const Bytes glyph_font = OneGlyphFont();
  const auto font_size = static_cast<uint32_t>(font.size());
  const auto sound_size = static_cast<uint32_t>(sound.size());
  ASSERT_EQ(TransformWith(font, false).Verdict, FontVerdict::kDone);
  ASSERT_EQ(TransformWith(sound, false).Verdict, FontVerdict::kDone);
  ASSERT_EQ(TransformWith(glyph_font, true).Verdict, FontVerdict::kDone);

  const struct {
    const char* what;
    Bytes input;
    bool auto_table;
    const char* reason;
  } cases[] = {
      {"a font cut inside its offset table", Cut(font, 8), false,
       "The offset table runs past the end."},
      {"numTables past the end", With16(font, 4, 0xFFFF), false,
       "The table directory runs past the end."},
      {"a table's length past the end", With32(font, 12 + 12, font_size), false,
       "A table's body runs past the end."},
      {"a table's offset past the end", With32(font, 12 + 8, font_size), false,
       "A table's body runs past the end."},
      {"a collection cut inside its header", Cut(sound, 8), false,
       "The collection header runs past the end."},
      {"numFonts past the end", With32(sound, 8, 1000), false,
       "The collection's offsets run past the end."},
      {"a collection cut inside its DSIG fields", Cut(sound, kSoundDsigFields + 11), false,
       "The collection's DSIG fields run past the end."},
      {"ulDsigLength past the end", With32(sound, kSoundDsigFields + 4, sound_size), false,
       "The collection's signature runs past the end."},
      {"a member's offset table past the end", With32(sound, 12, sound_size - 4), false,
       "The offset table runs past the end."},
      {"a member's numTables past the end", With16(sound, kSoundSecondDirectory + 4, 0xFFFF),
       false, "The table directory runs past the end."},
      {"a member's table length past the end",
       With32(sound, kSoundSecondDirectory + 12 + 12, sound_size), false,
       "A table's body runs past the end."},
      {"maxp's numGlyphs past loca, under --auto", With16(glyph_font, 12 + 16 * 4 + 56 + 4, 2),
       true, "The loca table is too short for maxp's numGlyphs."},
      {"a glyph's loca end past glyf, under --auto",
       With16(glyph_font, 12 + 16 * 4 + 56 + 8 + 2, 8), true,
       "A glyph lies outside the glyf table."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Transformed run = TransformWith(c.input, c.auto_table);
    EXPECT_EQ(run.Verdict, FontVerdict::kFailed);
    EXPECT_EQ(run.Result.Kind, FailureKind::kFile);
    EXPECT_EQ(run.Result.Code, kCodeShortRead);
    ASSERT_NE(run.Result.Reason, nullptr);
    EXPECT_STREQ(run.Result.Reason, c.reason);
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
  const StepOutcome whole = RewriteFontFile(exact);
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

    const StepOutcome trial = RewriteFontFile(font);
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
  const StepOutcome trial = RewriteFontFile(input);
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
  const StepOutcome trial = RewriteFontFile(input);
  ASSERT_EQ(trial.failed_step, "");
  EXPECT_EQ(trial.table_count, static_cast<int32_t>(kManyTables));
  EXPECT_TRUE(trial.written == ExpectedManyTables(kManyTables))
      << "the written font differs from the sorted one";
}

}  // namespace
}  // namespace gaspall_test
