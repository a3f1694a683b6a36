// The Windows side of the platform layer, run under Wine or on Windows: its
// failure codes, its name limits, and each file operation on real files in
// the font's open folder.
#include "io/platform_windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#undef DeleteFile  // windows.h makes it a macro; here it is the tool's function

#include "base/codes.h"
#include "io/platform.h"
#include "io/process.h"
#include "test_support.h"

namespace gaspall {
namespace {

using gaspall_test::Bytes;
using gaspall_test::Exists;
using gaspall_test::ReadWholeFile;
using gaspall_test::ScratchDir;
using gaspall_test::WriteWholeFile;

// The code of `failure`: 0 when it succeeded. A file operation fails as a
// file failure with a code other than 0.
int32_t CodeOf(const Failure& failure) {
  if (!failure.Failed()) return 0;
  EXPECT_EQ(failure.Kind, FailureKind::kFile);
  EXPECT_NE(failure.Code, 0);
  return failure.Code;
}

std::string Repeat(const std::string& text, int count) {
  std::string repeated;
  for (int i = 0; i < count; ++i) repeated += text;
  return repeated;
}

// Wine's ntdll names its version; Windows' does not.
bool UnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// The names in `folder`, sorted.
std::vector<std::string> Listing(const std::string& folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA found;
  const HANDLE search = FindFirstFileA((folder + "/*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::string name = found.cFileName;
    if (name != "." && name != "..") names.push_back(name);
  } while (FindNextFileA(search, &found));
  FindClose(search);
  std::sort(names.begin(), names.end());
  return names;
}

// The identity of the file at `path` (its facts, read through a handle
// that follows nothing and reads nothing).
FileFacts FactsOf(const std::string& path) {
  FileFacts facts;
  const HANDLE handle =
      CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  EXPECT_NE(handle, INVALID_HANDLE_VALUE) << path;
  if (handle == INVALID_HANDLE_VALUE) return facts;
  ByteFile file;
  file.Handle = reinterpret_cast<intptr_t>(handle);
  EXPECT_EQ(CodeOf(ReadFileFacts(file, facts)), 0) << path;
  CloseHandle(handle);
  return facts;
}

// The bytes of the file at `path`, read sharing everything, so that a look
// that holds the entry with the right to move it does not refuse the read
// (ReadWholeFile's stream shares no right to delete).
Bytes ReadSharing(const std::string& path) {
  Bytes bytes;
  const HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(handle, INVALID_HANDLE_VALUE) << path;
  if (handle == INVALID_HANDLE_VALUE) return bytes;
  uint8_t buffer[4096];
  DWORD got = 0;
  while (ReadFile(handle, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  CloseHandle(handle);
  return bytes;
}

// A font path as a run takes it: its folder opened, the font looked at, a
// new file made; each closes (or, the new file, removes) itself as it goes,
// the new file first and the folder last.
struct FontRun {
  explicit FontRun(std::string font_path) : path(std::move(font_path)) {}
  // The code of opening the folder, then of looking at the font.
  int32_t Look() {
    const int32_t opened = CodeOf(OpenFontFolder(path.c_str(), folder));
    return opened != 0 ? opened : CodeOf(LookAtFont(folder, look));
  }
  // The first `count` bytes that the look reads.
  Bytes Read(uint64_t count) {
    Bytes bytes(count, 0xEE);
    uint64_t got = 0;
    EXPECT_EQ(CodeOf(ReadUpTo(look.Content, 0, bytes.data(), count, got)), 0);
    bytes.resize(got);
    return bytes;
  }

  const std::string path;  // FontFolder::Name points into it
  FontFolder folder;
  LookedFont look;
  NewFile made{folder};
};

// Writes `bytes` into the new file at 0.
void WriteAll(const ByteFile& file, const Bytes& bytes) {
  const WritePiece piece{bytes.data(), bytes.size()};
  uint64_t written = 0;
  ASSERT_EQ(CodeOf(WritePieces(file, &piece, 1, 0, written)), 0);
  ASSERT_EQ(written, bytes.size());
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
      // Windows' own 100 to 107 must not read as the tool's codes.
      {ERROR_TOO_MANY_SEMAPHORES, -100, "I/O error -100"},
      {ERROR_EXCL_SEM_ALREADY_OWNED, -101, "I/O error -101"},
      {ERROR_SEM_IS_SET, -102, "I/O error -102"},
      {ERROR_TOO_MANY_SEM_REQUESTS, -103, "I/O error -103"},
      {ERROR_INVALID_AT_INTERRUPT_TIME, -104, "I/O error -104"},
      {ERROR_SEM_OWNER_DIED, -105, "I/O error -105"},
      {ERROR_SEM_USER_LIMIT, -106, "I/O error -106"},
      {ERROR_HANDLE_EOF, 38, "I/O error 38"},
      {ERROR_DISK_CHANGE, -107, "I/O error -107"},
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
    // The backup name as the run makes it: the font's name in its folder.
    const size_t slash = c.font.find_last_of("\\/");
    std::snprintf(backup, sizeof backup, "%s.$$$", c.font.substr(slash + 1).c_str());
    EXPECT_EQ(CodeOf(CheckNameLimits(c.font.c_str(), full, backup)), c.code) << c.what;
  }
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
    const HANDLE handle = CreateFileA(c.name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << c.name;
    ByteFile file;
    file.Handle = reinterpret_cast<intptr_t>(handle);
    FileFacts facts;
    ASSERT_FALSE(CodeOf(ReadFileFacts(file, facts))) << c.name;
    EXPECT_EQ(facts.Regular, c.regular) << c.name;
    EXPECT_FALSE(facts.Link) << c.name;
    if (c.regular) {
      EXPECT_EQ(facts.Size, c.size) << c.name;
    }
    ASSERT_FALSE(CodeOf(CloseFile(file)));
    seen.push_back(facts);
  }
  // The identity: the same for the same file, another for another file.
  const FileFacts again = FactsOf(dir / "face.ttf");
  EXPECT_TRUE(SameFile(again, seen[0]));
  EXPECT_FALSE(SameFile(seen[1], seen[0]));
}

// What opening the folder and looking at the font make of a path: the
// code of the first step that fails.
TEST(LookAtFont, WhatEachPathLeadsTo) {
  ScratchDir dir;
  WriteWholeFile(dir / "face.ttf", Bytes{0, 1, 0, 0, 9});
  ASSERT_TRUE(CreateDirectoryA((dir / "folder.ttf").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryA((dir / "folder.ttf/sub").c_str(), nullptr));
  const struct {
    std::string path;
    int32_t code;
  } cases[] = {
      {dir / "face.ttf", 0},
      {dir / "folder.ttf/../face.ttf", 0},
      {dir / "missing.ttf", 2},
      {dir / "no/such/folder/face.ttf", 3},
      {dir / "face.ttf/inside.ttf", 3},  // a file where a folder should be
      {"", 3},
      {dir / "folder.ttf", kCodeNotRegularFile},
      {dir / "folder.ttf/", kCodeNotRegularFile},
      {dir / "folder.ttf\\", kCodeNotRegularFile},
      {dir / "folder.ttf/.", kCodeNotRegularFile},
      {dir / "folder.ttf/sub/..", kCodeNotRegularFile},
      {"NUL", kCodeNotRegularFile},
  };
  for (const auto& c : cases) {
    FontRun run(c.path);
    EXPECT_EQ(run.Look(), c.code) << c.path;
    if (c.code == 0) {
      EXPECT_EQ(run.Read(100), (Bytes{0, 1, 0, 0, 9})) << c.path;
    } else {
      EXPECT_FALSE(run.look.Content.IsOpen()) << c.path;
    }
  }
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"face.ttf", "folder.ttf"}));
}

TEST(LookAtFont, HoldsTheEntryAndReadsTheFileWhileOthersMayStillUseIt) {
  ScratchDir dir;
  WriteWholeFile(dir / "face.ttf", Bytes{1, 2, 3});
  FontRun run(dir / "face.ttf");
  ASSERT_EQ(run.Look(), 0);
  EXPECT_STREQ(run.folder.Name, "face.ttf");
  EXPECT_FALSE(run.look.EntryFacts.Link);
  EXPECT_TRUE(run.look.Facts.Regular);
  EXPECT_EQ(run.look.Facts.Size, 3u);
  // Windows cannot open the file again without a name.
  EXPECT_FALSE(run.look.Reopenable);
  // The entry and the file read are the file at the name.
  EXPECT_TRUE(SameFile(run.look.EntryFacts, FactsOf(dir / "face.ttf")));
  EXPECT_TRUE(SameFile(run.look.Facts, run.look.EntryFacts));
  EXPECT_EQ(run.Read(10), (Bytes{1, 2, 3}));
  // The file read is open for reading only, the entry not even for that.
  const uint8_t byte = 9;
  const WritePiece piece{&byte, 1};
  uint64_t written = 0;
  EXPECT_EQ(CodeOf(WritePieces(run.look.Content, &piece, 1, 0, written)), 5);
  uint8_t read_back[4];
  uint64_t got = 0;
  EXPECT_EQ(CodeOf(ReadUpTo(run.look.Entry, 0, read_back, sizeof read_back, got)), 5);
  // Another program may still write it.
  const HANDLE other = CreateFileA((dir / "face.ttf").c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(other, INVALID_HANDLE_VALUE);
  CloseHandle(other);
}

// Another program holds the font open. Sharing nothing, the look fails
// with nothing changed. Not sharing delete, the font can be read (as
// --check does) but not moved: the look holds the entry without the right
// to move it, and the move, which asks for that right once more, is refused
// with nothing moved. Wine would rename the font through a handle without
// that right; the move must not rely on Windows refusing it. Let go before
// the move, the font moves; shared for deletion too, it moves as well.
TEST(LookAtFont, AFontHeldByAnotherProgram) {
  const struct {
    const char* what;
    DWORD access, share;
    bool let_go_before_the_move;
    int32_t look;
    bool movable;
    int32_t move;
  } cases[] = {
      {"written, sharing nothing", GENERIC_WRITE, 0, false, 32, false, 0},
      {"written, sharing reading and writing", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
       false, 0, false, 32},
      {"read, sharing reading and writing", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
       false, 0, false, 32},
      {"read, sharing reading", GENERIC_READ, FILE_SHARE_READ, false, 0, false, 32},
      {"read, sharing reading and writing, let go before the move", GENERIC_READ,
       FILE_SHARE_READ | FILE_SHARE_WRITE, true, 0, false, 0},
      {"read, sharing everything", GENERIC_READ,
       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false, 0, true, 0},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    WriteWholeFile(dir / "face.ttf", Bytes{1, 2, 3});
    HANDLE held = CreateFileA((dir / "face.ttf").c_str(), c.access, c.share, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE) << c.what;
    {
      FontRun run(dir / "face.ttf");
      EXPECT_EQ(run.Look(), c.look) << c.what;
      if (c.look == 0) {
        EXPECT_EQ(run.look.EntryMovable, c.movable) << c.what;
        EXPECT_EQ(run.Read(10), (Bytes{1, 2, 3})) << c.what;
        if (c.let_go_before_the_move) {
          CloseHandle(held);
          held = INVALID_HANDLE_VALUE;
        }
        EXPECT_EQ(CodeOf(MoveAside(run.folder, run.look, "face.ttf.$00")), c.move) << c.what;
      }
    }
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    const bool moved = c.look == 0 && c.move == 0;
    EXPECT_EQ(Listing(dir.path()),
              std::vector<std::string>{moved ? "face.ttf.$00" : "face.ttf"}) << c.what;
    EXPECT_EQ(ReadSharing(dir / (moved ? "face.ttf.$00" : "face.ttf")), (Bytes{1, 2, 3}))
        << c.what;
  }
}

TEST(NameTaken, AnEntryOtherThanAFolderInTheFolder) {
  ScratchDir dir;
  WriteWholeFile(dir / "face.ttf", Bytes{1});
  ASSERT_TRUE(CreateDirectoryA((dir / "folder.ttf").c_str(), nullptr));
  FontRun run(dir / "face.ttf");
  ASSERT_EQ(CodeOf(OpenFontFolder(run.path.c_str(), run.folder)), 0);
  EXPECT_TRUE(NameTaken(run.folder, "face.ttf"));
  EXPECT_TRUE(NameTaken(run.folder, "FACE.TTF"));  // names are case-insensitive
  EXPECT_FALSE(NameTaken(run.folder, "folder.ttf"));
  EXPECT_FALSE(NameTaken(run.folder, "missing.ttf"));
}

TEST(DeleteFile, AFileInTheFolderButNeverAFolder) {
  ScratchDir dir;
  WriteWholeFile(dir / "face.ttf.$$$", Bytes{1});
  ASSERT_TRUE(CreateDirectoryA((dir / "folder.ttf").c_str(), nullptr));
  FontRun run(dir / "face.ttf");
  ASSERT_EQ(CodeOf(OpenFontFolder(run.path.c_str(), run.folder)), 0);
  EXPECT_EQ(CodeOf(DeleteFile(run.folder, "face.ttf.$$$")), 0);
  EXPECT_EQ(CodeOf(DeleteFile(run.folder, "missing.ttf")), 2);
  EXPECT_EQ(CodeOf(DeleteFile(run.folder, "folder.ttf")), 5);
  EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"folder.ttf"});
}

TEST(MoveAside, MovesTheEntryButNeverReplacesAFileOrAFolder) {
  ScratchDir dir;
  WriteWholeFile(dir / "face.ttf", Bytes{1, 2});
  WriteWholeFile(dir / "face.ttf.$00", Bytes{5});
  ASSERT_TRUE(CreateDirectoryA((dir / "face.ttf.$01").c_str(), nullptr));
  FontRun run(dir / "face.ttf");
  ASSERT_EQ(run.Look(), 0);
  // Onto a file or a folder of that name: refused, nothing moved.
  EXPECT_EQ(CodeOf(MoveAside(run.folder, run.look, "face.ttf.$00")), 183);
  EXPECT_EQ(CodeOf(MoveAside(run.folder, run.look, "face.ttf.$01")), 183);
  EXPECT_TRUE(SameFile(FactsOf(dir / "face.ttf"), run.look.EntryFacts));
  EXPECT_EQ(ReadWholeFile(dir / "face.ttf.$00"), (Bytes{5}));
  // Onto a free name: the entry looked at, which the look still reads.
  ASSERT_EQ(CodeOf(MoveAside(run.folder, run.look, "face.ttf.$02")), 0);
  EXPECT_EQ(Listing(dir.path()),
            (std::vector<std::string>{"face.ttf.$00", "face.ttf.$01", "face.ttf.$02"}));
  EXPECT_TRUE(SameFile(FactsOf(dir / "face.ttf.$02"), run.look.EntryFacts));
  EXPECT_EQ(run.Read(10), (Bytes{1, 2}));
}

// Between the look and the move another file took the font's name. On
// Windows the move goes through the entry's handle and moves the font
// looked at from wherever it went; Wine renames by the name the handle was
// opened under and so moves the newcomer, which the check after the move
// catches: it goes back, and the move fails.
TEST(MoveAside, MovesTheEntryLookedAtNeverWhatTheNameHoldsNow) {
  ScratchDir dir;
  WriteWholeFile(dir / "face.ttf", Bytes{1, 2});
  FontRun run(dir / "face.ttf");
  ASSERT_EQ(run.Look(), 0);
  ASSERT_TRUE(MoveFileA((dir / "face.ttf").c_str(), (dir / "elsewhere.ttf").c_str()));
  WriteWholeFile(dir / "face.ttf", Bytes{6, 6, 6});
  const int32_t code = CodeOf(MoveAside(run.folder, run.look, "face.ttf.$00"));
  if (UnderWine()) {
    EXPECT_EQ(code, kCodeFileReplaced);
    EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"elsewhere.ttf", "face.ttf"}));
  } else {
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(SameFile(FactsOf(dir / "face.ttf.$00"), run.look.EntryFacts));
    EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"face.ttf", "face.ttf.$00"}));
  }
  EXPECT_EQ(ReadWholeFile(dir / "face.ttf"), (Bytes{6, 6, 6}));
}

// The font moved aside goes back under its name, replacing nothing: only the
// entry looked at, and only onto a free name. Whatever took either name
// meanwhile stays where it is.
TEST(MoveBack, TheEntryMovedAsideBackOntoAFreeNameOnly) {
  const struct {
    const char* what;
    bool entry_closed;  // the look's handle of the entry closed, as a run closes it
    void (*meanwhile)(const std::string& dir);
    int32_t code;
    std::vector<std::string> names;
    const char* entry_at;  // where the entry looked at is afterwards
  } cases[] = {
      {"the name free", true, [](const std::string&) {}, 0, {"face.ttf"}, "face.ttf"},
      {"the name free, the entry still held", false, [](const std::string&) {}, 0, {"face.ttf"},
       "face.ttf"},
      {"a file at the name", true,
       [](const std::string& dir) { WriteWholeFile(dir + "/face.ttf", Bytes{7}); }, 183,
       {"face.ttf", "face.ttf.$00"}, "face.ttf.$00"},
      {"a folder at the name", true,
       [](const std::string& dir) { CreateDirectoryA((dir + "/face.ttf").c_str(), nullptr); },
       183, {"face.ttf", "face.ttf.$00"}, "face.ttf.$00"},
      {"another file at the backup name", true,
       [](const std::string& dir) {
         WriteWholeFile(dir + "/other", Bytes{7});
         MoveFileA((dir + "/face.ttf.$00").c_str(), (dir + "/kept.ttf").c_str());
         MoveFileA((dir + "/other").c_str(), (dir + "/face.ttf.$00").c_str());
       },
       kCodeFileReplaced, {"face.ttf.$00", "kept.ttf"}, "kept.ttf"},
      {"nothing at the backup name", true,
       [](const std::string& dir) {
         MoveFileA((dir + "/face.ttf.$00").c_str(), (dir + "/kept.ttf").c_str());
       },
       2, {"kept.ttf"}, "kept.ttf"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    WriteWholeFile(dir / "face.ttf", Bytes{1, 2});
    FontRun run(dir / "face.ttf");
    ASSERT_EQ(run.Look(), 0) << c.what;
    ASSERT_EQ(CodeOf(MoveAside(run.folder, run.look, "face.ttf.$00")), 0) << c.what;
    if (c.entry_closed) {
      ASSERT_EQ(CodeOf(CloseFile(run.look.Entry)), 0) << c.what;
    }
    c.meanwhile(dir.path());
    EXPECT_EQ(CodeOf(MoveBack(run.folder, run.look, "face.ttf.$00")), c.code) << c.what;
    EXPECT_EQ(Listing(dir.path()), c.names) << c.what;
    EXPECT_TRUE(SameFile(FactsOf(dir / c.entry_at), run.look.EntryFacts)) << c.what;
    EXPECT_EQ(ReadSharing(dir / c.entry_at), (Bytes{1, 2})) << c.what;
  }
}

// No second name on Windows: the caller is told to move the font aside
// instead, and nothing is touched.
TEST(LinkAside, UnsupportedAndNothingTouched) {
  ScratchDir dir;
  WriteWholeFile(dir / "face.ttf", Bytes{1, 2});
  FontRun run(dir / "face.ttf");
  ASSERT_EQ(run.Look(), 0);
  bool unsupported = false, linked = true;
  EXPECT_NE(CodeOf(LinkAside(run.folder, run.look, "face.ttf.$00", unsupported, linked)), 0);
  EXPECT_TRUE(unsupported);
  EXPECT_FALSE(linked);
  EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"face.ttf"});
  EXPECT_TRUE(SameFile(FactsOf(dir / "face.ttf"), run.look.EntryFacts));
}

TEST(OpenForWriting, TheFileLookedAtUnderItsBackupNameOrNothing) {
  ScratchDir dir;
  WriteWholeFile(dir / "face.ttf", Bytes{1, 2, 3});
  FontRun run(dir / "face.ttf");
  ASSERT_EQ(run.Look(), 0);
  ASSERT_EQ(CodeOf(MoveAside(run.folder, run.look, "face.ttf.$00")), 0);
  // While the look still holds the entry and the file.
  ByteFile file;
  ASSERT_EQ(CodeOf(OpenForWriting(run.folder, run.look, "face.ttf.$00", file)), 0);
  uint8_t bytes[8];
  uint64_t got = 0;
  ASSERT_EQ(CodeOf(ReadUpTo(file, 0, bytes, sizeof bytes, got)), 0);
  EXPECT_EQ(got, 3u);
  // Open for writing, and to nobody else who would write.
  WriteAll(file, Bytes{4});
  EXPECT_EQ(run.Read(10), (Bytes{4, 2, 3}));
  const HANDLE writer = CreateFileA((dir / "face.ttf.$00").c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD refused = GetLastError();
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(refused, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
  ASSERT_EQ(CodeOf(CloseFile(file)), 0);

  // Another file has taken the backup name meanwhile (made while the first
  // still exists, so that it cannot reuse its identity).
  WriteWholeFile(dir / "replacement", Bytes{9, 9, 9});
  ASSERT_TRUE(MoveFileA((dir / "face.ttf.$00").c_str(), (dir / "gone.ttf").c_str()));
  ASSERT_TRUE(MoveFileA((dir / "replacement").c_str(), (dir / "face.ttf.$00").c_str()));
  EXPECT_EQ(CodeOf(OpenForWriting(run.folder, run.look, "face.ttf.$00", file)),
            kCodeFileReplaced);
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(ReadWholeFile(dir / "face.ttf.$00"), (Bytes{9, 9, 9}));
}

// The folder opened, then renamed away, and another folder made under its
// old name with files of the same names: every step must act in the folder
// that was opened. Wine looks names up in an open folder but renames and
// deletes by the folder's path, so the second half is Windows' own.
class SwappedFolderTest : public testing::Test {
 protected:
  void SetUp() override {
    opened_ = dir_ / "fonts";
    moved_ = dir_ / "moved";
    ASSERT_TRUE(CreateDirectoryA(opened_.c_str(), nullptr));
    WriteWholeFile(opened_ + "/face.ttf", Bytes{1, 2, 3});
    WriteWholeFile(opened_ + "/face.ttf.$00", Bytes{4});
    WriteWholeFile(opened_ + "/face.ttf.$$$", Bytes{5});
    ASSERT_EQ(CodeOf(OpenFontFolder(run_.path.c_str(), run_.folder)), 0);
    ASSERT_TRUE(MoveFileA(opened_.c_str(), moved_.c_str()));
    ASSERT_TRUE(CreateDirectoryA(opened_.c_str(), nullptr));
    WriteWholeFile(opened_ + "/face.ttf", Bytes{7, 7});
    WriteWholeFile(opened_ + "/face.ttf.$01", Bytes{7});
    WriteWholeFile(opened_ + "/face.ttf.$$$", Bytes{7});
  }

  // The files of the folder now at the old path, none of them touched.
  void ExpectOtherFolderUntouched() {
    EXPECT_EQ(Listing(opened_),
              (std::vector<std::string>{"face.ttf", "face.ttf.$$$", "face.ttf.$01"}));
    EXPECT_EQ(ReadWholeFile(opened_ + "/face.ttf"), (Bytes{7, 7}));
  }

  ScratchDir dir_;
  std::string opened_, moved_;
  FontRun run_{dir_ / "fonts/face.ttf"};
};

TEST_F(SwappedFolderTest, TheLookNamesAndTheNewFileStayInTheFolderOpened) {
  ASSERT_EQ(CodeOf(LookAtFont(run_.folder, run_.look)), 0);
  EXPECT_EQ(run_.Read(10), (Bytes{1, 2, 3}));
  EXPECT_TRUE(SameFile(run_.look.EntryFacts, FactsOf(moved_ + "/face.ttf")));
  EXPECT_TRUE(NameTaken(run_.folder, "face.ttf.$00"));
  EXPECT_FALSE(NameTaken(run_.folder, "face.ttf.$01"));
  ASSERT_EQ(CodeOf(CreateNewFile(run_.look, run_.made)), 0);
  EXPECT_TRUE(Exists(moved_ + "/" + run_.made.TemporaryName));
  EXPECT_FALSE(Exists(opened_ + "/" + run_.made.TemporaryName));
  ExpectOtherFolderUntouched();
}

TEST_F(SwappedFolderTest, TheMoveTheDeletionAndTheNewFontsNameStayInTheFolderOpened) {
  if (UnderWine()) GTEST_SKIP() << "Wine renames and deletes by the folder's path";
  ASSERT_EQ(CodeOf(LookAtFont(run_.folder, run_.look)), 0);
  ASSERT_EQ(CodeOf(DeleteFile(run_.folder, "face.ttf.$$$")), 0);
  ASSERT_EQ(CodeOf(MoveAside(run_.folder, run_.look, "face.ttf.$01")), 0);
  ASSERT_EQ(CodeOf(CreateNewFile(run_.look, run_.made)), 0);
  WriteAll(run_.made.File, Bytes{8, 8, 8, 8});
  GivenAccess access;
  ASSERT_EQ(CodeOf(PrepareNewFile(run_.made, run_.look.Content, run_.look.Facts,
                                  OwnerFallback::kRefuse, access)),
            0);
  ASSERT_EQ(CodeOf(PublishNewFile(run_.made)), 0);
  EXPECT_FALSE(run_.made.File.IsOpen());
  EXPECT_EQ(Listing(moved_),
            (std::vector<std::string>{"face.ttf", "face.ttf.$00", "face.ttf.$01"}));
  EXPECT_TRUE(SameFile(FactsOf(moved_ + "/face.ttf.$01"), run_.look.EntryFacts));
  EXPECT_EQ(ReadWholeFile(moved_ + "/face.ttf"), (Bytes{8, 8, 8, 8}));
  ExpectOtherFolderUntouched();
}

// Windows makes symbolic links for administrators and in developer mode;
// Wine makes none (CreateSymbolicLinkW reports success and makes nothing).
TEST(LookAtFont, ASymbolicLinkIsReadThroughAndMovedItself) {
  ScratchDir dir;
  WriteWholeFile(dir / "face.ttf", Bytes{1, 2, 3});
  constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  CreateSymbolicLinkA((dir / "link.ttf").c_str(), "face.ttf", kUnprivileged);
  const DWORD attributes = GetFileAttributesA((dir / "link.ttf").c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    GTEST_SKIP() << "no symbolic link can be made here";
  }
  FontRun run(dir / "link.ttf");
  ASSERT_EQ(run.Look(), 0);
  EXPECT_TRUE(run.look.EntryFacts.Link);
  EXPECT_TRUE(SameFile(run.look.Facts, FactsOf(dir / "face.ttf")));
  EXPECT_FALSE(SameFile(run.look.EntryFacts, run.look.Facts));
  EXPECT_EQ(run.look.Facts.Size, 3u);
  EXPECT_EQ(run.Read(10), (Bytes{1, 2, 3}));
  ASSERT_EQ(CodeOf(MoveAside(run.folder, run.look, "link.ttf.$00")), 0);
  EXPECT_NE(GetFileAttributesA((dir / "link.ttf.$00").c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"face.ttf", "link.ttf.$00"}));
  ByteFile file;
  ASSERT_EQ(CodeOf(OpenForWriting(run.folder, run.look, "link.ttf.$00", file)), 0);
  FileFacts facts;
  ASSERT_EQ(CodeOf(ReadFileFacts(file, facts)), 0);
  EXPECT_TRUE(SameFile(facts, run.look.Facts));
  ASSERT_EQ(CodeOf(CloseFile(file)), 0);
}

// A new font made under a temporary name in the font's folder and renamed
// over the font's name.
class NewFileTest : public testing::Test {
 protected:
  void SetUp() override { WriteWholeFile(run_.path, Bytes{0xAA}); }

  // The names in the folder, but the font's own.
  std::vector<std::string> Others() {
    std::vector<std::string> names;
    for (const std::string& name : Listing(dir_.path())) {
      if (name != "face.ttf") names.push_back(name);
    }
    return names;
  }

  ScratchDir dir_;
  FontRun run_{dir_ / "face.ttf"};
};

TEST_F(NewFileTest, WrittenUnderATemporaryNamePreparedThenPublished) {
  ASSERT_EQ(CodeOf(OpenFontFolder(run_.path.c_str(), run_.folder)), 0);
  NewFile& file = run_.made;
  ASSERT_EQ(CodeOf(CreateNewFile(run_.look, file)), 0);
  EXPECT_FALSE(file.Committed);
  // .gaspall- and 12 letters and digits, beside the font, open to no one else.
  const std::string temporary = file.TemporaryName;
  ASSERT_EQ(temporary.size(), 21u);
  EXPECT_EQ(temporary.compare(0, 9, ".gaspall-"), 0);
  for (char c : temporary.substr(9)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
  EXPECT_EQ(Others(), std::vector<std::string>{temporary});
  const HANDLE other = CreateFileA((dir_ / temporary).c_str(), FILE_READ_DATA,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD refused = GetLastError();
  EXPECT_EQ(other, INVALID_HANDLE_VALUE);
  EXPECT_EQ(refused, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  if (other != INVALID_HANDLE_VALUE) CloseHandle(other);

  // Prepared: the font's name still holds the font, the new file keeps its
  // temporary name and stays open, and no other owner is claimed (what the
  // caller's GivenAccess held before is cleared).
  WriteAll(file.File, Bytes{1, 2, 3, 4, 5});
  GivenAccess access;
  access.OwnerChanged = true;
  ASSERT_EQ(CodeOf(PrepareNewFile(file, run_.look.Content, run_.look.Facts,
                                  OwnerFallback::kOwnerOnly, access)),
            0);
  EXPECT_FALSE(access.OwnerChanged);
  EXPECT_FALSE(file.Committed);
  EXPECT_EQ(std::string(file.TemporaryName), temporary);
  EXPECT_TRUE(file.File.IsOpen());
  EXPECT_EQ(ReadWholeFile(run_.path), (Bytes{0xAA}));
  EXPECT_EQ(Others(), std::vector<std::string>{temporary});

  // Published over the font's name: the name is the new file's, which is
  // closed, and no other name is left.
  ASSERT_EQ(CodeOf(PublishNewFile(file)), 0);
  EXPECT_TRUE(file.Committed);
  EXPECT_STREQ(file.TemporaryName, "");
  EXPECT_FALSE(file.File.IsOpen());
  EXPECT_EQ(ReadWholeFile(run_.path), (Bytes{1, 2, 3, 4, 5}));
  EXPECT_TRUE(Others().empty());
}

// Positioned writes and reads on the new file's handle, which the native
// call made: the positions are the caller's, not the handle's.
TEST_F(NewFileTest, PositionedWritesAndReadsUpToTheEnd) {
  ASSERT_EQ(run_.Look(), 0);
  ASSERT_EQ(CodeOf(CreateNewFile(run_.look, run_.made)), 0);
  const ByteFile& file = run_.made.File;
  const uint8_t first[] = {1, 2, 3};
  const uint8_t second[] = {4, 5};
  const WritePiece pieces[] = {{first, 3}, {second, 2}, {first, 0}, {second, 1}};
  uint64_t written = 0;
  ASSERT_EQ(CodeOf(WritePieces(file, pieces, 4, 5, written)), 0);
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
    ASSERT_EQ(CodeOf(ReadUpTo(file, r.position, buffer.data(), r.count, got)), 0) << r.position;
    EXPECT_EQ(got, r.got) << r.position;
    buffer.resize(got);
    EXPECT_EQ(buffer, r.bytes) << r.position;
  }
}

// An option run's order: the font opened for writing under its own name,
// the new file made, written and prepared while the font still has its
// name; no second name on Windows, so the font is moved aside, and the new
// file takes the name. The backup keeps the original, which the file opened
// for writing still reads.
TEST_F(NewFileTest, PreparedBeforeTheMove) {
  ASSERT_EQ(run_.Look(), 0);
  ByteFile source;
  ASSERT_EQ(CodeOf(OpenForWriting(run_.folder, run_.look, run_.folder.Name, source)), 0);
  ASSERT_EQ(CodeOf(CreateNewFile(run_.look, run_.made)), 0);
  WriteAll(run_.made.File, Bytes{1, 2});
  GivenAccess access;
  ASSERT_EQ(CodeOf(PrepareNewFile(run_.made, source, run_.look.Facts, OwnerFallback::kRefuse,
                                  access)),
            0);
  bool unsupported = false, linked = true;
  EXPECT_NE(CodeOf(LinkAside(run_.folder, run_.look, "face.ttf.$00", unsupported, linked)), 0);
  EXPECT_TRUE(unsupported);
  EXPECT_FALSE(linked);
  EXPECT_EQ(Others(), std::vector<std::string>{run_.made.TemporaryName});
  ASSERT_EQ(CodeOf(MoveAside(run_.folder, run_.look, "face.ttf.$00")), 0);
  ASSERT_EQ(CodeOf(CloseFile(run_.look.Entry)), 0);
  ASSERT_EQ(CodeOf(CloseFile(run_.look.Content)), 0);
  ASSERT_EQ(CodeOf(PublishNewFile(run_.made)), 0);
  uint8_t byte = 0;
  uint64_t got = 0;
  ASSERT_EQ(CodeOf(ReadUpTo(source, 0, &byte, 1, got)), 0);
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(byte, 0xAA);
  ASSERT_EQ(CodeOf(CloseFile(source)), 0);
  EXPECT_EQ(ReadWholeFile(run_.path), (Bytes{1, 2}));
  EXPECT_EQ(ReadWholeFile(dir_ / "face.ttf.$00"), (Bytes{0xAA}));
  EXPECT_EQ(Others(), std::vector<std::string>{"face.ttf.$00"});
}

// The font's name is a folder by the time the new file is published: the
// rename fails and the folder keeps the name; the font cannot go back over
// it either, and the new file is gone once it goes, as the run's new file
// goes when the run fails. With the folder gone, the font goes back.
TEST_F(NewFileTest, AFailedPublishLeavesTheNameAloneAndNothingBehind) {
  ASSERT_EQ(run_.Look(), 0);
  {
    NewFile file(run_.folder);
    ASSERT_EQ(CodeOf(CreateNewFile(run_.look, file)), 0);
    WriteAll(file.File, Bytes{1, 2});
    GivenAccess access;
    ASSERT_EQ(CodeOf(PrepareNewFile(file, run_.look.Content, run_.look.Facts,
                                    OwnerFallback::kOwnerOnly, access)),
              0);
    ASSERT_EQ(CodeOf(MoveAside(run_.folder, run_.look, "face.ttf.$00")), 0);
    ASSERT_TRUE(CreateDirectoryA(run_.path.c_str(), nullptr));
    const Failure failure = PublishNewFile(file);
    // Windows refuses to replace a folder with a file.
    EXPECT_EQ(CodeOf(failure), kCodeAccessDenied);
    // A step inside the publication failed: the failure is marked with its place.
    EXPECT_NE(failure.Address, 0u);
    EXPECT_FALSE(file.Committed);
    EXPECT_EQ(Others(), (std::vector<std::string>{file.TemporaryName, "face.ttf.$00"}));
    EXPECT_EQ(CodeOf(MoveBack(run_.folder, run_.look, "face.ttf.$00")), 183);
  }
  EXPECT_EQ(Others(), std::vector<std::string>{"face.ttf.$00"});
  EXPECT_TRUE(GetFileAttributesA(run_.path.c_str()) & FILE_ATTRIBUTE_DIRECTORY);
  ASSERT_TRUE(RemoveDirectoryA(run_.path.c_str()));
  ASSERT_EQ(CodeOf(MoveBack(run_.folder, run_.look, "face.ttf.$00")), 0);
  EXPECT_TRUE(Others().empty());
  EXPECT_EQ(ReadSharing(run_.path), (Bytes{0xAA}));
  EXPECT_TRUE(SameFile(FactsOf(run_.path), run_.look.EntryFacts));
}

// A new file that is never published leaves no name behind when it goes,
// however far it got: made, written, prepared, or with its file already
// closed.
TEST_F(NewFileTest, UnpublishedItLeavesNothingBehindWhenItGoes) {
  ASSERT_EQ(run_.Look(), 0);
  const struct {
    const char* what;
    void (*before_it_goes)(NewFile&, const LookedFont&);
  } cases[] = {
      {"made", [](NewFile&, const LookedFont&) {}},
      {"written", [](NewFile& file, const LookedFont&) { WriteAll(file.File, Bytes(70000, 3)); }},
      {"prepared",
       [](NewFile& file, const LookedFont& look) {
         WriteAll(file.File, Bytes{1});
         GivenAccess access;
         ASSERT_EQ(CodeOf(PrepareNewFile(file, look.Content, look.Facts,
                                         OwnerFallback::kOwnerOnly, access)),
                   0);
       }},
      {"its file closed",
       [](NewFile& file, const LookedFont&) {
         WriteAll(file.File, Bytes{1});
         ASSERT_EQ(CodeOf(CloseFile(file.File)), 0);
       }},
  };
  for (const auto& c : cases) {
    {
      NewFile file(run_.folder);
      ASSERT_EQ(CodeOf(CreateNewFile(run_.look, file)), 0) << c.what;
      ASSERT_EQ(Others(), std::vector<std::string>{file.TemporaryName}) << c.what;
      c.before_it_goes(file, run_.look);
    }
    EXPECT_TRUE(Others().empty()) << c.what;
    EXPECT_TRUE(SameFile(FactsOf(run_.path), run_.look.EntryFacts)) << c.what;
    EXPECT_EQ(ReadSharing(run_.path), (Bytes{0xAA})) << c.what;
  }
}

TEST(ExecutableName, TheRunningProgramsFileName) {
  char name[kModuleNameCapacity];
  ExecutableName(name);
  EXPECT_STREQ(name, "platform_windows_test.exe");
}

TEST(PrepareProcess, NoErrorBoxes) {
  SetErrorMode(0);
  EXPECT_TRUE(PrepareProcess());
  const UINT wanted = SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX;
  EXPECT_EQ(GetErrorMode() & wanted, wanted);
}

// The headers of the image loaded at `module`.
const IMAGE_NT_HEADERS* HeadersOf(HMODULE module) {
  const auto* base = reinterpret_cast<const uint8_t*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  EXPECT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
  return reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
}

// True when `offset` into the image loaded at `module` lies in a section of
// code, as its section headers say.
bool InCode(HMODULE module, uint32_t offset) {
  const IMAGE_NT_HEADERS* headers = HeadersOf(module);
  const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(headers);
  for (int i = 0; i < headers->FileHeader.NumberOfSections; ++i, ++section) {
    if (offset >= section->VirtualAddress &&
        offset - section->VirtualAddress < section->Misc.VirtualSize) {
      return (section->Characteristics & IMAGE_SCN_MEM_EXECUTE) != 0;
    }
  }
  return false;
}

// The offset at which the image loaded at `module` exports `name`, from its
// export directory; 0 when it has no such export.
uint32_t ExportOffset(HMODULE module, const char* name) {
  const auto* base = reinterpret_cast<const uint8_t*>(module);
  const IMAGE_DATA_DIRECTORY& entry =
      HeadersOf(module)->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (entry.Size == 0) return 0;
  const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + entry.VirtualAddress);
  const auto* names = reinterpret_cast<const uint32_t*>(base + exports->AddressOfNames);
  const auto* ordinals = reinterpret_cast<const uint16_t*>(base + exports->AddressOfNameOrdinals);
  const auto* functions = reinterpret_cast<const uint32_t*>(base + exports->AddressOfFunctions);
  for (uint32_t i = 0; i < exports->NumberOfNames; ++i) {
    if (std::strcmp(reinterpret_cast<const char*>(base + names[i]), name) == 0) {
      return functions[ordinals[i]];
    }
  }
  return 0;
}

// A failure checked in this program's own code, as the run checks its steps.
__attribute__((noinline)) Failure CheckedHere() {
  GASPALL_TRY(FileFailure(kCodeFileNotFound));
  return Succeeded();
}

// A report's location is an offset into the image that holds the code,
// which differs between runs for a relocatable image: addr2line on that
// image, at its preferred base plus the location, names the line.
TEST(CodeLocation, AnOffsetIntoTheImageThatHoldsTheCode) {
  // In this program: the check's place, a little way into the function
  // that made it, in the program's code.
  const HMODULE program = GetModuleHandleW(nullptr);
  const Failure failure = CheckedHere();
  ASSERT_TRUE(failure.Failed());
  ASSERT_NE(failure.Address, 0u);
  const uint32_t function = CodeLocation(reinterpret_cast<uintptr_t>(&CheckedHere));
  const uint32_t check = CodeLocation(failure.Address);
  // A little way: after the failure's fields (a reason among them) are set.
  EXPECT_GT(check, function);
  EXPECT_LT(check - function, 128u);
  EXPECT_LT(check, HeadersOf(program)->OptionalHeader.SizeOfImage);
  EXPECT_TRUE(InCode(program, check)) << std::hex << check;
  // In a DLL, loaded elsewhere: the offset into the DLL, where its export
  // directory places the function, not into the program.
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  ASSERT_NE(ntdll, nullptr);
  const char kExport[] = "RtlNtStatusToDosError";
  const uintptr_t exported = reinterpret_cast<uintptr_t>(GetProcAddress(ntdll, kExport));
  ASSERT_NE(exported, 0u);
  const uint32_t offset = ExportOffset(ntdll, kExport);
  ASSERT_NE(offset, 0u);
  EXPECT_EQ(CodeLocation(exported), offset);
  EXPECT_TRUE(InCode(ntdll, offset)) << std::hex << offset;
}

}  // namespace
}  // namespace gaspall
