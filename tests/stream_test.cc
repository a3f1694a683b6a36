// The plain run streams a font from a size on (driver/stream_size.h): its
// bodies read into one reused window, summed there and written from there,
// the front written last. Each font below is rewritten once with the size
// just above its own (read whole) and once with its own size (streamed),
// and the two new fonts must be the same bytes; every checksum of the
// streamed one is then summed here from the file itself. The fonts cross
// the window's size and the part of a source held in memory, and have what
// makes a stream go wrong: a big table that lands 16 bytes further on, a
// body at an odd offset and overlapping another, a table past the file's
// end, a gasp table replaced by a longer one, bodies reordered by the sort,
// and collections whose members share their bodies, with a DSIG block.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "driver/run.h"
#include "driver/run_options.h"
#include "driver/stream_size.h"
#include "io/platform.h"
#include "test_support.h"

namespace gaspall_test {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// `n` bytes that vary enough for a misplaced or missing block to change a
// checksum: a simple generator, seeded.
Bytes Noise(size_t n, uint32_t seed) {
  Bytes bytes(n);
  uint32_t state = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    state = state * 1664525u + 1013904223u;
    bytes[i] = static_cast<uint8_t>(state >> 24);
  }
  return bytes;
}

// The tables of bench/make_inputs.py's font, its large table `size` bytes:
// in tag order, no gasp table, so the new directory entry moves the large
// table (which sorts first) 16 bytes on.
Bytes ShiftedBy16(size_t size) {
  return MakeFont({{"XBIG", Noise(size, 1)},
                   {"head", Counting(54)},
                   {"maxp", Counting(6, 0x10)},
                   {"name", Counting(6, 0x20)},
                   {"post", Counting(32, 0x30)}});
}

// A large table, a table inside it at an odd offset that ends 3 bytes before
// it does, and an empty table whose offset lies past the end of the file.
Bytes OddAndOverlapping() {
  Bytes font = MakeFont({{"XBIG", Noise(3 * kMiB + 1001, 2)},
                         {"head", Counting(54)},
                         {"zodd", {}},
                         {"zpst", {}}});
  // zodd: from the large table's fourth byte to 3 bytes before its end.
  const uint32_t big_at = Get32(font, 12 + 8);
  const uint32_t big_length = Get32(font, 12 + 12);
  Put32(font, 12 + 32 + 8, big_at + 3);
  Put32(font, 12 + 32 + 12, big_length - 6);
  Put32(font, 12 + 48 + 8, static_cast<uint32_t>(font.size() + 100));
  return font;
}

// Out of tag order, with a gasp table of one range that the run replaces
// (and lengthens); the sort moves every body.
Bytes ReorderedWithGasp() {
  return MakeFont({{"post", Counting(32, 0x30)},
                   {"glyf", Noise(2 * kMiB + 6, 3)},
                   {"gasp", {0x00, 0x00, 0x00, 0x01}},
                   {"head", Counting(54)},
                   {"cmap", Noise(kMiB - 10, 4)},
                   {"OS/2", Counting(9, 0x80)}});
}

// Two directories sharing a large body (and a small one) and having their
// own; three members, two of which name one directory.
Bytes SharingCollection(uint16_t major_version) {
  TestCollection plan;
  plan.major_version = major_version;
  plan.bodies = {Noise(kMiB + 514, 5), Counting(54), Noise(70001, 6), Counting(20, 0x40),
                 Noise(2 * kMiB + 2, 7)};
  plan.directories = {{0x00010000, {{"head", 1}, {"glyf", 0}, {"cmap", 2}}},
                      {0x00010000, {{"cmap", 3}, {"glyf", 0}, {"head", 1}, {"loca", 4}}}};
  plan.members = {0, 1, 0};
  if (major_version == 2) {
    plan.dsig_tag = kDsigTag;
    plan.dsig_block = Noise(1030, 8);
  }
  return MakeCollection(plan);
}

struct StreamCase {
  const char* id;
  Bytes (*make)();
  bool collection;
};

void PrintTo(const StreamCase& font, std::ostream* out) { *out << font.id; }

const StreamCase kCases[] = {
    {"SmallerThanWhatIsHeld", [] { return ShiftedBy16(200000); }, false},
    {"JustUnderTheWindow", [] { return ShiftedBy16(kMiB - 100); }, false},
    {"JustOverTheWindow", [] { return ShiftedBy16(kMiB + 100); }, false},
    {"OddLengthOverThreeWindows", [] { return ShiftedBy16(3 * kMiB + 3); }, false},
    {"OddOffsetAndOverlap", OddAndOverlapping, false},
    {"ReorderedWithGasp", ReorderedWithGasp, false},
    {"SharedBodies", [] { return SharingCollection(1); }, true},
    {"SharedBodiesAndDsigBlock", [] { return SharingCollection(2); }, true},
};

thread_local uint64_t t_writes = 0;

bool CountWrites(const char* call) {
  if (std::string(call) == "WritePieces") ++t_writes;
  return true;
}

// The plain run on `font` in a fresh folder under `dir`, streaming from
// `stream_from`; the new font, and in `writes` how many writes made it.
Bytes PlainRun(const ScratchDir& dir, const std::string& name, const Bytes& font,
               uint64_t stream_from, uint64_t& writes) {
  const std::string path = dir / name;  // the run keeps the text
  WriteWholeFile(path, font);
  gaspall::SetStreamFrom(stream_from);
  gaspall::SetPlatformGate(&CountWrites);
  t_writes = 0;
  const gaspall::RunOptions options;
  gaspall::FontRun run(path.c_str(), options);
  const gaspall::Failure failure = run.RewriteMovingFirst();
  gaspall::SetPlatformGate(nullptr);
  gaspall::SetStreamFrom(gaspall::kDefaultStreamFrom);
  writes = t_writes;
  EXPECT_FALSE(failure.Failed()) << "code " << failure.Code;
  return ReadWholeFile(path);
}

// Every table's checksum as the file holds it, summed here.
void ExpectChecksumsOf(const std::vector<WrittenTable>& tables, const std::string& where) {
  for (const WrittenTable& table : tables) {
    EXPECT_EQ(table.checkSum, WordSum(table.data)) << where << " " << table.tag;
  }
}

class StreamedPlainRun : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamedPlainRun, WritesTheBytesOfTheWholeReadWithEveryChecksumRight) {
  const StreamCase& font_case = GetParam();
  const Bytes font = font_case.make();
  ScratchDir dir;
  const std::string ext = font_case.collection ? ".ttc" : ".ttf";
  uint64_t whole_writes = 0, streamed_writes = 0;
  const Bytes whole = PlainRun(dir, "whole" + ext, font, font.size() + 1, whole_writes);
  const Bytes streamed = PlainRun(dir, "streamed" + ext, font, font.size(), streamed_writes);
  ASSERT_NE(whole, font) << "the run changed nothing";
  // The whole read goes out in one gathered write; the stream a window at a
  // time, and the front again.
  EXPECT_EQ(whole_writes, 1u);
  EXPECT_GE(streamed_writes, 2u);
  ASSERT_EQ(streamed.size(), whole.size());
  EXPECT_TRUE(streamed == whole) << "the streamed new font differs from the whole read's";
  if (!font_case.collection) {
    ExpectChecksumsOf(ParseTables(streamed), "table");
    EXPECT_EQ(ReadWholeFile(dir / ("streamed" + ext + ".$00")), font);
    return;
  }
  const WrittenCollection collection = ParseCollection(streamed);
  for (size_t i = 0; i < collection.members.size(); ++i) {
    ExpectChecksumsOf(collection.members[i].tables, "member " + std::to_string(i));
  }
}

INSTANTIATE_TEST_SUITE_P(Fonts, StreamedPlainRun, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StreamCase>& info) {
                           return std::string(info.param.id);
                         });

}  // namespace
}  // namespace gaspall_test
