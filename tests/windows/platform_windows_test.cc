// The Windows side of the platform layer, run under Wine or on Windows: its
// failure codes, its name limits, and each file operation on real files.
#include "io/platform_windows.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#undef DeleteFile  // windows.h makes it a macro; here it is the tool's function

#include "io/failure.h"
#include "io/platform.h"
#include "test_support.h"

namespace gaspall {
namespace {

using gaspall_test::Bytes;
using gaspall_test::Exists;
using gaspall_test::ReadWholeFile;
using gaspall_test::ScratchDir;
using gaspall_test::WriteWholeFile;

// The code of `result`, its pending code cleared for the next operation.
int32_t CodeOf(IoResult result) {
  PendingIoCode = 0;
  return result.Code;
}

std::string Repeat(const std::string& text, int count) {
  std::string repeated;
  for (int i = 0; i < count; ++i) repeated += text;
  return repeated;
}

TEST(IoCodeFromWindowsError, TableCodesFullDisksAndTheRestKeptApart) {
  const struct {
    uint32_t error;
    int32_t code;
    const char* text;
  } cases[] = {
      {ERROR_FILE_NOT_FOUND, 2, "File not found"},
      {ERROR_PATH_NOT_FOUND, 3, "Invalid filename"},
      {ERROR_TOO_MANY_OPEN_FILES, 4, "Too many open files"},
      {ERROR_ACCESS_DENIED, 5, "File access denied"},
      {ERROR_HANDLE_DISK_FULL, 101, "Disk full"},
      {ERROR_DISK_FULL, 101, "Disk full"},
      {ERROR_SHARING_VIOLATION, 32, "I/O error 32"},
      {ERROR_LOCK_VIOLATION, 33, "I/O error 33"},
      {ERROR_ALREADY_EXISTS, 183, "I/O error 183"},
      {ERROR_FILENAME_EXCED_RANGE, 206, "I/O error 206"},
      {ERROR_INVALID_NAME, 123, "I/O error 123"},
      {ERROR_NOT_SAME_DEVICE, 17, "I/O error 17"},
      // Windows' own 100 to 106 must not read as the tool's codes.
      {ERROR_TOO_MANY_SEMAPHORES, -100, "I/O error -100"},
      {ERROR_EXCL_SEM_ALREADY_OWNED, -101, "I/O error -101"},
      {ERROR_SEM_IS_SET, -102, "I/O error -102"},
      {ERROR_TOO_MANY_SEM_REQUESTS, -103, "I/O error -103"},
      {ERROR_INVALID_AT_INTERRUPT_TIME, -104, "I/O error -104"},
      {ERROR_SEM_OWNER_DIED, -105, "I/O error -105"},
      {ERROR_SEM_USER_LIMIT, -106, "I/O error -106"},
      {ERROR_HANDLE_EOF, 38, "I/O error 38"},
      {ERROR_DISK_CHANGE, 107, "I/O error 107"},
      {ERROR_NETNAME_DELETED, 64, "I/O error 64"},
      // No failure code may be 0.
      {NO_ERROR, 31, "I/O error 31"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IoCodeFromWindowsError(c.error), c.code) << c.error;
    char text[32];
    IoErrorText(IoCodeFromWindowsError(c.error), text);
    EXPECT_STREQ(text, c.text) << c.error;
  }
}

TEST(WindowsFailures, RealFailuresGiveWindowsCodes) {
  ScratchDir dir;
  WriteWholeFile(dir / "face.ttf", Bytes{1, 2, 3, 4});
  WriteWholeFile(dir / "other.ttf", Bytes{5});
  ByteFile file;
  EXPECT_EQ(CodeOf(OpenForLooking(file, (dir / "missing.ttf").c_str())), 2);
  EXPECT_EQ(CodeOf(OpenForLooking(file, (dir / "no/such/folder/face.ttf").c_str())), 3);
  EXPECT_EQ(CodeOf(DeleteFile((dir / "missing.ttf").c_str())), 2);
  bool renamed = true;
  EXPECT_EQ(
      CodeOf(RenameNoReplace((dir / "face.ttf").c_str(), (dir / "other.ttf").c_str(), renamed)),
      183);
  EXPECT_FALSE(renamed);
  EXPECT_TRUE(ReadWholeFile(dir / "face.ttf") == (Bytes{1, 2, 3, 4}));
  EXPECT_TRUE(ReadWholeFile(dir / "other.ttf") == (Bytes{5}));
  // A file held by a handle that shares nothing.
  const HANDLE held = CreateFileA((dir / "face.ttf").c_str(), GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(CodeOf(OpenForLooking(file, (dir / "face.ttf").c_str())), 32);
  EXPECT_EQ(CodeOf(OpenExisting(file, (dir / "face.ttf").c_str())), 32);
  CloseHandle(held);
  EXPECT_FALSE(file.IsOpen());
}

TEST(ExpandPath, GetFullPathNameForms) {
  wchar_t current[MAX_PATH];
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, current), 0u);
  char cwd[4 * MAX_PATH];
  ASSERT_GT(WideCharToMultiByte(CP_UTF8, 0, current, -1, cwd, sizeof cwd, nullptr, nullptr), 0);
  std::string base = cwd;
  if (base.back() != '\\') base += '\\';
  const struct {
    std::string path;
    std::string full;
  } cases[] = {
      {"face.ttf", base + "face.ttf"},
      {"a\\..\\b/./c.ttf", base + "b\\c.ttf"},
      {"C:\\fonts\\.\\x\\..\\face.ttf", "C:\\fonts\\face.ttf"},
      {"Z:/tmp//face.ttf", "Z:\\tmp\\face.ttf"},
      {"", ""},
  };
  for (const auto& c : cases) {
    NameBuffer full;
    ASSERT_FALSE(CodeOf(ExpandPath(c.path.c_str(), full))) << c.path;
    EXPECT_EQ(std::string(full), c.full) << c.path;
  }
}

TEST(CheckNameLimits, FontPath256AndEveryOtherName259) {
  // C: and folders of a backslash and eight letters each, then the name: the
  // full path is exactly `length` units long, none of it on disk.
  auto full_path_of_length = [](size_t length, size_t name_length) {
    std::string path = "C:";
    while (path.size() + 9 + 1 + 1 + 1 + name_length <= length) path += "\\dddddddd";
    path += "\\" + std::string(length - path.size() - 1 - name_length - 1, 'd');
    path += "\\" + std::string(name_length, 'n');
    EXPECT_EQ(path.size(), length);
    return path;
  };
  const struct {
    const char* what;
    std::string font;
    int32_t code;
  } cases[] = {
      // The backup name (the full path and ".$$$") at 259 and at 260 units.
      {"backup 259", full_path_of_length(255, 30), 0},
      {"backup 260", full_path_of_length(256, 30), 206},
      // The temporary name (the folder, a backslash and 21 units) at 259 and 260,
      // beside a name short enough that the backup name is shorter.
      {"temporary 259", full_path_of_length(238 + 5, 5), 0},
      {"temporary 260", full_path_of_length(239 + 5, 5), 206},
      // The font path as given, though it resolves to a short name.
      {"given 256", Repeat(".\\", 125) + "ff.ttf", 0},
      {"given 257", Repeat(".\\", 125) + "fff.ttf", 206},
      // Units, not bytes: 255 characters of two bytes each in UTF-8.
      {"two-byte 255", "C:\\" + Repeat("\xC3\xA9", 252), 0},
  };
  for (const auto& c : cases) {
    NameBuffer full, backup;
    ASSERT_FALSE(CodeOf(ExpandPath(c.font.c_str(), full))) << c.what;
    std::snprintf(backup, sizeof backup, "%s.$$$", full);
    EXPECT_EQ(CodeOf(CheckNameLimits(c.font.c_str(), backup)), c.code) << c.what;
  }
}

TEST(NameTaken, AnEntryOtherThanAFolder) {
  ScratchDir dir;
  WriteWholeFile(dir / "face.ttf", Bytes{1});
  ASSERT_TRUE(CreateDirectoryA((dir / "folder.ttf").c_str(), nullptr));
  EXPECT_TRUE(NameTaken((dir / "face.ttf").c_str()));
  EXPECT_FALSE(NameTaken((dir / "folder.ttf").c_str()));
  EXPECT_FALSE(NameTaken((dir / "missing.ttf").c_str()));
  EXPECT_FALSE(NameTaken((dir / "missing/face.ttf").c_str()));
  EXPECT_EQ(PendingIoCode, 0);
}

TEST(RenameNoReplace, MovesButNeverReplacesAFileOrAFolder) {
  ScratchDir dir;
  WriteWholeFile(dir / "face.ttf", Bytes{1, 2});
  bool renamed = false;
  ASSERT_FALSE(
      CodeOf(RenameNoReplace((dir / "face.ttf").c_str(), (dir / "face.ttf.$00").c_str(), renamed)));
  EXPECT_TRUE(renamed);
  EXPECT_FALSE(Exists(dir / "face.ttf"));
  EXPECT_TRUE(ReadWholeFile(dir / "face.ttf.$00") == (Bytes{1, 2}));
  // Onto a folder of that name: refused, nothing moved.
  ASSERT_TRUE(CreateDirectoryA((dir / "face.ttf.$01").c_str(), nullptr));
  EXPECT_EQ(CodeOf(RenameNoReplace((dir / "face.ttf.$00").c_str(), (dir / "face.ttf.$01").c_str(),
                                   renamed)),
            183);
  EXPECT_FALSE(renamed);
  EXPECT_TRUE(ReadWholeFile(dir / "face.ttf.$00") == (Bytes{1, 2}));
}

TEST(ReadFileFacts, RegularFilesFoldersAndDevices) {
  ScratchDir dir;
  WriteWholeFile(dir / "face.ttf", Bytes(1234, 7));
  WriteWholeFile(dir / "other.ttf", Bytes(10, 7));
  ASSERT_TRUE(CreateDirectoryA((dir / "folder.ttf").c_str(), nullptr));
  const struct {
    std::string name;
    bool regular;
    uint64_t size;
  } cases[] = {
      {dir / "face.ttf", true, 1234},
      {dir / "other.ttf", true, 10},
      {dir / "folder.ttf", false, 0},
      {"NUL", false, 0},
  };
  std::vector<FileFacts> seen;
  for (const auto& c : cases) {
    ByteFile file;
    ASSERT_FALSE(CodeOf(OpenForLooking(file, c.name.c_str()))) << c.name;
    FileFacts facts;
    ASSERT_FALSE(CodeOf(ReadFileFacts(file, facts))) << c.name;
    EXPECT_EQ(facts.Regular, c.regular) << c.name;
    if (c.regular) {
      EXPECT_EQ(facts.Size, c.size) << c.name;
    }
    ASSERT_FALSE(CodeOf(CloseFile(file)));
    seen.push_back(facts);
  }
  // The identity: the same for the same file, another for another file.
  ByteFile again;
  ASSERT_FALSE(CodeOf(OpenExisting(again, (dir / "face.ttf").c_str())));
  FileFacts facts;
  ASSERT_FALSE(CodeOf(ReadFileFacts(again, facts)));
  ASSERT_FALSE(CodeOf(CloseFile(again)));
  EXPECT_EQ(facts.Device, seen[0].Device);
  EXPECT_EQ(facts.Inode, seen[0].Inode);
  EXPECT_NE(seen[1].Inode, seen[0].Inode);
}

TEST(ReopenForWriting, TheFileLookedAtUnderItsNewNameOrNothing) {
  ScratchDir dir;
  const std::string font = dir / "face.ttf";
  const std::string backup = dir / "face.ttf.$00";
  WriteWholeFile(font, Bytes{1, 2, 3});
  ByteFile looked;
  ASSERT_FALSE(CodeOf(OpenForLooking(looked, font.c_str())));
  FileFacts facts;
  ASSERT_FALSE(CodeOf(ReadFileFacts(looked, facts)));
  // Renamed while the look holds it open.
  bool renamed = false;
  ASSERT_FALSE(CodeOf(RenameNoReplace(font.c_str(), backup.c_str(), renamed)));
  ByteFile file;
  bool through_proc = true;
  ASSERT_FALSE(CodeOf(ReopenForWriting(looked, facts, backup.c_str(), file, through_proc)));
  EXPECT_FALSE(through_proc);
  uint8_t bytes[8];
  uint64_t got = 0;
  ASSERT_FALSE(CodeOf(ReadUpTo(file, 0, bytes, sizeof bytes, got)));
  EXPECT_EQ(got, 3u);
  ASSERT_FALSE(CodeOf(CloseFile(file)));

  // Another file has taken the name meanwhile (made while the first still
  // exists, so that it cannot reuse its identity).
  WriteWholeFile(dir / "replacement", Bytes{9, 9, 9});
  ASSERT_FALSE(CodeOf(CloseFile(looked)));
  ASSERT_FALSE(CodeOf(DeleteFile(backup.c_str())));
  ASSERT_FALSE(CodeOf(RenameNoReplace((dir / "replacement").c_str(), backup.c_str(), renamed)));
  EXPECT_EQ(CodeOf(ReopenForWriting(looked, facts, backup.c_str(), file, through_proc)),
            kCodeFileReplaced);
  EXPECT_FALSE(file.IsOpen());
}

TEST(PiecesAndReads, PositionedWritesAndReadsUpToTheEnd) {
  ScratchDir dir;
  ByteFile file;
  ASSERT_FALSE(CodeOf(CreateEmpty(file, (dir / "out").c_str())));
  const uint8_t first[] = {1, 2, 3};
  const uint8_t second[] = {4, 5};
  const WritePiece pieces[] = {{first, 3}, {second, 2}, {first, 0}, {second, 1}};
  uint64_t written = 0;
  ASSERT_FALSE(CodeOf(WritePieces(file, pieces, 4, 5, written)));
  EXPECT_EQ(written, 6u);
  const struct {
    uint64_t position, count, got;
    Bytes bytes;
  } reads[] = {
      {0, 11, 11, {0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 4}},
      {4, 100, 7, {0, 1, 2, 3, 4, 5, 4}},
      {10, 1, 1, {4}},
      {11, 5, 0, {}},
      {uint64_t{1} << 40, 5, 0, {}},
  };
  for (const auto& r : reads) {
    Bytes buffer(r.count, 0xEE);
    uint64_t got = 99;
    ASSERT_FALSE(CodeOf(ReadUpTo(file, r.position, buffer.data(), r.count, got))) << r.position;
    EXPECT_EQ(got, r.got) << r.position;
    buffer.resize(got);
    EXPECT_TRUE(buffer == r.bytes) << r.position;
  }
  ASSERT_FALSE(CodeOf(CloseFile(file)));
}

// A new font made under a temporary name in the font's folder and renamed
// over the font's name.
class NewFileTest : public testing::Test {
 protected:
  void SetUp() override {
    font_ = dir_ / "face.ttf";
    WriteWholeFile(font_, Bytes{0xAA});
  }

  // The names in the folder, but the font's own.
  std::vector<std::string> Others() {
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    const HANDLE search = FindFirstFileA((dir_ / "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
      const std::string name = found.cFileName;
      if (name != "." && name != ".." && name != "face.ttf") names.push_back(name);
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return names;
  }

  ScratchDir dir_;
  std::string font_;
};

TEST_F(NewFileTest, WrittenUnderATemporaryNameThenPublished) {
  NewFile file;
  ASSERT_FALSE(CodeOf(OpenNewFileDirectory(file, font_.c_str())));
  ASSERT_FALSE(CodeOf(CreateNewFile(file, true)));
  // .gaspall- and 12 letters and digits, beside the font, open to no one else.
  const std::string temporary = file.TemporaryName;
  ASSERT_EQ(temporary.size(), 21u);
  EXPECT_EQ(temporary.compare(0, 9, ".gaspall-"), 0);
  for (char c : temporary.substr(9)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
  EXPECT_EQ(Others(), std::vector<std::string>{temporary});
  ByteFile other;
  EXPECT_EQ(CodeOf(OpenForLooking(other, (dir_ / temporary).c_str())), 32);

  const uint8_t bytes[] = {1, 2, 3, 4, 5};
  const WritePiece piece{bytes, 5};
  uint64_t written = 0;
  ASSERT_FALSE(CodeOf(WritePieces(file.File, &piece, 1, 0, written)));
  ASSERT_FALSE(CodeOf(MatchAccess(file, file.File, FileFacts{})));
  ASSERT_FALSE(CodeOf(SyncNewFile(file)));
  ASSERT_FALSE(CodeOf(NameNewFile(file)));
  ASSERT_FALSE(CodeOf(PublishNewFile(file)));
  ASSERT_FALSE(CodeOf(SyncNewFileDirectory(file)));
  EXPECT_STREQ(file.TemporaryName, "");
  ASSERT_FALSE(CodeOf(CloseFile(file.File)));
  EXPECT_TRUE(ReadWholeFile(font_) == (Bytes{1, 2, 3, 4, 5}));
  EXPECT_TRUE(Others().empty());
}

TEST_F(NewFileTest, AFailedPublishOrARunThatFailsLeavesNoTemporaryName) {
  // The font's name is a folder now: the rename fails, the font's name
  // keeps the folder, and the temporary file is gone.
  NewFile publishing;
  ASSERT_FALSE(CodeOf(OpenNewFileDirectory(publishing, font_.c_str())));
  ASSERT_TRUE(DeleteFileA(font_.c_str()));
  ASSERT_TRUE(CreateDirectoryA(font_.c_str(), nullptr));
  ASSERT_FALSE(CodeOf(CreateNewFile(publishing, false)));
  ASSERT_EQ(Others().size(), 1u);
  EXPECT_NE(CodeOf(PublishNewFile(publishing)), 0);
  EXPECT_FALSE(publishing.File.IsOpen());
  EXPECT_TRUE(Others().empty());
  EXPECT_TRUE(GetFileAttributesA(font_.c_str()) & FILE_ATTRIBUTE_DIRECTORY);
  ASSERT_TRUE(RemoveDirectoryA(font_.c_str()));

  // A run that fails after making its new file removes it on the way out.
  NewFile failing;
  ASSERT_FALSE(CodeOf(OpenNewFileDirectory(failing, font_.c_str())));
  ASSERT_FALSE(CodeOf(CreateNewFile(failing, false)));
  ASSERT_EQ(Others().size(), 1u);
  DiscardTemporaryName();
  EXPECT_FALSE(failing.File.IsOpen());
  EXPECT_STREQ(failing.TemporaryName, "");
  EXPECT_TRUE(Others().empty());
  DiscardTemporaryName();  // nothing left to do
}

TEST_F(NewFileTest, AFolderThatIsNotThereFailsBeforeAnything) {
  NewFile file;
  EXPECT_EQ(CodeOf(OpenNewFileDirectory(file, (dir_ / "missing/face.ttf").c_str())), 3);
}

TEST(ExecutableName, TheRunningProgramsFileName) {
  char name[kModuleNameCapacity];
  ExecutableName(name);
  EXPECT_STREQ(name, "platform_windows_test.exe");
}

TEST(PrepareProcess, NoErrorBoxes) {
  SetErrorMode(0);
  PrepareProcess();
  const UINT wanted = SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX;
  EXPECT_EQ(GetErrorMode() & wanted, wanted);
}

TEST(ImageBase, TheImageThatHoldsTheCode) {
  // The image starts with its DOS header, and this test's code lies within
  // the size its headers give, so every location is an offset into it.
  const auto* base = reinterpret_cast<const uint8_t*>(ImageBase());
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
  const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const uint32_t size = headers->OptionalHeader.SizeOfImage;
  const uint32_t location = RaiseLocation(reinterpret_cast<const char*>(&CodeOf) + 1);
  EXPECT_GT(location, 0u);
  EXPECT_LT(location, size);
}

}  // namespace
}  // namespace gaspall
