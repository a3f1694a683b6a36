// Round trips of real fonts that nobody here made, read back, compared with
// the reference model and checked with FreeType.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GASP_H

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "font_test_support.h"
#include "read_back.h"
#include "rewrite_model.h"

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
  const StepOutcome out = RewriteFontFile(input);
  ASSERT_EQ(out.failure, 0);
  EXPECT_EQ(ReadBackFault(input, out.written), "");
  EXPECT_TRUE(out.written == ExpectedFontRun(input).file)
      << "the new font differs from the reference model's";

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
