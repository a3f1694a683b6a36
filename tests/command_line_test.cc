// The Windows command line's split and the UTF-16 and UTF-8 conversions,
// from worked lines; built and run on both platforms.
#include "io/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gaspall {
namespace {

// The arguments of `line`, through a text buffer of exactly the size that
// SplitCommandLine asks for, followed by guard units that must stay intact.
std::vector<std::u16string> Split(const std::u16string& line) {
  constexpr char16_t kGuard = 0xBEEF;
  std::u16string text(line.size() + 1 + 4, kGuard);
  std::vector<const char16_t*> starts(line.size() + 1);
  const int count =
      SplitCommandLine(line.c_str(), &text[0], starts.data(), static_cast<int>(starts.size()));
  EXPECT_EQ(text.substr(line.size() + 1), std::u16string(4, kGuard)) << "written past the room";
  std::vector<std::u16string> arguments;
  for (int i = 0; i < count; ++i) arguments.emplace_back(starts[i]);
  return arguments;
}

std::string Show(const std::u16string& text) {
  std::string shown;
  for (char16_t c : text) {
    if (c >= 32 && c < 127) {
      shown += static_cast<char>(c);
    } else {
      shown += "\\u" + std::to_string(static_cast<unsigned>(c));
    }
  }
  return shown;
}

TEST(SplitCommandLine, LinesAndTheirArguments) {
  const struct {
    std::u16string line;
    std::vector<std::u16string> arguments;
  } cases[] = {
      {u"", {}},
      {u" \t ", {}},
      {u"gaspall.exe face.ttf", {u"gaspall.exe", u"face.ttf"}},
      // What Explorer runs for a file dropped on the program.
      {u"\"C:\\Program Files\\gaspall.exe\" \"C:\\path\\face.ttf\"",
       {u"C:\\Program Files\\gaspall.exe", u"C:\\path\\face.ttf"}},
      // Codes 1 to 32 separate, and a run of them is one separator.
      {u"x\t\r\n\001a\037 \013b", {u"x", u"a", u"b"}},
      // Above 32 nothing separates: DEL and a no-break space are ordinary.
      {u"x a\177b c\u00a0d", {u"x", u"a\177b", u"c\u00a0d"}},
      // Empty quotes where an argument would begin are no argument.
      {u"x \"\" face.ttf", {u"x", u"face.ttf"}},
      {u"x \"\"\"\" \"\" face.ttf \"\"", {u"x", u"face.ttf"}},
      {u"\"\" x", {u"x"}},
      {u"x \"\"face.ttf", {u"x", u"face.ttf"}},
      // ... but within an argument they are an empty quoted part.
      {u"x a\"\"b face.ttf\"\"", {u"x", u"ab", u"face.ttf"}},
      // Quoted and unquoted parts of one argument, spaces kept inside.
      {u"x fa\"ce .t\"tf", {u"x", u"face .ttf"}},
      {u"x \"a\"\"b\"", {u"x", u"ab"}},
      {u"x \"one arg\"two \"three", {u"x", u"one argtwo", u"three"}},
      // A quoted part runs to the end of the line when nothing closes it.
      {u"x \"unterminated  arg", {u"x", u"unterminated  arg"}},
      // A lone quote at the end opens an empty part: an empty argument.
      {u"x \"", {u"x", u""}},
      {u"x \"\"\"", {u"x", u""}},
      // No escapes: a backslash is an ordinary character, also before a quote.
      {u"x \"sub dir\\\"face.ttf", {u"x", u"sub dir\\face.ttf"}},
      {u"x a\\\\\"b c\" d", {u"x", u"a\\\\b c", u"d"}},
      {u"x \\\"a b\\\"", {u"x", u"\\a b\\"}},
      // Characters beyond the Basic Multilingual Plane are two units each.
      {u"x \u00e9t\u00e9.ttf \U0001F600", {u"x", u"\u00e9t\u00e9.ttf", u"\U0001F600"}},
  };
  for (const auto& c : cases) {
    const std::vector<std::u16string> got = Split(c.line);
    std::string shown;
    for (const std::u16string& argument : got) shown += "[" + Show(argument) + "]";
    EXPECT_EQ(got, c.arguments) << "line: " << Show(c.line) << "\nsplit: " << shown;
  }
}

TEST(SplitCommandLine, CountsEveryArgumentButStoresOnlyWhatFits) {
  const std::u16string line = u"prog a \"b c\" d";
  std::u16string text(line.size() + 1, u'\0');
  const char16_t* starts[2] = {nullptr, nullptr};
  EXPECT_EQ(SplitCommandLine(line.c_str(), &text[0], starts, 2), 4);
  EXPECT_EQ(std::u16string(starts[0]), u"prog");
  EXPECT_EQ(std::u16string(starts[1]), u"a");
  // Text for all four: "prog", "a", "b c", "d", each with its NUL.
  EXPECT_EQ(text,
            std::u16string(u"prog\0a\0b c\0d\0", 13) + std::u16string(line.size() + 1 - 13, u'\0'));
}

TEST(Utf8FromUtf16, CharactersPairsAndLoneSurrogates) {
  const struct {
    std::u16string utf16;
    std::string utf8;
  } cases[] = {
      {u"", ""},
      {u"face.ttf", "face.ttf"},
      {u"\u00e9", "\xC3\xA9"},
      {u"\u20ac", "\xE2\x82\xAC"},
      {u"\uffff", "\xEF\xBF\xBF"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
      // Surrogates without their partner, as a Windows name may hold them.
      {std::u16string(1, 0xD800), "\xED\xA0\x80"},
      {std::u16string(1, 0xDFFF), "\xED\xBF\xBF"},
      {std::u16string{0xDBFF, u'a'}, "\355\257\277a"},
      {std::u16string{0xDC00, 0xD800}, "\xED\xB0\x80\xED\xA0\x80"},
  };
  for (const auto& c : cases) {
    char out[16];
    const long length = Utf8FromUtf16(c.utf16.c_str(), out, sizeof out);
    ASSERT_EQ(length, static_cast<long>(c.utf8.size())) << Show(c.utf16);
    EXPECT_EQ(std::string(out), c.utf8) << Show(c.utf16);
    // And back, unit for unit.
    char16_t back[16];
    ASSERT_EQ(Utf16FromUtf8(out, back, 16), static_cast<long>(c.utf16.size())) << Show(c.utf16);
    EXPECT_EQ(std::u16string(back), c.utf16);
  }
}

TEST(Utf16FromUtf8, BytesThatAreNoTextAreRefused) {
  const char* cases[] = {
      "\x80",              // a continuation byte first
      "a\xC3",             // cut at the end
      "\xC3(",             // cut before an ordinary byte
      "\xE2\x82",          // three bytes cut after two
      "\xC0\x80",          // overlong NUL
      "\xC1\xBF",          // overlong 'DEL'
      "\xE0\x80\x80",      // overlong in three bytes
      "\xF0\x80\x80\x80",  // overlong in four bytes
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF8\x88\x80\x80\x80",
      "\xFF",
  };
  for (const char* text : cases) {
    char16_t out[16];
    EXPECT_EQ(Utf16FromUtf8(text, out, 16), kTextNotUtf8) << text;
  }
}

TEST(TextConversions, ExactRoomFitsAndOneLessDoesNot) {
  // "é😀": 6 bytes of UTF-8 in 3 units of UTF-16, each with its NUL.
  const std::u16string wide = u"\u00e9\U0001F600";
  const std::string narrow = "\xC3\xA9\xF0\x9F\x98\x80";
  char out8[7];
  EXPECT_EQ(Utf8FromUtf16(wide.c_str(), out8, 7), 6);
  EXPECT_EQ(Utf8FromUtf16(wide.c_str(), out8, 6), kTextDoesNotFit);
  EXPECT_EQ(Utf8FromUtf16(u"", out8, 0), kTextDoesNotFit);
  char16_t out16[4];
  EXPECT_EQ(Utf16FromUtf8(narrow.c_str(), out16, 4), 3);
  EXPECT_EQ(Utf16FromUtf8(narrow.c_str(), out16, 3), kTextDoesNotFit);
  EXPECT_EQ(Utf16FromUtf8("", out16, 0), kTextDoesNotFit);
}

}  // namespace
}  // namespace gaspall
