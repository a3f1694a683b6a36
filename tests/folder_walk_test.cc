// The walk through a folder's tree that option runs make for a folder named
// on the command line, and what a path names, on real files: the exact
// sequence of paths visited (depth first, by the bytes of the names, links
// never entered), the failures visited where a subfolder cannot be walked,
// the folder named failing the walk, and memory that runs out. On Linux the
// walk must also leave no descriptor open. Built and run for Windows too
// (under Wine), where the names are joined by '\' and links are made where
// the system lets the test make them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#undef DeleteFile  // windows.h makes it a macro; the tool has a function of that name
#else
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "allocation_countdown.h"
#include "base/codes.h"
#include "io/folders.h"
#include "io/platform.h"
#include "test_support.h"

namespace gaspall {
namespace {

namespace fs = std::filesystem;
using gaspall_test::ScratchDir;

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

fs::path Native(const std::string& utf8) { return fs::u8path(utf8); }

void MakeFile(const std::string& path) {
  std::ofstream out(Native(path), std::ios::binary);
  out << "not a font";
  ASSERT_TRUE(out.good()) << path;
}

void MakeFolder(const std::string& path) {
  std::error_code error;
  fs::create_directories(Native(path), error);
  ASSERT_FALSE(error) << path << ": " << error.message();
}

// Makes a symbolic link at `path` to `target`; false where the system does
// not let the test make one (Windows without the right or the support).
bool MakeLink(const std::string& target, const std::string& path, bool to_folder) {
  std::error_code error;
  if (to_folder) {
    fs::create_directory_symlink(Native(target), Native(path), error);
  } else {
    fs::create_symlink(Native(target), Native(path), error);
  }
  return !error && gaspall_test::Exists(path);
}

// What the process holds open: descriptors on Linux, handles on Windows
// (where Wine's count stays the same whatever is opened: the check then
// holds only on Windows itself).
long OpenHandles() {
#ifdef _WIN32
  DWORD count = 0;
  return GetProcessHandleCount(GetCurrentProcess(), &count) ? static_cast<long>(count) : -1;
#else
  long count = 0;
  DIR* const folder = opendir("/proc/self/fd");
  if (folder == nullptr) return -1;
  while (readdir(folder) != nullptr) ++count;
  closedir(folder);
  return count;
#endif
}

// One visit, as text: the path, and for a failure its code in brackets
// ("[memory]" for memory).
std::string Shown(const char* path, const Failure* failure) {
  std::string text = path;
  if (failure != nullptr) {
    text += failure->Kind == FailureKind::kMemory
                ? " [memory]"
                : " [" + std::to_string(failure->Code) + "]";
  }
  return text;
}

struct Walked {
  Failure Result;
  std::vector<std::string> Visits;
};

// Every visit that `WalkFolder` reports, optionally with something done to
// the tree at each one.
struct Recorder {
  std::vector<std::string> Visits;
  void (*Act)(const std::string& path, void* extra) = nullptr;
  void* Extra = nullptr;

  static void Visit(void* context, const char* path, const Failure* failure) {
    auto* self = static_cast<Recorder*>(context);
    if (failure != nullptr) {
      // A failure says where it was noticed, for the report's location.
      EXPECT_NE(failure->Address, 0u) << path;
      EXPECT_TRUE(failure->Failed()) << path;
    }
    self->Visits.push_back(Shown(path, failure));
    if (self->Act != nullptr) self->Act(path, self->Extra);
  }
};

// Walks `path`, checking that the walk left nothing open.
Walked WalkAndRecord(const std::string& path, Recorder recorder = {}) {
  const long before = OpenHandles();
  Walked walked;
  walked.Result = WalkFolder(path.c_str(), &Recorder::Visit, &recorder);
  walked.Visits = recorder.Visits;
  EXPECT_EQ(OpenHandles(), before) << "the walk of " << path << " left something open";
  return walked;
}

// The paths expected under the folder `top` as given: each of `relative`
// (names joined by '/', then a failure's bracket if any) joined to it as the
// walk joins them.
std::vector<std::string> Under(const std::string& top, const std::vector<std::string>& relative) {
  const char last = top.empty() ? '\0' : top.back();
  const bool ends = last == '/' || (kSeparator == '\\' && last == '\\');
  std::vector<std::string> paths;
  for (std::string path : relative) {
    for (char& c : path) {
      if (c == '/') c = kSeparator;
    }
    paths.push_back(top + (ends ? "" : std::string(1, kSeparator)) + path);
  }
  return paths;
}

// A tree whose byte order of names differs from any locale's and from the
// order of whole paths: "B" before "a", the folder "b" before the file
// "b.otf" ('.' sorts before '/'), accented and CJK names after every ASCII
// one, and U+FF21 (EF BC A1) before U+1F600 (F0 9F 98 80), which UTF-16
// puts the other way round (FF21 after the surrogate D83D). No two names
// differ in case alone, which Windows would take for one. Empty folders
// show nothing.
struct NamesTree {
  std::vector<std::string> Expected;

  explicit NamesTree(const std::string& top) {
    const std::vector<std::string> files = {
        ".hidden", "B.ttf", "Z/z.otf", "a.ttf", "b/c.TTC", "b/deeper/x.otc", "b.otf", "e.ttf",
        "\xC3\xA9.ttf",                  // é
        "\xE6\x97\xA5\xE6\x9C\xAC.otf",  // 日本
        "\xEF\xBC\xA1.ttf",              // Ａ
        "\xF0\x9F\x98\x80.ttf",          // 😀
#ifndef _WIN32
        "\xFF.ttf",  // no UTF-8 at all: Linux names are bytes
#endif
    };
    MakeFolder(top + "/b/empty");
    MakeFolder(top + "/empty");
    // Made in another order than the walk's, so that a walk that keeps the
    // file system's order has a chance to show it.
    for (auto file = files.rbegin(); file != files.rend(); ++file) {
      const std::string path = top + "/" + *file;
      MakeFolder(fs::path(Native(path)).parent_path().u8string());
      MakeFile(path);
    }
    Expected = files;
  }
};

TEST(WalkFolder, VisitsEveryEntryDepthFirstInTheOrderOfTheNamesBytes) {
  const ScratchDir scratch;
  const std::string top = scratch / "fonts";
  const NamesTree tree(top);
  std::vector<std::string> given = {top, top + "/"};
#ifdef _WIN32
  given.push_back(top + "\\");
#else
  // A link to the folder, as the path named: followed, and its name kept.
  ASSERT_TRUE(MakeLink(top, scratch / "by-link", true));
  given.push_back(scratch / "by-link");
  given.push_back(scratch / "by-link/");
#endif
  for (const std::string& path : given) {
    const Walked walked = WalkAndRecord(path);
    EXPECT_FALSE(walked.Result.Failed()) << path;
    EXPECT_EQ(walked.Visits, Under(path, tree.Expected)) << path;
  }
}

// Links of every kind are entries: visited, never entered, whatever they
// lead to (a folder inside the tree or out of it, a file, nothing, a loop);
// on Linux a FIFO is an entry too, visited without being opened.
TEST(WalkFolder, LinksAreVisitedAndNeverEntered) {
  const ScratchDir scratch;
  const std::string top = scratch / "top";
  MakeFolder(top + "/dir");
  MakeFile(top + "/dir/f.ttf");
  MakeFolder(scratch / "outside");
  MakeFile(scratch / "outside/o.ttf");
  if (!MakeLink("dir", top + "/link-dir", true)) GTEST_SKIP() << "no symbolic links here";
  ASSERT_TRUE(MakeLink(scratch / "outside", top + "/link-outside", true));
  ASSERT_TRUE(MakeLink("dir/f.ttf", top + "/link-file", false));
  ASSERT_TRUE(MakeLink("missing", top + "/dangling", false));
  std::vector<std::string> expected = {"dangling", "dir/f.ttf", "link-dir", "link-file",
                                       "link-outside"};
#ifndef _WIN32
  ASSERT_TRUE(MakeLink("loop", top + "/loop", false));
  ASSERT_EQ(mkfifo((top + "/pipe").c_str(), 0600), 0);
  expected.insert(expected.end(), {"loop", "pipe"});
#endif
  const Walked walked = WalkAndRecord(top);
  EXPECT_FALSE(walked.Result.Failed());
  EXPECT_EQ(walked.Visits, Under(top, expected));
}

TEST(KindOfPath, FollowsLinksWhileEntryExistsJudgesTheEntryItself) {
  const ScratchDir scratch;
  const std::string top = scratch.path();
  MakeFolder(top + "/dir");
  MakeFile(top + "/file.ttf");
  const bool links = MakeLink("dir", top + "/link-dir", true) &&
                     MakeLink("file.ttf", top + "/link-file", false) &&
                     MakeLink("missing", top + "/dangling", false);
  const struct {
    std::string name;
    bool link;
    PathKind kind;
    bool exists;
  } cases[] = {
      {"dir", false, PathKind::kFolder, true},
      {"dir/", false, PathKind::kFolder, true},
      {"file.ttf", false, PathKind::kOther, true},
      {"missing", false, PathKind::kNothing, false},
      {"missing/x.ttf", false, PathKind::kNothing, false},
      {"file.ttf/x.ttf", false, PathKind::kNothing, false},
      {"link-dir", true, PathKind::kFolder, true},
      {"link-file", true, PathKind::kOther, true},
      // A link that leads nowhere is an entry, that no run can read.
      {"dangling", true, PathKind::kOther, true},
  };
  for (const auto& c : cases) {
    if (c.link && !links) continue;
    const std::string path = top + "/" + c.name;
    EXPECT_EQ(KindOfPath(path.c_str()), c.kind) << c.name;
    EXPECT_EQ(EntryExists(path.c_str()), c.exists) << c.name;
  }
  EXPECT_EQ(KindOfPath(""), PathKind::kNothing);
  EXPECT_FALSE(EntryExists(""));
}

// The folder named is the walk's own: where it cannot be walked the walk
// fails, and visits nothing.
TEST(WalkFolder, TheFolderNamedThatCannotBeOpenedFailsTheWalk) {
  const ScratchDir scratch;
  MakeFile(scratch / "file.ttf");
  const struct {
    std::string path;
    int32_t code;
  } cases[] = {
      {scratch / "missing", kCodePathNotFound},
      {scratch / "missing/below", kCodePathNotFound},
      {scratch / "file.ttf", kCodePathNotFound},
      {"", kCodePathNotFound},
      {std::string(kNameCapacity, 'x'), NameTooLong().Code},
  };
  for (const auto& c : cases) {
    const Walked walked = WalkAndRecord(c.path);
    EXPECT_EQ(walked.Result.Kind, FailureKind::kFile) << c.path.substr(0, 80);
    EXPECT_EQ(walked.Result.Code, c.code) << c.path.substr(0, 80);
    EXPECT_NE(walked.Result.Address, 0u) << c.path.substr(0, 80);
    EXPECT_TRUE(walked.Visits.empty()) << c.path.substr(0, 80);
  }
}

// What a visit does to the tree: the run it stands for adds a backup and a
// new file beside the font; another program may change a subfolder that is
// listed and not yet walked.
struct Change {
  const char* name;
  void (*act)(const std::string& top);
  std::vector<std::string> expected;
};

void ActAtA(const std::string& path, void* extra) {
  const auto* change = static_cast<const Change*>(extra);
  const std::string top = fs::path(Native(path)).parent_path().u8string();
  if (fs::path(Native(path)).filename() == "a.ttf") change->act(top);
  // Every visit adds entries beside the font, as a run does.
  MakeFile(path + ".$00");
  MakeFile(top + "/.new-" + fs::path(Native(path)).filename().u8string());
}

TEST(WalkFolder, ASubfolderChangedAfterItsListingIsVisitedAsItIsThen) {
  const std::vector<std::string> unchanged = {"a.ttf", "b/c.ttf", "d.ttf"};
  const std::vector<Change> changes = {
      {"nothing", [](const std::string&) {}, unchanged},
      {"removed",
       [](const std::string& top) { fs::remove_all(Native(top + "/b")); },
       {"a.ttf", "b [" + std::to_string(kCodeFileNotFound) + "]", "d.ttf"}},
      {"a file now",
       [](const std::string& top) {
         fs::remove_all(Native(top + "/b"));
         MakeFile(top + "/b");
       },
       {"a.ttf", "b", "d.ttf"}},
#ifndef _WIN32
      // A link to a folder put in its place: the entry is visited, and the
      // folder it leads to (the same tree) is not walked through it.
      {"a link now",
       [](const std::string& top) {
         fs::rename(Native(top + "/b"), Native(top + "/e"));
         fs::create_directory_symlink(Native("e"), Native(top + "/b"));
       },
       {"a.ttf", "b", "d.ttf"}},
#endif
  };
  for (const Change& change : changes) {
    const ScratchDir scratch;
    const std::string top = scratch / "top";
    for (const std::string& file : unchanged) {
      MakeFolder(fs::path(Native(top + "/" + file)).parent_path().u8string());
      MakeFile(top + "/" + file);
    }
    Recorder recorder;
    recorder.Act = &ActAtA;
    recorder.Extra = const_cast<Change*>(&change);
    const Walked walked = WalkAndRecord(top, recorder);
    EXPECT_FALSE(walked.Result.Failed()) << change.name;
    EXPECT_EQ(walked.Visits, Under(top, change.expected)) << change.name;
  }
}

// Memory that runs out ends the walk with a memory failure, after a part
// of the visits, and nothing left open or allocated (the sanitizer build
// checks the blocks).
TEST(WalkFolder, MemoryThatRunsOutFailsTheWalk) {
  const ScratchDir scratch;
  const std::string top = scratch / "fonts";
  const NamesTree tree(top);
  // Enough names that a listing must grow.
  for (int i = 0; i < 300; ++i) MakeFile(top + "/b/deeper/many" + std::to_string(1000 + i));
  const std::vector<std::string> expected = WalkAndRecord(top).Visits;
  uint64_t needed = 0;
  {
    gaspall_test::AllocationCountdown counting(0);
    const Walked walked = WalkAndRecord(top);
    ASSERT_FALSE(walked.Result.Failed());
    needed = counting.Allocations();
  }
  ASSERT_GT(needed, 2u) << "the listings should take memory of the library's";
  for (uint64_t failing = 1; failing <= needed; ++failing) {
    SCOPED_TRACE("allocation " + std::to_string(failing) + " of " + std::to_string(needed));
    Walked walked;
    {
      gaspall_test::AllocationCountdown countdown(failing);
      walked = WalkAndRecord(top);
    }
    EXPECT_EQ(walked.Result.Kind, FailureKind::kMemory);
    EXPECT_NE(walked.Result.Address, 0u);
    ASSERT_LE(walked.Visits.size(), expected.size());
    EXPECT_TRUE(std::equal(walked.Visits.begin(), walked.Visits.end(), expected.begin()))
        << "the visits before memory ran out were not the walk's first ones";
  }
}

// The deepest folders: a tree 513 levels deep holds one descriptor per
// level while it is walked; the walk enters 512 levels below the folder
// named, visits the next one with its failure, and goes on.
TEST(WalkFolder, FoldersBeyondTheDepthLimitAreVisitedWithAFailure) {
  const ScratchDir scratch;
  const std::string top = scratch / "top";
  std::string chain;  // "d/d/.../d"
  for (int level = 1; level <= 514; ++level) chain += level == 1 ? "d" : "/d";
  std::error_code error;
  fs::create_directories(Native(top + "/" + chain), error);
  if (error) GTEST_SKIP() << "no folders this deep here: " << error.message();
  const std::string level512 = chain.substr(0, 512 * 2 - 1);
  const std::string level513 = chain.substr(0, 513 * 2 - 1);
  MakeFile(top + "/" + level512 + "/f.ttf");
  MakeFile(top + "/" + level513 + "/g.ttf");
  MakeFile(top + "/d/e.ttf");
  MakeFile(top + "/z.ttf");
  const Walked walked = WalkAndRecord(top);
  EXPECT_FALSE(walked.Result.Failed());
  // In the 512th level, the folder "d" comes before "f.ttf".
  EXPECT_EQ(walked.Visits,
            Under(top, {level513 + " [" + std::to_string(kCodeTooManyOpenFiles) + "]",
                        level512 + "/f.ttf", "d/e.ttf", "z.ttf"}));
}

#ifndef _WIN32

// Makes the folder `name` in the folder open as `parent` and opens it.
int MakeAndOpen(int parent, const std::string& name) {
  if (mkdirat(parent, name.c_str(), 0700) != 0) return -1;
  return openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Removes, when it goes, what the test made beyond the longest path a
// name can give (which a removal by path cannot reach).
struct LongNames {
  int Folder = -1;
  std::vector<std::string> Files;
  std::vector<std::string> Folders;
  ~LongNames() {
    for (const std::string& name : Files) unlinkat(Folder, name.c_str(), 0);
    for (const std::string& name : Folders) unlinkat(Folder, name.c_str(), AT_REMOVEDIR);
    if (Folder >= 0) close(Folder);
  }
};

// Paths longer than the tool's names hold (kNameCapacity bytes) cannot be
// visited: the folder whose entries they would name is visited once with
// the failure, at the first of them, and its entries that fit are walked.
TEST(WalkFolder, EntriesWhosePathsAreTooLongAreVisitedOnceAsTheirFoldersFailure) {
  const ScratchDir scratch;
  const std::string top = scratch / "top";
  MakeFolder(top);
  MakeFile(top + "/z.ttf");
  // Folders of long names down to a folder whose path is 4000 bytes.
  std::string relative;
  int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  while (top.size() + relative.size() < 4000) {
    const size_t left = 4000 - top.size() - relative.size() - 1;
    const std::string name(left > 250 ? 200 : left, 'l');
    const int below = MakeAndOpen(fd, name);
    close(fd);
    fd = below;
    ASSERT_GE(fd, 0) << relative.size();
    relative += "/" + name;
  }
  relative.erase(0, 1);
  ASSERT_EQ(top.size() + 1 + relative.size(), 4000u);
  // Names of 251 bytes make paths of 4252; 5 bytes make 4006, which fit.
  const std::string long_m = "m" + std::string(250, 'x');
  const std::string long_n = "n" + std::string(250, 'x');
  LongNames made;
  made.Folder = fd;
  for (const std::string& name : {std::string("a.ttf"), long_m, long_n, std::string("z.ttf")}) {
    const int file = openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0) << name;
    close(file);
    made.Files.push_back(name);
  }
  // A folder too: its tree is skipped with the folder.
  ASSERT_EQ(mkdirat(fd, (long_n + "-dir").c_str(), 0700), 0);
  made.Folders.push_back(long_n + "-dir");
  const Walked walked = WalkAndRecord(top);
  EXPECT_FALSE(walked.Result.Failed());
  const std::string too_long = " [" + std::to_string(NameTooLong().Code) + "]";
  EXPECT_EQ(walked.Visits, Under(top, {relative + "/a.ttf", relative + too_long,
                                       relative + "/z.ttf", "z.ttf"}));
}

// Folders that a user may not open or search, walked as that user (nobody,
// where the test runs as root, as CI does): each is visited with its
// failure, and the walk goes on.
TEST(WalkFolder, SubfoldersThatCannotBeOpenedAreVisitedWithTheirFailure) {
  const ScratchDir scratch;
  const std::string top = scratch / "top";
  MakeFolder(top + "/locked");
  MakeFile(top + "/a.ttf");
  MakeFile(top + "/locked/x.ttf");
  MakeFolder(top + "/readable/sub");
  MakeFile(top + "/readable/f.ttf");
  MakeFile(top + "/readable/sub/g.ttf");
  MakeFile(top + "/z.ttf");
  const bool root = geteuid() == 0;
  if (root) {
    // Everything nobody's, the scratch folder searchable by all.
    ASSERT_EQ(chmod(scratch.path().c_str(), 0711), 0);
    for (const auto& entry : fs::recursive_directory_iterator(Native(top))) {
      ASSERT_EQ(lchown(entry.path().c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(lchown(top.c_str(), 65534, 65534), 0);
  }
  // No access at all; names that can be read, but no entry searched.
  ASSERT_EQ(chmod((top + "/locked").c_str(), 0), 0);
  ASSERT_EQ(chmod((top + "/readable").c_str(), 0400), 0);

  int channel[2];
  ASSERT_EQ(pipe(channel), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(channel[0]);
    if (root && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    Recorder recorder;
    const Failure result = WalkFolder(top.c_str(), &Recorder::Visit, &recorder);
    std::string report = std::to_string(result.Failed() ? result.Code : 0) + "\n";
    for (const std::string& visit : recorder.Visits) report += visit + "\n";
    const bool written = write(channel[1], report.data(), report.size()) ==
                         static_cast<ssize_t>(report.size());
    _exit(written ? 0 : 4);
  }
  close(channel[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t got; (got = read(channel[0], buffer, sizeof buffer)) > 0;) {
    report.append(buffer, static_cast<size_t>(got));
  }
  close(channel[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = report.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(report.substr(start, end - start));
  }
  ASSERT_FALSE(lines.empty());
  if (lines[0] == std::to_string(kCodeAccessDenied)) {
    GTEST_SKIP() << "nobody cannot reach the scratch folder " << scratch.path();
  }
  EXPECT_EQ(lines[0], "0");
  const std::string denied = " [" + std::to_string(kCodeAccessDenied) + "]";
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
            Under(top, {"a.ttf", "locked" + denied, "readable/f.ttf", "readable/sub" + denied,
                        "z.ttf"}));
}

#endif  // !_WIN32

}  // namespace
}  // namespace gaspall
