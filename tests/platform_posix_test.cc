// The Linux side of the platform layer: its failure codes and its expansion
// of a path, from worked values.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "io/failure.h"
#include "io/platform_posix.h"

namespace gaspall {
namespace {

TEST(IoCodeFromErrno, LinuxErrorsMapOntoTheTableOrOutsideIt) {
  const struct {
    int err;
    bool directory_missing;
    int32_t code;
  } cases[] = {
      {ENOENT, false, 2}, {ENOENT, true, 3},  {ENOTDIR, false, 3}, {EMFILE, false, 4},
      {ENFILE, false, 4}, {EACCES, false, 5}, {EPERM, false, 5},   {EROFS, false, 5},
      {ENOSPC, false, 101}, {EDQUOT, false, 101}, {EFBIG, false, 101},
      // Linux numbers that equal rows of the table must not read as them.
      {EIO, false, -5},   {ENETDOWN, false, -100}, {ENETUNREACH, false, -101},
      {EISCONN, false, -106}, {EEXIST, false, -17}, {EOVERFLOW, false, kCodeTooLarge},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IoCodeFromErrno(c.err, c.directory_missing), c.code) << c.err;
  }
}

TEST(FullPath, ExpandedFromTheTextAndWorkingDirectoryAlone) {
  const struct {
    const char* path;
    const char* working_directory;
    const char* full;
  } cases[] = {
      {"fonts/face.ttf", "/data", "/data/fonts/face.ttf"},
      {"face.ttf", "/", "/face.ttf"},
      {"../other/./face.ttf", "/data/fonts", "/data/other/face.ttf"},
      {"/abs//dir/../face.ttf", "/ignored", "/abs/face.ttf"},
      {"../../../../face.ttf", "/a", "/face.ttf"},
      {"./", "/data", "/data"},
      {"..", "/", "/"},
      {"", "/data", ""},
      {"does/not/exist/x.ttf", "/nowhere/at/all", "/nowhere/at/all/does/not/exist/x.ttf"},
  };
  for (const auto& c : cases) {
    NameBuffer full;
    ASSERT_TRUE(FullPath(c.path, c.working_directory, full)) << c.path;
    EXPECT_STREQ(full, c.full) << c.path;
  }
  NameBuffer full;
  const std::string too_long(kNameCapacity, 'x');
  EXPECT_FALSE(FullPath(too_long.c_str(), "/", full));
}

}  // namespace
}  // namespace gaspall
