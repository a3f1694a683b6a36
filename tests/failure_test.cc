// The failure route's texts and the driver's name building, from worked
// values.
#include <gtest/gtest.h>

#include <string>

#include "driver/backup.h"
#include "driver/report.h"
#include "base/codes.h"

namespace gaspall {
namespace {

// Codes with no text of their own become "I/O error " and the signed decimal: 32 does so although
// 2 to 5 and 100 have texts, and both ends of int32_t must come out whole.
TEST(IoErrorText, TableRowsAndTheDecimalFallback) {
  const struct {
    int32_t code;
    const char* text;
  } cases[] = {
      {2, "File not found"},       {3, "Invalid filename"},      {4, "Too many open files"},
      {5, "File access denied"},   {100, "Read beyond end of file"}, {101, "Disk full"},
      {106, "Invalid numeric input"}, {32, "I/O error 32"},      {0, "I/O error 0"},
      {-5, "I/O error -5"},        {-75, "I/O error -75"},
      {2147483647, "I/O error 2147483647"}, {-2147483647 - 1, "I/O error -2147483648"},
  };
  for (const auto& c : cases) {
    char text[kMessageCapacity];
    IoErrorText(c.code, text);
    EXPECT_STREQ(text, c.text) << c.code;
  }
}

// The location is padded to eight upper-case hex digits, so 0xABCD gives 0000ABCD. The first line
// ends in a bare \n, the second in \r\n, and a stop is added only to a message that is neither
// empty nor already ends with one.
TEST(FormatReport, TwoLinesByteForByte) {
  const struct {
    const char* class_name;
    uint32_t location;
    const char* message;
    const char* expected;
  } cases[] = {
      {"EInOutError", 0xABCD, "File not found",
       "Exception EInOutError in module gaspall at 0000ABCD.\nFile not found.\r\n"},
      {"EOutOfMemory", 0xFFFFFFFF, "Out of memory",
       "Exception EOutOfMemory in module gaspall at FFFFFFFF.\nOut of memory.\r\n"},
      {"EInOutError", 0, "Ends with a stop.",
       "Exception EInOutError in module gaspall at 00000000.\nEnds with a stop.\r\n"},
      {"EInOutError", 0x10, "", "Exception EInOutError in module gaspall at 00000010.\n\r\n"},
  };
  for (const auto& c : cases) {
    char out[kReportCapacity];
    // Building the string from the returned length checks that count too: one byte too many or too
    // few fails the comparison.
    const size_t length = FormatReport(c.class_name, "gaspall", c.location, c.message, out);
    EXPECT_EQ(std::string(out, length), c.expected);
  }
}

TEST(BackupCandidate, TwoUpperCaseHexDigitsOrTheFallback) {
  const struct {
    int number;
    const char* name;
  } cases[] = {{0, "/d/f.ttf.$00"},  {9, "/d/f.ttf.$09"},  {10, "/d/f.ttf.$0A"},
               {15, "/d/f.ttf.$0F"}, {16, "/d/f.ttf.$10"}, {255, "/d/f.ttf.$FF"},
               {kFallbackBackup, "/d/f.ttf.$$$"}};
  for (const auto& c : cases) {
    NameBuffer name;
    // A false result ends the test here, before the name is read.
    ASSERT_TRUE(BackupCandidate("/d/f.ttf", c.number, name));
    EXPECT_STREQ(name, c.name);
  }
  NameBuffer name;
  ASSERT_TRUE(BackupCandidate("", 0, name));
  EXPECT_STREQ(name, ".$00");
  // The suffix ".$00" takes four bytes and the terminator one, so a path of kNameCapacity - 5
  // bytes just fits and one more byte must be refused.
  const std::string longest(kNameCapacity - 5, 'x');
  EXPECT_TRUE(BackupCandidate(longest.c_str(), 0, name));
  EXPECT_FALSE(BackupCandidate((longest + "x").c_str(), 0, name));
}

}  // namespace
}  // namespace gaspall
