// Small files that lie about their size: huge table lengths, offsets far past
// the end, directories that claim more entries than the file holds, and the
// largest table counts the format allows. Each is run through the font image
// one step at a time, so a test sees which step stopped it and with what code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "font/font_image.h"
#include "io/byte_file.h"
#include "io/failure.h"
#include "font_test_support.h"

namespace gaspall_test {
namespace {

using namespace gaspall;

constexpr uint32_t kGaspKey = 0x67617370;  // 'gasp'
const Bytes kGaspBytes(std::begin(GaspBody), std::end(GaspBody));

// A font of `count` directory entries whose fields are set by `entry`, padded
// with zero bytes up to `size` bytes (at least the directory's end).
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

// ---------------------------------------------------------------------------
// A body that cannot be read whole

// A 1 KiB file whose only table claims far more bytes than the file holds:
// the body's storage is taken untouched and the read comes up short. Nothing
// is edited or written.
TEST(HostileLengths, ClaimedBodyBeyondTheFileFailsOnTheShortRead) {
  const uint32_t lengths[] = {
      0xFFFFFFFF,     // padded to exactly 4 GiB
      0xFFFFFFFD,     // the smallest length padded to 4 GiB
      0xFFFFFFFC,     // 4 GiB - 4, no padding
      0x80000000,     // 2 GiB
      0x7FFFFFFD,     // padded to 2 GiB
      1024 - 28 + 1,  // one byte more than is left after the directory
  };
  for (const uint32_t length : lengths) {
    SCOPED_TRACE(length);
    const Bytes input =
        HandMadeFont(1, 1024, [&](uint32_t, uint32_t& key, uint32_t& offset, uint32_t& len) {
          key = 0x676C7966;  // 'glyf'
          offset = 28;
          len = length;
        });
    const Outcome trial = RewriteFont(input);
    EXPECT_EQ(trial.failed_step, "ReadFont");
    EXPECT_FALSE(trial.out_of_memory);
    EXPECT_EQ(trial.failure, kCodeShortRead);
    EXPECT_FALSE(trial.target_created);
  }
}

// The same with the huge claim behind tables that read fine, and with the
// last of several tables running one byte past the end.
TEST(HostileLengths, ShortReadAfterSoundTables) {
  const Bytes input =
      HandMadeFont(3, 1024, [](uint32_t i, uint32_t& key, uint32_t& offset, uint32_t& length) {
        key = 0x61616100 + i;
        offset = 60 + 100 * i;
        length = i < 2 ? 100 : 0xFFFFFFFF;
      });
  const Outcome huge = RewriteFont(input);
  EXPECT_EQ(huge.failed_step, "ReadFont");
  EXPECT_EQ(huge.failure, kCodeShortRead);
  EXPECT_EQ(huge.table_count, 3);

  const Bytes edge =
      HandMadeFont(3, 1024, [](uint32_t i, uint32_t& key, uint32_t& offset, uint32_t& length) {
        key = 0x61616100 + i;
        offset = 60 + 100 * i;
        length = i < 2 ? 100 : 1024 - 260 + 1;
      });
  const Outcome one_past = RewriteFont(edge);
  EXPECT_EQ(one_past.failed_step, "ReadFont");
  EXPECT_EQ(one_past.failure, kCodeShortRead);

  // Reaching exactly the last byte is sound.
  const Bytes exact =
      HandMadeFont(3, 1024, [](uint32_t i, uint32_t& key, uint32_t& offset, uint32_t& length) {
        key = 0x61616100 + i;
        offset = 60 + 100 * i;
        length = i < 2 ? 100 : 1024 - 260;
      });
  const Outcome whole = RewriteFont(exact);
  EXPECT_EQ(whole.failed_step, "");
  EXPECT_EQ(whole.table_count, 4);
}

// ---------------------------------------------------------------------------
// A directory that runs out

// numTables 65535 in files that hold only a few entries: the reader sees that
// the directory runs past the end before it takes a single slot.
TEST(HostileDirectory, ManyTablesClaimedButTheFileEndsEarly) {
  struct Case {
    const char* name;
    size_t whole_entries;  // complete entries in the file
    size_t extra_bytes;    // bytes of a further, incomplete entry
  };
  const Case cases[] = {
      {"offset table only", 0, 0}, {"half an entry", 0, 8},
      {"ten entries", 10, 0},      {"ten entries and fifteen bytes", 10, 15},
      {"a 1 KiB file", 63, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes input(12 + 16 * c.whole_entries + c.extra_bytes, 0x41);
    Put32(input, 0, 0x00010000);
    Put16(input, 4, 65535);
    const Outcome trial = RewriteFont(input);
    EXPECT_EQ(trial.failed_step, "ReadFont");
    EXPECT_EQ(trial.failure, kCodeShortRead);
    EXPECT_FALSE(trial.out_of_memory);
    EXPECT_EQ(trial.table_count, 0);
    EXPECT_FALSE(trial.target_created);
  }
}

// A file shorter than the offset table fails on the very first read.
TEST(HostileDirectory, FileShorterThanTheOffsetTable) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{11}}) {
    SCOPED_TRACE(size);
    const Outcome trial = RewriteFont(Bytes(size, 0));
    EXPECT_EQ(trial.failed_step, "ReadFont");
    EXPECT_EQ(trial.failure, kCodeShortRead);
  }
}

// ---------------------------------------------------------------------------
// Offsets past the end

// An offset at or beyond 2^31 (where a signed 32-bit position would turn
// negative) with bytes to read: the seek is allowed, the read finds nothing.
TEST(HostileOffsets, FarOffsetWithBytesToReadFailsOnTheShortRead) {
  const uint32_t offsets[] = {0x80000000, 0xFFFFFFFF, 0xFFFFFFFC, 1024};
  const uint32_t lengths[] = {1, 8, 0x10000};
  for (const uint32_t far : offsets) {
    for (const uint32_t length : lengths) {
      SCOPED_TRACE(std::to_string(far) + " " + std::to_string(length));
      const Bytes input =
          HandMadeFont(2, 1024, [&](uint32_t i, uint32_t& key, uint32_t& offset, uint32_t& len) {
            key = i == 0 ? 0x636D6170 : 0x6C6F6361;  // 'cmap', 'loca'
            offset = i == 0 ? 44 : far;
            len = i == 0 ? 4 : length;
          });
      const Outcome trial = RewriteFont(input);
      EXPECT_EQ(trial.failed_step, "ReadFont");
      EXPECT_EQ(trial.failure, kCodeShortRead);
      EXPECT_FALSE(trial.target_created);
    }
  }
}

// With length 0 the same offsets read nothing and the font is sound: the
// empty tables come out at the position where the next body starts.
TEST(HostileOffsets, FarOffsetWithLengthZeroIsAnEmptyTable) {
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
    expected.insert(expected.end(), kGaspBytes.begin(), kGaspBytes.end());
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
  Put16(font, 4, count);
  // The search fields, each kept in 16 bits (for 65535 tables searchRange
  // 16 x 32768 wraps to 0).
  uint32_t power = 1, log = 0;
  while (2 * power <= count) {
    power *= 2;
    ++log;
  }
  Put16(font, 6, (16 * power) & 0xFFFF);
  Put16(font, 8, log);
  Put16(font, 10, (16 * count - 16 * power) & 0xFFFF);
  for (uint32_t rank = 0; rank < count; ++rank) {
    const size_t at = 12 + 16 * size_t{rank};
    const bool gasp = rank == kGaspRank;
    Put32(font, at, TagKeyOfRank(rank));
    Put32(font, at + 4, gasp ? 0xFFFF0004 : 0);
    Put32(font, at + 8, static_cast<uint32_t>(start + (rank > kGaspRank ? 8 : 0)));
    Put32(font, at + 12, gasp ? 8 : 0);
  }
  font.insert(font.end(), kGaspBytes.begin(), kGaspBytes.end());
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

// 65535 tables and none of them gasp: there is no room for another, and the
// run stops in InstallGasp, before the target exists.
TEST(HostileTableCount, MostTablesWithoutGaspFailsBeforeWriting) {
  const Bytes input = HandMadeFont(
      kManyTables, 0, [](uint32_t i, uint32_t& key, uint32_t& offset, uint32_t& length) {
        key = 0x61000000 + i;  // none of these is 'gasp'
        offset = 0;
        length = 0;
      });
  const Outcome trial = RewriteFont(input);
  EXPECT_EQ(trial.failed_step, "EditFont");
  EXPECT_EQ(trial.failure, kCodeTooLarge);
  EXPECT_FALSE(trial.out_of_memory);
  EXPECT_EQ(trial.table_count, static_cast<int32_t>(kManyTables));
  EXPECT_FALSE(trial.target_created);

  // The whole tool on the same file: the report, and the font intact under
  // its backup name with nothing created under its own.
  ScratchDir dir;
  const std::string font = dir / "many.ttf";
  WriteWholeFile(font, input);
  const ToolRun run = RunTool(font, dir / "stdout");
  EXPECT_EQ(run.status, 1);
  const std::string& report = run.out;
  const std::string first =
      "Exception EInOutError in module " + ToolModuleName(GASPALL_BINARY) + " at ";
  EXPECT_EQ(report.rfind(first, 0), 0u) << report;
  const std::string second = "\nI/O error -75.\r\n";
  EXPECT_TRUE(report.size() >= second.size() &&
              report.compare(report.size() - second.size(), second.size(), second) == 0)
      << report;
  EXPECT_TRUE(run.err.empty());
  EXPECT_TRUE(ReadWholeFile(font + ".$00") == input);
  EXPECT_FALSE(Exists(font)) << "the font path was created";
}

}  // namespace
}  // namespace gaspall_test
