// End-to-end tests: the built gaspall runs as a child process in a scratch
// folder, and each test checks its exit status, its standard output byte for
// byte, an empty standard error, and what is on disk afterwards.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "hostile_cases.h"
#include "read_back.h"
#include "rewrite_model.h"
#include "test_support.h"

namespace gaspall_test {
namespace {

namespace fs = std::filesystem;

constexpr const char kRealFont[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

std::string AsString(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// ---------------------------------------------------------------------------
// The report (the tool runs through child_process.h)

// The executable's file name, which the report names as its module.
std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// True when `out` is exactly the two-line report of `class_name` with
// `message` from the executable `module`; the eight-digit location goes to
// `location`.
testing::AssertionResult IsReport(const std::string& out, const std::string& class_name,
                                  const std::string& module, const std::string& message,
                                  std::string* location = nullptr) {
  const std::string head = "Exception " + class_name + " in module " + module + " at ";
  const std::string tail = ".\n" + message + ".\r\n";
  const std::string shape = head + "XXXXXXXX" + tail;
  if (out.size() != shape.size() || out.compare(0, head.size(), head) != 0 ||
      out.compare(out.size() - tail.size(), tail.size(), tail) != 0) {
    return testing::AssertionFailure()
           << "standard output is \"" << Escape(out) << "\"\n  expected \"" << Escape(shape)
           << "\" (X: an upper-case hex digit)";
  }
  const std::string digits = out.substr(head.size(), 8);
  for (char c : digits) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return testing::AssertionFailure()
             << "the location \"" << Escape(digits) << "\" is not eight upper-case hex digits";
    }
  }
  if (location != nullptr) *location = digits;
  return testing::AssertionSuccess();
}

// A failed run: status 1, no signal, nothing on standard error, the report.
void ExpectFailure(const ProcessResult& outcome, const std::string& class_name,
                   const std::string& message, const std::string& module = "gaspall",
                   std::string* location = nullptr) {
  EXPECT_TRUE(outcome.exited) << "ended by signal " << outcome.signal;
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "");
  EXPECT_TRUE(IsReport(outcome.out, class_name, module, message, location));
}

void ExpectIoFailure(const ProcessResult& outcome, const std::string& message) {
  ExpectFailure(outcome, "EInOutError", message);
}

void ExpectSuccess(const ProcessResult& outcome) {
  EXPECT_TRUE(outcome.exited) << "ended by signal " << outcome.signal;
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(Escape(outcome.out), "");
  EXPECT_EQ(outcome.err, "");
}

// ---------------------------------------------------------------------------
// Files on disk

// Everything under a folder, by relative path: folders, symbolic links with
// their targets, and files with their bytes. Links are not followed.
using Tree = std::map<std::string, std::string>;

Tree Snapshot(const std::string& root) {
  Tree tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = it->path().string().substr(root.size() + 1);
    const fs::file_status status = it->symlink_status();
    if (fs::is_symlink(status)) {
      tree[name] = "link " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      tree[name] = "folder";
    } else if (!fs::is_regular_file(status)) {
      tree[name] = "special";  // a FIFO would block a read
    } else {
      tree[name] = "file " + AsString(ReadWholeFile(it->path().string()));
    }
  }
  return tree;
}

std::string FileEntry(const Bytes& bytes) { return "file " + AsString(bytes); }

// The names on which two trees differ, one a line; empty when they agree.
std::string TreeDifferences(const Tree& expected, const Tree& actual) {
  std::ostringstream differences;
  for (const auto& [name, what] : expected) {
    const auto found = actual.find(name);
    if (found == actual.end()) {
      differences << "missing: " << name << "\n";
    } else if (found->second != what) {
      differences << "changed: " << name << " (" << what.size() << " -> "
                  << found->second.size() << " characters of description)\n";
    }
  }
  for (const auto& [name, what] : actual) {
    if (expected.count(name) == 0) differences << "unexpected: " << name << "\n";
  }
  return differences.str();
}

bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

void MakeFolder(const std::string& path, mode_t mode = 0755) {
  if (mkdir(path.c_str(), mode) != 0) throw std::runtime_error("mkdir " + path);
  if (chmod(path.c_str(), mode) != 0) throw std::runtime_error("chmod " + path);
}

// A copy of the built tool under `path`, executable by everyone.
void CopyTool(const std::string& path) {
  WriteWholeFile(path, ReadWholeFile(GASPALL_BINARY));
  if (chmod(path.c_str(), 0755) != 0) throw std::runtime_error("chmod " + path);
}

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) throw std::runtime_error("realpath " + path);
  return resolved;
}

// ---------------------------------------------------------------------------
// The report's location

// Checks that addr2line leads the report's `location` to a line of the
// source file `source` (relative to the source folder) that holds the
// GASPALL_TRY of a call of `call`.
void ExpectCheckAfter(const std::string& location, const std::string& source,
                      const std::string& call) {
  const std::string addr2line = FindOnPath("addr2line");
  ASSERT_FALSE(addr2line.empty()) << "addr2line (binutils) is missing";
  ScratchDir folder;
  Invocation how;
  how.program = addr2line;
  how.args = {"-e", GASPALL_BINARY, "0x" + location};
  how.cwd = folder.path();
  const ProcessResult lookup = Execute(how);
  ASSERT_EQ(lookup.status, 0) << lookup.err;

  // "<source folder>/<source>:<line>", maybe with a discriminator after it.
  const std::string where = lookup.out.substr(0, lookup.out.find_first_of(" \n"));
  const size_t colon = where.rfind(':');
  ASSERT_NE(colon, std::string::npos) << where;
  const std::string path = std::string(GASPALL_SOURCE_DIR) + "/" + source;
  EXPECT_EQ(RealPath(where.substr(0, colon)), RealPath(path)) << where;
  const int line = std::atoi(where.c_str() + colon + 1);
  ASSERT_GT(line, 1) << where;

  std::ifstream text(path);
  std::vector<std::string> lines;
  for (std::string row; std::getline(text, row);) lines.push_back(row);
  ASSERT_LE(static_cast<size_t>(line), lines.size());
  // The check and, inside it, the call it checks.
  const std::string& row = lines[line - 1];
  const size_t check = row.find("GASPALL_TRY(");
  ASSERT_NE(check, std::string::npos) << row;
  EXPECT_NE(row.find(call, check), std::string::npos) << row;
}

// ---------------------------------------------------------------------------
// Fonts

// Checks that `output` is the new font the tool must make of `input`: the
// reference model's bytes, and every property the read-back checker asks of
// a written font.
void ExpectGaspInstalled(const Bytes& input, const Bytes& output) {
  EXPECT_EQ(ReadBackFault(input, output), "");
  const ExpectedRun expected = ExpectedRunOf(input);
  EXPECT_EQ(expected.ending, Ending::kWritten);
  EXPECT_TRUE(output == expected.file) << "the new font differs from the reference model's";
}

// ---------------------------------------------------------------------------
// Fixture

class DriverTest : public testing::Test {
 protected:
  // A path inside the scratch folder.
  std::string At(const std::string& name) const { return scratch_ / name; }

  ProcessResult Run(const std::vector<std::string>& args, const std::string& cwd = "") {
    Invocation how;
    how.args = args;
    how.cwd = cwd.empty() ? scratch_.path() : cwd;
    return Execute(how);
  }

  // For the permission cases: root ignores file modes, so as root the tool
  // runs as nobody, from a copy that nobody may execute, in a scratch folder
  // that everybody may change. Returns the invocation to fill in.
  Invocation Unprivileged() {
    Invocation how;
    how.unprivileged = true;
    how.cwd = scratch_.path();
    if (geteuid() == 0) {
      if (FindOnPath("setpriv").empty()) throw std::runtime_error("setpriv (util-linux) is missing");
      if (chmod(scratch_.path().c_str(), 0777) != 0) throw std::runtime_error("chmod scratch");
      MakeFolder(At("bin"));
      how.program = At("bin/gaspall");
      CopyTool(how.program);
    }
    return how;
  }

  ScratchDir scratch_;
};

// ---------------------------------------------------------------------------
// A complete run

TEST_F(DriverTest, CompleteRunKeepsTheOriginalAndWritesTheGaspedFont) {
  struct Case {
    const char* folder;
    std::function<Bytes()> font;
  };
  const Case cases[] = {
      {"small", SmallFont},
      // DejaVuSans already has a gasp table, of two ranges and 12 bytes.
      {"dejavu", [] { return ReadWholeFile(kRealFont); }},
  };
  ASSERT_TRUE(Exists(kRealFont)) << kRealFont << " is missing (fonts-dejavu-core)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string folder = At(c.folder);
    MakeFolder(folder);
    const Bytes input = c.font();
    WriteWholeFile(folder + "/face.ttf", input);

    ExpectSuccess(Run({folder + "/face.ttf"}));

    const Tree after = Snapshot(folder);
    EXPECT_EQ(after.size(), 2u);
    EXPECT_EQ(ReadWholeFile(folder + "/face.ttf.$00"), input);
    ExpectGaspInstalled(input, ReadWholeFile(folder + "/face.ttf"));
  }
}

TEST_F(DriverTest, SecondRunBacksUpTheFirstRunsOutputAndLeavesTheFirstBackupAlone) {
  const Bytes input = SmallFont();
  WriteWholeFile(At("face.ttf"), input);

  ExpectSuccess(Run({"face.ttf"}));
  const Bytes first = ReadWholeFile(At("face.ttf"));
  ExpectSuccess(Run({"face.ttf"}));
  const Bytes second = ReadWholeFile(At("face.ttf"));

  EXPECT_EQ(ReadWholeFile(At("face.ttf.$00")), input);
  EXPECT_EQ(ReadWholeFile(At("face.ttf.$01")), first);
  ExpectGaspInstalled(first, second);
  // The gasp table is already in place and the directory sorted, so the
  // second run writes the same bytes again.
  EXPECT_EQ(second, first);
  EXPECT_EQ(Snapshot(scratch_.path()).size(), 3u);
}

// ---------------------------------------------------------------------------
// Backup names

std::string Candidate(int number) {
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, ".$%02X", number);
  return suffix;
}

std::vector<std::string> Candidates(int first, int last) {
  std::vector<std::string> suffixes;
  for (int i = first; i <= last; ++i) suffixes.push_back(Candidate(i));
  return suffixes;
}

std::vector<std::string> Plus(std::vector<std::string> suffixes, const std::string& more) {
  suffixes.push_back(more);
  return suffixes;
}

TEST_F(DriverTest, BackupTakesTheLowestFreeCandidateOrTheFallbackName) {
  struct Case {
    const char* name;
    std::vector<std::string> present;  // files beside the font, by suffix
    std::string backup;                // the suffix the font must move to
  };
  const Case cases[] = {
      {"first run", {}, ".$00"},
      {"00 to 09 present: two upper-case digits", Candidates(0, 9), ".$0A"},
      {"00 and 02 present: the gap is used", {".$00", ".$02"}, ".$01"},
      {"00 to FE present: the last candidate", Candidates(0, 254), ".$FF"},
      {"all 256 present: the fallback name", Candidates(0, 255), ".$$$"},
      {"all 256 and the fallback present: the fallback file is replaced",
       Plus(Candidates(0, 255), ".$$$"), ".$$$"},
      {"the fallback alone present: it is not used", {".$$$"}, ".$00"},
      {"lower-case 0a present is another name", Plus(Candidates(0, 9), ".$0a"), ".$0A"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = At("case" + std::to_string(round++));
    MakeFolder(folder);
    const Bytes input = SmallFont();
    WriteWholeFile(folder + "/face.ttf", input);
    for (const std::string& suffix : c.present) {
      WriteWholeFile(folder + "/face.ttf" + suffix, Bytes(suffix.begin(), suffix.end()));
    }
    Tree expected = Snapshot(folder);

    ExpectSuccess(Run({folder + "/face.ttf"}));

    expected["face.ttf" + c.backup] = FileEntry(input);
    const Tree after = Snapshot(folder);
    ASSERT_EQ(after.count("face.ttf"), 1u);
    expected["face.ttf"] = after.at("face.ttf");
    EXPECT_EQ(TreeDifferences(expected, after), "");
    ExpectGaspInstalled(input, ReadWholeFile(folder + "/face.ttf"));
  }
}

TEST_F(DriverTest, DanglingLinkTakesACandidateName) {
  // A symbolic link is an entry even when it points nowhere: renaming onto
  // it would fail, so the next candidate is used.
  const Bytes input = SmallFont();
  WriteWholeFile(At("face.ttf"), input);
  ASSERT_EQ(symlink("nowhere", At("face.ttf.$00").c_str()), 0);

  ExpectSuccess(Run({"face.ttf"}));

  EXPECT_EQ(fs::read_symlink(At("face.ttf.$00")).string(), "nowhere");
  EXPECT_EQ(ReadWholeFile(At("face.ttf.$01")), input);
  ExpectGaspInstalled(input, ReadWholeFile(At("face.ttf")));
}

TEST_F(DriverTest, FolderUnderTheChosenNameMakesTheRenameFail) {
  // A folder does not take a name, so it is chosen, and the rename, which
  // never replaces anything, is refused with EEXIST.
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string folder;
  };
  const Case cases[] = {
      {"folder named 00", {}, ".$00"},
      {"folder named 00 and 01 free", {".$02"}, ".$00"},
      {"all 256 files and a folder under the fallback name", Candidates(0, 255), ".$$$"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = At("case" + std::to_string(round++));
    MakeFolder(folder);
    WriteWholeFile(folder + "/face.ttf", SmallFont());
    for (const std::string& suffix : c.files) {
      WriteWholeFile(folder + "/face.ttf" + suffix, Bytes(suffix.begin(), suffix.end()));
    }
    MakeFolder(folder + "/face.ttf" + c.folder);
    const Tree before = Snapshot(folder);

    ExpectIoFailure(Run({folder + "/face.ttf"}), "I/O error -17");

    EXPECT_EQ(TreeDifferences(before, Snapshot(folder)), "");
  }
}

// ---------------------------------------------------------------------------
// Paths and arguments

TEST_F(DriverTest, BackupIsBesideTheFontInTheFolderThePathLeadsTo) {
  // scratch/
  //   dir/sub/            elsewhere/         real/inner/
  //   work/link -> ../real/inner
  MakeFolder(At("dir"));
  MakeFolder(At("dir/sub"));
  MakeFolder(At("elsewhere"));
  MakeFolder(At("real"));
  MakeFolder(At("real/inner"));
  MakeFolder(At("work"));
  ASSERT_EQ(symlink("../real/inner", At("work/link").c_str()), 0);
  const std::string root = scratch_.path();

  struct Case {
    std::string cwd;     // under the scratch folder
    std::string arg;     // the font path as passed
    std::string font;    // where the font is, under the scratch folder
    std::string backup;  // where the original must end up
  };
  const Case cases[] = {
      {"", "dir/face.ttf", "dir/face.ttf", "dir/face.ttf.$00"},
      {"dir", "face.ttf", "dir/face.ttf", "dir/face.ttf.$00"},
      {"", "./dir//sub/../face.ttf", "dir/face.ttf", "dir/face.ttf.$00"},
      {"elsewhere", "../dir/./face.ttf", "dir/face.ttf", "dir/face.ttf.$00"},
      {"elsewhere", root + "/dir/face.ttf", "dir/face.ttf", "dir/face.ttf.$00"},
      {"elsewhere", root + "//dir/sub/../face.ttf", "dir/face.ttf", "dir/face.ttf.$00"},
      // The folder is the one the path leads to on disk, once: through the
      // link, "work/link/.." is real/, so the backup is made beside the
      // font there, whatever the words of the path say.
      {"", "work/link/../face.ttf", "real/face.ttf", "real/face.ttf.$00"},
  };
  const Bytes input = SmallFont();
  for (const Case& c : cases) {
    SCOPED_TRACE("cwd '" + c.cwd + "', argument '" + c.arg + "'");
    WriteWholeFile(At(c.font), input);
    Tree expected = Snapshot(root);

    ExpectSuccess(Run({c.arg}, c.cwd.empty() ? root : At(c.cwd)));

    expected[c.backup] = FileEntry(input);
    const Tree after = Snapshot(root);
    ASSERT_EQ(after.count(c.font), 1u);
    expected[c.font] = after.at(c.font);
    EXPECT_EQ(TreeDifferences(expected, after), "");
    ExpectGaspInstalled(input, ReadWholeFile(At(c.font)));
    // Clear the folders for the next case.
    fs::remove(At(c.font));
    fs::remove(At(c.backup));
  }
}

TEST_F(DriverTest, OneNonEmptyArgumentIsThePlainRunsFont) {
  // Empty arguments are skipped; one font and nothing else is the plain
  // run, silent on success. (Several fonts make an option run, whose lines
  // the options test checks.)
  const std::vector<std::vector<std::string>> cases = {
      {"face.ttf"},
      {"", "face.ttf"},
      {"", "", "face.ttf", ""},
  };
  const Bytes input = SmallFont();
  for (const auto& args : cases) {
    std::string shown;
    for (const std::string& arg : args) shown += "'" + arg + "' ";
    SCOPED_TRACE("arguments " + shown);
    ScratchDir folder;
    WriteWholeFile(folder / "face.ttf", input);
    Tree expected = Snapshot(folder.path());

    ExpectSuccess(Run(args, folder.path()));

    expected["face.ttf.$00"] = FileEntry(input);
    const Tree after = Snapshot(folder.path());
    ASSERT_EQ(after.count("face.ttf"), 1u);
    expected["face.ttf"] = after.at("face.ttf");
    EXPECT_EQ(TreeDifferences(expected, after), "");
    ExpectGaspInstalled(input, ReadWholeFile(folder / "face.ttf"));
  }
}

TEST_F(DriverTest, NoFontArgumentFailsAtTheLookAtTheEmptyName) {
  // The empty font path is found missing when it is opened to be looked at,
  // before any name is moved: the report leads addr2line there.
  const std::vector<std::vector<std::string>> cases = {{}, {""}, {"", ""}};
  for (const auto& args : cases) {
    SCOPED_TRACE(std::to_string(args.size()) + " empty arguments");
    ScratchDir folder;
    WriteWholeFile(folder / "face.ttf", SmallFont());
    const Tree before = Snapshot(folder.path());

    std::string location;
    ExpectFailure(Run(args, folder.path()), "EInOutError", "File not found",
                  BaseName(GASPALL_BINARY), &location);
    ASSERT_EQ(location.size(), 8u);
    ExpectCheckAfter(location, "src/driver/run.cc", "LookAtFont(folder_");

    EXPECT_EQ(TreeDifferences(before, Snapshot(folder.path())), "");
  }
}

TEST_F(DriverTest, NoFontArgumentChangesNothingEvenWithEveryCandidateTaken) {
  // With the empty font path the candidates would be ".$00" to ".$FF" in the
  // working directory. The empty name is found missing before any of them is
  // looked at, so the fallback ".$$$" is not deleted either.
  for (const std::string& suffix : Candidates(0, 255)) WriteWholeFile(At(suffix), Counting(2));
  WriteWholeFile(At(".$$$"), Counting(5));
  const Tree expected = Snapshot(scratch_.path());

  ExpectIoFailure(Run({""}), "File not found");

  EXPECT_EQ(TreeDifferences(expected, Snapshot(scratch_.path())), "");
}

// ---------------------------------------------------------------------------
// Failures

TEST_F(DriverTest, FailuresReportAndLeaveTheOriginalIntact) {
  // Files that are found but end early or lie about their size are the
  // hostile cases, run below.
  struct Case {
    const char* name;
    bool font_present;  // whether fonts/face.ttf exists
    std::string arg;
    const char* message;
  };
  const Case cases[] = {
      {"missing file", false, "fonts/face.ttf", "File not found"},
      {"other file present, named one missing", true, "fonts/face.otf", "File not found"},
      {"missing folder", true, "nofolder/face.ttf", "Invalid filename"},
      {"a file where a folder should be", true, "fonts/face.ttf/face.ttf", "Invalid filename"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir folder;
    MakeFolder(folder / "fonts");
    if (c.font_present) WriteWholeFile(folder / "fonts/face.ttf", SmallFont());
    const Tree before = Snapshot(folder.path());

    ExpectIoFailure(Run({c.arg}, folder.path()), c.message);

    EXPECT_EQ(TreeDifferences(before, Snapshot(folder.path())), "");
  }
}

// The report's message for the failure codes of the hostile cases.
std::string MessageOf(int32_t code) {
  switch (code) {
    case 100:
      return "Read beyond end of file";
    case 104:
      return "New font would be too large";
    default:
      return "I/O error " + std::to_string(code);
  }
}

TEST_F(DriverTest, EveryHostileFileIsReportedAndKeptUnderItsBackupName) {
  // Each file of the hostile table (hostile_cases.h): moved aside, then
  // refused with the report of its failure before the new font is created,
  // without holding much more than the file (here under a 64 MiB
  // address-space limit where the sanitizer allows one). Among them are
  // small files whose entries each name the whole file, which would make
  // fonts of 1 GiB and 64 GiB.
  for (const HostileCase& c : HostileCases()) {
    SCOPED_TRACE(c.name);
    ScratchDir folder;
    WriteWholeFile(folder / "face.ttf", c.input);
    Invocation how;
    how.cwd = folder.path();
    how.args = {"face.ttf"};
#ifndef GASPALL_TEST_ADDRESS_SANITIZER
    how.address_space_limit = 64u << 20;
#endif
    ExpectIoFailure(Execute(how), MessageOf(c.code));
    EXPECT_EQ(TreeDifferences({{"face.ttf.$00", FileEntry(c.input)}}, Snapshot(folder.path())), "");
  }
}

TEST_F(DriverTest, ReadOnlyFontIsMovedAsideAndThenRefused) {
  Invocation how = Unprivileged();
  MakeFolder(At("fonts"), 0777);
  const Bytes input = SmallFont();
  WriteWholeFile(At("fonts/face.ttf"), input);
  ASSERT_EQ(chmod(At("fonts/face.ttf").c_str(), 0444), 0);
  how.args = {"fonts/face.ttf"};

  ExpectIoFailure(Execute(how), "File access denied");

  const Tree expected = {{"face.ttf.$00", FileEntry(input)}};
  EXPECT_EQ(TreeDifferences(expected, Snapshot(At("fonts"))), "");
}

TEST_F(DriverTest, ReadOnlyFolderRefusesTheRename) {
  Invocation how = Unprivileged();
  MakeFolder(At("fonts"));
  WriteWholeFile(At("fonts/face.ttf"), SmallFont());
  ASSERT_EQ(chmod(At("fonts").c_str(), 0555), 0);
  const Tree before = Snapshot(At("fonts"));
  how.args = {"fonts/face.ttf"};

  ExpectIoFailure(Execute(how), "File access denied");

  EXPECT_EQ(TreeDifferences(before, Snapshot(At("fonts"))), "");
}

TEST_F(DriverTest, OutOfMemoryWhileReadingIsReported) {
#ifdef GASPALL_TEST_ADDRESS_SANITIZER
  GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#endif
  // A sound font followed by zero bytes up to 128 MiB (a sparse file, cheap
  // to make); the tool may have 64 MiB of address space, too little to hold
  // the file.
  Bytes input = SmallFont();
  WriteWholeFile(At("face.ttf"), input);
  ASSERT_EQ(truncate(At("face.ttf").c_str(), off_t{128} << 20), 0);
  input.resize(size_t{128} << 20, 0);
  Invocation how;
  how.cwd = scratch_.path();
  how.args = {"face.ttf"};
  how.address_space_limit = 64u << 20;

  ExpectFailure(Execute(how), "EOutOfMemory", "Out of memory");

  const Tree expected = {{"face.ttf.$00", FileEntry(input)}};
  EXPECT_EQ(TreeDifferences(expected, Snapshot(scratch_.path())), "");
}

TEST_F(DriverTest, FileSizeLimitWhileWritingIsReportedAsDiskFull) {
  // The written font is over 64 KiB; files may grow to 16 KiB. The write
  // that reaches the limit must fail with a report, not kill the process
  // with SIGXFSZ.
  constexpr rlim_t kLimit = 16 << 10;
  const Bytes input = MakeFont({{"glyf", Counting(40000)}, {"loca", Counting(30000, 7)}});
  WriteWholeFile(At("face.ttf"), input);
  Invocation how;
  how.cwd = scratch_.path();
  how.args = {"face.ttf"};
  how.file_size_limit = kLimit;

  ExpectIoFailure(Execute(how), "Disk full");

  EXPECT_EQ(ReadWholeFile(At("face.ttf.$00")), input);
  // The part written never took the font's name: only the backup is left.
  EXPECT_FALSE(Exists(At("face.ttf")));
  EXPECT_EQ(Snapshot(scratch_.path()).size(), 1u);
}

// ---------------------------------------------------------------------------
// The report's module name and location

TEST_F(DriverTest, ModuleNameIsTheExecutablesFileNameCutTo63Characters) {
  std::string reference_location;
  ExpectFailure(Run({"missing.ttf"}), "EInOutError", "File not found",
                BaseName(GASPALL_BINARY), &reference_location);

  const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
  struct Case {
    size_t length;
    size_t shown;
  };
  MakeFolder(At("tools"));
  for (const Case c : {Case{7, 7}, Case{63, 63}, Case{64, 63}, Case{70, 63}}) {
    const std::string name = (letters + letters).substr(0, c.length);
    SCOPED_TRACE("a name of " + std::to_string(c.length) + " characters");
    Invocation how;
    how.program = At("tools/" + name);
    CopyTool(how.program);
    how.cwd = scratch_.path();
    how.args = {"missing.ttf"};

    std::string location;
    ExpectFailure(Execute(how), "EInOutError", "File not found", name.substr(0, c.shown),
                  &location);
    // The same code in another file: the location is relative to the image.
    EXPECT_EQ(location, reference_location);
  }
}

TEST_F(DriverTest, LocationLeadsAddr2lineToTheFailedCheck) {
  std::string location;
  ExpectFailure(Run({"missing.ttf"}), "EInOutError", "File not found", BaseName(GASPALL_BINARY),
                &location);
  ASSERT_EQ(location.size(), 8u);
  // The missing font is found when it is opened to be looked at, before
  // anything is moved.
  ExpectCheckAfter(location, "src/driver/run.cc", "LookAtFont(folder_");
}

// ---------------------------------------------------------------------------
// What real machines do to a run

// The output a complete run makes of `input`, from a run in a folder of its own.
Bytes ReferenceOutput(const Bytes& input) {
  ScratchDir folder;
  WriteWholeFile(folder / "face.ttf", input);
  Invocation how;
  how.cwd = folder.path();
  how.args = {"face.ttf"};
  const ProcessResult outcome = Execute(how);
  if (!outcome.exited || outcome.status != 0) throw std::runtime_error("reference run failed");
  return ReadWholeFile(folder / "face.ttf");
}

TEST_F(DriverTest, ClosedStandardStreamsNeverReceiveAFileOfTheRun) {
  // With a stream closed, the next descriptor opened would take its number;
  // the report then went into the backup. Each stream closed, and all three,
  // on a font cut short (the run fails after the move) and on a sound one.
  const Bytes sound = SmallFont();
  const Bytes cut(sound.begin(), sound.end() - 3);
  const Bytes expected = ReferenceOutput(sound);
  const std::vector<std::vector<int>> closings = {{0}, {1}, {2}, {0, 1, 2}};
  for (const std::vector<int>& closed : closings) {
    for (const bool sound_font : {false, true}) {
      SCOPED_TRACE(std::string(sound_font ? "sound" : "cut") + " font, closed " +
                   std::to_string(closed.size() == 3 ? 3 : closed[0]) + (closed.size() == 3 ? " (all)" : ""));
      ScratchDir folder;
      const Bytes& input = sound_font ? sound : cut;
      WriteWholeFile(folder / "face.ttf", input);
      Invocation how;
      how.cwd = folder.path();
      how.args = {"face.ttf"};
      how.closed_streams = closed;
      const ProcessResult outcome = Execute(how);
      const bool out_closed = std::count(closed.begin(), closed.end(), 1) > 0;
      ASSERT_TRUE(outcome.exited) << "ended by signal " << outcome.signal;
      EXPECT_EQ(outcome.status, sound_font ? 0 : 1);
      if (!out_closed) {
        if (sound_font) {
          EXPECT_EQ(outcome.out, "");
        } else {
          EXPECT_TRUE(IsReport(outcome.out, "EInOutError", "gaspall", "Read beyond end of file"));
        }
      }
      Tree tree = {{"face.ttf.$00", FileEntry(input)}};
      if (sound_font) tree["face.ttf"] = FileEntry(expected);
      EXPECT_EQ(TreeDifferences(tree, Snapshot(folder.path())), "");
    }
  }
}

TEST_F(DriverTest, EveryMemoryLimitEndsInTheFontOrTheReport) {
#ifdef GASPALL_TEST_ADDRESS_SANITIZER
  GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#endif
  // The limits are stepped from where the program cannot even be loaded to
  // where the run completes. Wherever main starts, the run must end with the
  // right font or with the report: never a signal, never a byte on stderr.
  const Bytes input = SmallFont();
  const Bytes expected = ReferenceOutput(input);
  struct Sweep {
    const char* what;
    rlim_t Invocation::*limit;
    rlim_t from, to, step;
  };
  const Sweep sweeps[] = {
      {"address space", &Invocation::address_space_limit, 1u << 20, 6u << 20, 32u << 10},
      // Below some 64 KiB of data the kernel cannot even complete the exec.
      {"data", &Invocation::data_limit, 64u << 10, 512u << 10, 4u << 10},
  };
  for (const Sweep& sweep : sweeps) {
    int started = 0, completed = 0, reported = 0;
    for (rlim_t limit = sweep.from; limit <= sweep.to; limit += sweep.step) {
      SCOPED_TRACE(std::string(sweep.what) + " limit " + std::to_string(limit));
      ScratchDir folder;
      WriteWholeFile(folder / "face.ttf", input);
      Invocation how;
      how.cwd = folder.path();
      how.args = {"face.ttf"};
      how.*sweep.limit = limit;
      const ProcessResult outcome = Execute(how);
      ASSERT_TRUE(outcome.exited) << "ended by signal " << outcome.signal;
      // The dynamic loader could not map the C library or set up the
      // thread: main never ran (the tool itself never exits with 127), and
      // nothing on disk was touched.
      if (outcome.status == 127) {
        EXPECT_EQ(TreeDifferences({{"face.ttf", FileEntry(input)}}, Snapshot(folder.path())), "");
        continue;
      }
      ++started;
      EXPECT_EQ(outcome.err, "");
      if (outcome.status == 0) {
        ++completed;
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(TreeDifferences({{"face.ttf", FileEntry(expected)}, {"face.ttf.$00", FileEntry(input)}},
                                  Snapshot(folder.path())),
                  "");
      } else {
        ++reported;
        EXPECT_EQ(outcome.status, 1);
        EXPECT_TRUE(IsReport(outcome.out, "EOutOfMemory", "gaspall", "Out of memory"));
        // Memory runs out before the new font is created.
        EXPECT_EQ(TreeDifferences({{"face.ttf.$00", FileEntry(input)}}, Snapshot(folder.path())), "");
      }
    }
    // The sweep must have crossed the window where the run starts but runs
    // out of memory, and reached limits where it completes.
    EXPECT_GT(reported, 0) << sweep.what;
    EXPECT_GT(completed, 0) << sweep.what;
    EXPECT_EQ(started, reported + completed) << sweep.what;
  }
}

TEST_F(DriverTest, ReportIntoAPipeWithoutReaderEndsWithStatus1) {
  // A pipe whose reader is gone: the write of the report fails with EPIPE
  // instead of killing the process with SIGPIPE.
  const Bytes input = SmallFont();
  const Bytes cut(input.begin(), input.end() - 3);
  WriteWholeFile(At("face.ttf"), cut);
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  close(ends[0]);
  Invocation how;
  how.cwd = scratch_.path();
  how.args = {"face.ttf"};
  how.stdout_descriptor = ends[1];
  const ProcessResult outcome = Execute(how);
  close(ends[1]);
  EXPECT_TRUE(outcome.exited) << "ended by signal " << outcome.signal;
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(TreeDifferences({{"face.ttf.$00", FileEntry(cut)}}, Snapshot(scratch_.path())), "");
}

TEST_F(DriverTest, RunsOnOneFontAtOnceNeverLoseItOrLeaveAPartialFont) {
  // Eight runs on one font, started a few milliseconds apart, as a batch
  // that names a font twice would. A run that moves another run's new font
  // aside waits for it to be complete, so every backup is the original or a
  // complete new font, and when every run succeeds the font is right.
  const Bytes input = ReadWholeFile(kRealFont);
  const Bytes expected = ReferenceOutput(input);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ScratchDir folder;
    WriteWholeFile(folder / "face.ttf", input);
    std::vector<Started> children;
    for (int k = 0; k < 8; ++k) {
      Invocation how;
      how.cwd = folder.path();
      how.args = {"face.ttf"};
      children.push_back(Start(how));
      std::this_thread::sleep_for(std::chrono::microseconds(500 + 1500 * ((round + k) % 4)));
    }
    int succeeded = 0;
    for (const Started& child : children) {
      const ProcessResult outcome = Finish(child);
      ASSERT_TRUE(outcome.exited) << "ended by signal " << outcome.signal;
      EXPECT_EQ(outcome.err, "");
      if (outcome.status == 0) {
        ++succeeded;
        EXPECT_EQ(outcome.out, "");
      } else {
        // A run that finds the font gone (another run moved it) reports it,
        // and so does one whose backup name another run took between its
        // look-up and its rename (EEXIST): the rename never replaces.
        EXPECT_EQ(outcome.status, 1);
        EXPECT_TRUE(IsReport(outcome.out, "EInOutError", "gaspall", "File not found") ||
                    IsReport(outcome.out, "EInOutError", "gaspall", "I/O error -17"))
            << outcome.out;
      }
    }
    int originals = 0;
    for (const auto& [name, what] : Snapshot(folder.path())) {
      if (name == "face.ttf") {
        EXPECT_TRUE(what == FileEntry(expected)) << "the font is not the complete new font";
      } else {
        EXPECT_EQ(name.rfind("face.ttf.$", 0), 0u) << name;
        const bool original = what == FileEntry(input);
        EXPECT_TRUE(original || what == FileEntry(expected)) << name << " is neither";
        originals += original ? 1 : 0;
      }
    }
    EXPECT_EQ(originals, 1) << "the original must survive exactly once";
    EXPECT_GT(succeeded, 0);
  }
}

TEST_F(DriverTest, NewFontGetsTheOriginalsPermissionsAndOwnerNeverWider) {
  struct Case {
    mode_t mode;
    uid_t owner;  // when root: the original's owner and group
    mode_t expected;
  };
  // setuid, setgid and sticky bits are dropped; as root the owner is kept.
  const Case cases[] = {
      {0600, 65534, 0600}, {0644, 0, 0644}, {0640, 65534, 0640}, {04755, 0, 0755}, {0444 | 0200, 0, 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " owner " + std::to_string(c.owner));
    const bool root = geteuid() == 0;
    ScratchDir folder;
    const std::string font = folder / "face.ttf";
    WriteWholeFile(font, SmallFont());
    const uid_t owner = root ? c.owner : geteuid();
    const gid_t group = root ? c.owner : getegid();
    ASSERT_EQ(chown(font.c_str(), owner, group), 0);
    ASSERT_EQ(chmod(font.c_str(), c.mode), 0);
    Invocation how;
    how.cwd = folder.path();
    how.args = {"face.ttf"};
    ExpectSuccess(Execute(how));
    struct stat info;
    ASSERT_EQ(stat(font.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.expected);
    EXPECT_EQ(info.st_uid, owner);
    EXPECT_EQ(info.st_gid, group);
  }
}

// Writes `bytes` through `command` run by the shell with $1 and $2 set to an
// input and an output file in `folder`; returns the output's bytes.
Bytes Convert(const ScratchDir& folder, const std::string& command, const Bytes& bytes) {
  WriteWholeFile(folder / "convert-in", bytes);
  const std::string line = "sh -c '" + command + "' sh '" + (folder / "convert-in") + "' '" +
                           (folder / "convert-out") + "'";
  if (std::system(line.c_str()) != 0) throw std::runtime_error("failed: " + command);
  const Bytes out = ReadWholeFile(folder / "convert-out");
  std::remove((folder / "convert-in").c_str());
  std::remove((folder / "convert-out").c_str());
  return out;
}

TEST_F(DriverTest, FilesThatAreNotAFontAreRefusedBeforeAnythingMoves) {
  ScratchDir work;
  const Bytes real = ReadWholeFile(kRealFont);
  const std::string fonttools =
      "/usr/bin/python3 -c \"import sys; from fontTools.ttLib import TTFont; "
      "f = TTFont(sys.argv[1]); f.flavor = sys.argv[3]; f.save(sys.argv[2])\"";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* message;
  };
  const Case cases[] = {
      {"face.woff", [&](const std::string& path) {
         WriteWholeFile(path, Convert(work, fonttools + " \"$1\" \"$2\" woff", real));
       }, "Not a TrueType or OpenType font"},
      {"face.woff2", [&](const std::string& path) {
         WriteWholeFile(path, Convert(work, fonttools + " \"$1\" \"$2\" woff2", real));
       }, "Not a TrueType or OpenType font"},
      {"face.ttf.gz", [&](const std::string& path) {
         WriteWholeFile(path, Convert(work, "gzip -c \"$1\" > \"$2\"", SmallFont()));
       }, "Not a TrueType or OpenType font"},
      {"image.png", [](const std::string& path) {
         WriteWholeFile(path, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'});
       }, "Not a TrueType or OpenType font"},
      {"notes.txt", [](const std::string& path) {
         const std::string text = "a text file\n";
         WriteWholeFile(path, Bytes(text.begin(), text.end()));
       }, "Not a TrueType or OpenType font"},
      {"folder", [](const std::string& path) { MakeFolder(path); }, "Not a regular file"},
      {"pipe", [](const std::string& path) {
         if (mkfifo(path.c_str(), 0644) != 0) throw std::runtime_error("mkfifo");
       }, "Not a regular file"},
      {"link-to-folder", [](const std::string& path) {
         MakeFolder(path + "-target");
         if (symlink("link-to-folder-target", path.c_str()) != 0) throw std::runtime_error("symlink");
       }, "Not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir folder;
    c.make(folder / c.name);
    const Tree before = Snapshot(folder.path());
    Invocation how;
    how.cwd = folder.path();
    how.args = {c.name};
    ExpectIoFailure(Execute(how), c.message);
    EXPECT_EQ(TreeDifferences(before, Snapshot(folder.path())), "");
  }
}

TEST_F(DriverTest, AFailedMoveLeavesTheFontUnderItsOwnNameOnly) {
  // strace makes renameat2 refuse the no-replace flag (EINVAL), as some
  // file systems do, so the move falls back to a link and the removal of the
  // font's name; each step is then failed in turn. Whichever fails, the font
  // keeps its own name and no other (a link already made is taken back),
  // and the report leads addr2line to the move's check.
  const std::string strace = FindOnPath("strace");
  if (strace.empty()) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << "strace is missing";
    GTEST_SKIP() << "strace is missing";
  }

  const Bytes input = SmallFont();
  struct Case {
    std::vector<std::string> injections;
    const char* what;
  };
  const Case cases[] = {
      {{"renameat2:error=EACCES"}, "the rename"},
      {{"renameat2:error=EINVAL", "linkat:error=EACCES"}, "the link"},
      {{"renameat2:error=EINVAL", "unlinkat:error=EACCES:when=1"}, "the removal of the name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir folder;
    WriteWholeFile(folder / "face.ttf", input);
    Invocation how;
    how.program = strace;
    // LeakSanitizer cannot work under ptrace: a sanitized build checks for
    // leaks in the runs that strace does not trace.
    how.args = {"-qq", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0"};
    for (const std::string& injection : c.injections) {
      how.args.push_back("-e");
      how.args.push_back("inject=" + injection);
    }
    how.args.push_back(GASPALL_BINARY);
    how.args.push_back("face.ttf");
    how.cwd = folder.path();
    std::string location;
    ExpectFailure(Execute(how), "EInOutError", "File access denied", BaseName(GASPALL_BINARY),
                  &location);
    ASSERT_EQ(location.size(), 8u);
    EXPECT_EQ(TreeDifferences({{"face.ttf", FileEntry(input)}}, Snapshot(folder.path())), "");
    ExpectCheckAfter(location, "src/driver/backup.cc", "MoveAside");
  }
}

}  // namespace
}  // namespace gaspall_test
