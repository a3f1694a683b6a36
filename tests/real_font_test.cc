// Round trips of real fonts that nobody here made, checked with FreeType.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GASP_H

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "font_test_support.h"

namespace gaspall_test {
namespace {

// The gasp flags FreeType reports for `font` at each size, or -1 per size
// when it cannot open the font.
std::map<unsigned, int> GaspFlagsFromFreeType(const Bytes& font) {
  const unsigned sizes[] = {8, 12, 100, 65535};
  std::map<unsigned, int> flags;
  FT_Library library;
  if (FT_Init_FreeType(&library) != 0) return flags;
  FT_Face face;
  if (FT_New_Memory_Face(library, font.data(), static_cast<FT_Long>(font.size()), 0, &face) == 0) {
    for (unsigned ppem : sizes) flags[ppem] = FT_Get_Gasp(face, ppem);
    FT_Done_Face(face);
  } else {
    for (unsigned ppem : sizes) flags[ppem] = -1;
  }
  FT_Done_FreeType(library);
  return flags;
}

class RealFont : public ::testing::TestWithParam<const char*> {};

TEST_P(RealFont, EveryOtherTableKeepsItsBytesAndFreeTypeSeesTheGasp) {
  const std::string path = GetParam();
  if (access(path.c_str(), R_OK) != 0) GTEST_SKIP() << path << " is not installed";
  const Bytes input = ReadWholeFile(path);
  const Outcome out = RewriteFont(input);
  ASSERT_EQ(out.failure, 0);
  const auto before = ParseTables(input);
  const auto after = ParseTables(out.written);

  // Every table of the input but its first gasp, byte for byte.
  std::multimap<std::string, Bytes> expected;
  bool gasp_seen = false;
  bool had_gasp = false;
  for (const WrittenTable& table : before) {
    if (table.tag == "gasp" && !gasp_seen) {
      gasp_seen = had_gasp = true;
      continue;
    }
    expected.emplace(table.tag, table.data);
  }
  EXPECT_EQ(after.size(), before.size() + (had_gasp ? 0 : 1));

  uint64_t end = 12 + 16 * after.size();
  bool installed_seen = false;
  for (size_t i = 0; i < after.size(); ++i) {
    const WrittenTable& table = after[i];
    if (i > 0) {
      EXPECT_LE(after[i - 1].tag, table.tag) << "directory out of order at " << i;
    }
    EXPECT_EQ(table.offset, end) << table.tag << " does not follow the body before it";
    EXPECT_EQ(table.checkSum, WordSum(table.data)) << table.tag;
    end = table.offset + ((uint64_t{table.length} + 3) & ~uint64_t{3});
    if (table.tag == "gasp" && !installed_seen &&
        table.data == Bytes(std::begin(gaspall::GaspBody), std::end(gaspall::GaspBody))) {
      installed_seen = true;
      continue;
    }
    auto match = expected.find(table.tag);
    while (match != expected.end() && match->first == table.tag && match->second != table.data) ++match;
    ASSERT_TRUE(match != expected.end() && match->first == table.tag)
        << table.tag << " was changed or is not from the input";
    expected.erase(match);
  }
  EXPECT_TRUE(installed_seen);
  EXPECT_TRUE(expected.empty()) << expected.size() << " tables of the input are missing";
  EXPECT_EQ(out.written.size(), end);

  for (const auto& [ppem, flags] : GaspFlagsFromFreeType(out.written)) {
    EXPECT_EQ(flags, FT_GASP_DO_GRIDFIT | FT_GASP_DO_GRAY) << "at " << ppem << " ppem";
  }
}

// DejaVuSans has a two-range gasp table to replace; NotoMusic has none.
INSTANTIATE_TEST_SUITE_P(Installed, RealFont,
                         ::testing::Values("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                                           "/usr/share/fonts/truetype/noto/NotoMusic-Regular.ttf"));

}  // namespace
}  // namespace gaspall_test
