// The Linux side of the platform layer: its failure codes and its expansion
// of a path, from worked values, and its blocks for a file's bytes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/codes.h"
#include "io/platform.h"
#include "io/platform_linux.h"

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

// Blocks for a file's bytes of 64 KiB and more lie on 2 MiB boundaries and
// hold every byte asked for; smaller ones come from malloc. Each goes back
// the way it came when its owner goes (under AddressSanitizer, a mapped
// block given to free would be reported). Several at once, twice over, so
// that the blocks given back are taken anew.
TEST(TakeFileMemory, BlocksLieOnLargePagesAndGoBackTheWayTheyCame) {
  constexpr uint64_t kLargePage = uint64_t{2} << 20;
  const uint64_t sizes[] = {64 << 10, kLargePage, kLargePage + 1, 3 * kLargePage + 5,
                            100 << 10, 5 << 20, 70 << 10, 1};
  for (int round = 0; round < 2; ++round) {
    std::vector<FileMemory> blocks(sizeof sizes / sizeof sizes[0]);
    for (size_t i = 0; i < blocks.size(); ++i) {
      const uint64_t size = sizes[i];
      ASSERT_FALSE(TakeFileMemory(size, blocks[i]).Failed()) << size;
      uint8_t* block = blocks[i].Bytes;
      ASSERT_NE(block, nullptr) << size;
      if (size >= (64 << 10)) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % kLargePage, 0u) << size;
      }
      std::memset(block, 0xA5, size);  // every byte is there and writable
      EXPECT_EQ(block[size - 1], 0xA5);
    }
  }
  // A claim no address space can hold fails, as a value, marked with where
  // it was asked.
  FileMemory huge;
  const Failure failure = TakeFileMemory(UINT64_MAX - 5, huge);
  EXPECT_EQ(failure.Kind, FailureKind::kMemory);
  EXPECT_NE(failure.Address, 0u);
  EXPECT_EQ(huge.Bytes, nullptr);
}

// A block that holds the size asked for serves again as it is, up to the
// whole 2 MiB pages it was mapped with; a larger size takes a new block, the
// old one given back first, and a small block from malloc makes way for a
// mapped one the same way. A claim that fails leaves no block.
TEST(TakeFileMemory, ABlockThatHoldsTheSizeServesAgain) {
  constexpr uint64_t kLargePage = uint64_t{2} << 20;
  FileMemory memory;
  ASSERT_FALSE(TakeFileMemory(100 << 10, memory).Failed());
  uint8_t* const first = memory.Bytes;
  std::memset(first, 0x5A, 100 << 10);
  for (const uint64_t size : {uint64_t{10}, uint64_t{1} << 20, kLargePage}) {
    ASSERT_FALSE(TakeFileMemory(size, memory).Failed()) << size;
    EXPECT_EQ(memory.Bytes, first) << size;
    EXPECT_EQ(memory.Bytes[(100 << 10) - 1], 0x5A) << size;
  }
  ASSERT_FALSE(TakeFileMemory(kLargePage + 1, memory).Failed());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(memory.Bytes) % kLargePage, 0u);
  EXPECT_GE(memory.Room, kLargePage + 1);
  std::memset(memory.Bytes, 0xA5, kLargePage + 1);

  FileMemory small;
  ASSERT_FALSE(TakeFileMemory(1000, small).Failed());
  uint8_t* const malloced = small.Bytes;
  ASSERT_FALSE(TakeFileMemory(999, small).Failed());
  EXPECT_EQ(small.Bytes, malloced);
  ASSERT_FALSE(TakeFileMemory(64 << 10, small).Failed());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(small.Bytes) % kLargePage, 0u);
  std::memset(small.Bytes, 0xA5, 64 << 10);

  const Failure failure = TakeFileMemory(UINT64_MAX - 5, memory);
  EXPECT_EQ(failure.Kind, FailureKind::kMemory);
  EXPECT_EQ(memory.Bytes, nullptr);
  EXPECT_EQ(memory.Room, 0u);
}

}  // namespace
}  // namespace gaspall
