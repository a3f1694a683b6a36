// Faults at the platform seam, in process, in the manner of SQLite's I/O and
// malloc fault tests, on Linux and on Windows alike: a run on a font in a
// scratch folder is made once to count what it asks of the platform layer
// (every operation of platform.h that can fail, and a few steps inside
// them) and of the allocation gate (the font's own block included), then
// once with each of those failing in turn: the Nth alone, or the Nth and
// every one after it. After each run, whether it failed or not:
//
// - a failure is one the gates made, marked with the place of a check;
// - the font's name holds the original bytes or the complete new font,
//   which the clean run wrote (the plain run, which moves the font first,
//   may leave the name empty with the original under its backup name);
// - an option run's folder holds exactly what its line says: the font
//   under its own name, as it was, where the line says unchanged, under the
//   backup name alone where it says so (never after a single fault), the
//   backup the line names and nothing else, never a temporary file;
// - with -o the font is untouched, and the output is absent or complete.
//
// The plain run is also made on fonts it streams (driver/stream_size.h):
// there every piece of a body is a read and a write of its own, so each of
// those fails in turn too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "base/codes.h"
#include "base/failure.h"
#include "base/memory.h"
#include "driver/outcome.h"
#include "driver/run.h"
#include "driver/run_options.h"
#include "driver/stream_size.h"
#include "io/platform.h"
#include "test_support.h"

namespace gaspall_test {
namespace {

using gaspall::Failure;
using gaspall::FailureKind;
using gaspall::FontPlace;
using gaspall::FontVerdict;

// The code of the I/O error that the platform gate's refusal gives a file
// operation: Windows' ERROR_GEN_FAILURE as it is, Linux's EIO negated.
#ifdef _WIN32
constexpr int32_t kInjectedCode = 31;
#else
constexpr int32_t kInjectedCode = -EIO;
#endif

// ---------------------------------------------------------------------------
// The gates

// What one run asks of the gates, and which questions are answered no: the
// `fail_call`th platform call (0: none) and the `fail_allocation`th
// allocation, and with `persistent` every one after it too.
struct Faults {
  uint64_t fail_call = 0;
  uint64_t fail_allocation = 0;
  bool persistent = false;
  std::vector<std::string> calls;  // every platform call asked, in order
  uint64_t allocations = 0;
  std::vector<std::string> failed;  // the platform calls refused
  uint64_t allocations_failed = 0;
};

thread_local Faults* t_faults = nullptr;

bool Refused(uint64_t number, uint64_t from, bool persistent) {
  return from != 0 && (persistent ? number >= from : number == from);
}

bool AskPlatform(const char* call) {
  Faults& faults = *t_faults;
  faults.calls.emplace_back(call);
  if (!Refused(faults.calls.size(), faults.fail_call, faults.persistent)) return true;
  faults.failed.emplace_back(call);
  return false;
}

bool AskAllocation(uint64_t) {
  Faults& faults = *t_faults;
  ++faults.allocations;
  if (!Refused(faults.allocations, faults.fail_allocation, faults.persistent)) return true;
  ++faults.allocations_failed;
  return false;
}

// Both gates, answering for `faults`, while it lives.
class Gates {
 public:
  explicit Gates(Faults& faults) {
    t_faults = &faults;
    gaspall::SetPlatformGate(&AskPlatform);
    gaspall::SetAllocationGate(&AskAllocation);
  }
  Gates(const Gates&) = delete;
  Gates& operator=(const Gates&) = delete;
  ~Gates() {
    gaspall::SetPlatformGate(nullptr);
    gaspall::SetAllocationGate(nullptr);
    t_faults = nullptr;
  }
};

bool Among(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// ---------------------------------------------------------------------------
// The runs

struct Scenario {
  const char* id;
  bool plain;       // the plain run (RewriteMovingFirst); else an option run's font
  bool collection;  // a collection, else a single font
  bool no_backup;   // --no-backup
  bool output;      // -o out/new.ttf
  bool streamed;    // the plain run streams the font, a window at a time
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.id; }

const Scenario kScenarios[] = {
    {"FontOptionRun", false, false, false, false, false},
    {"CollectionOptionRun", false, true, false, false, false},
    {"NoBackup", false, false, true, false, false},
    {"Output", false, false, false, true, false},
    {"PlainRun", true, false, false, false, false},
    {"PlainRunStreamed", true, false, false, false, true},
    {"CollectionPlainRunStreamed", true, true, false, false, true},
};

enum class Mode { kEachCall, kCallsFromEach, kEachAllocation, kAllocationsFromEach };

struct FaultMode {
  const char* id;
  Mode mode;
};

void PrintTo(const FaultMode& mode, std::ostream* out) { *out << mode.id; }

const FaultMode kModes[] = {
    {"EachCall", Mode::kEachCall},
    {"CallsFromEach", Mode::kCallsFromEach},
    {"EachAllocation", Mode::kEachAllocation},
    {"AllocationsFromEach", Mode::kAllocationsFromEach},
};

bool Persistent(Mode mode) {
  return mode == Mode::kCallsFromEach || mode == Mode::kAllocationsFromEach;
}
bool OfCalls(Mode mode) { return mode == Mode::kEachCall || mode == Mode::kCallsFromEach; }

// A body that spans three windows of the stream and lies partly beyond the
// bytes it holds in memory, so that it is read and written in pieces.
Bytes StreamedBody() { return Counting((size_t{9} << 18) + 5, 0x11); }

// Tables out of order, no gasp: every run rewrites it.
Bytes FontBytes(const Scenario& scenario) {
  if (!scenario.collection && scenario.streamed) {
    return MakeFont({{"head", Counting(54)}, {"glyf", StreamedBody()}, {"cmap", Counting(10)}});
  }
  if (!scenario.collection) return SmallFont();
  TestCollection plan;
  plan.bodies = {Counting(6), Counting(20, 0x30), Counting(54, 0x50), Counting(10, 0xC0)};
  if (scenario.streamed) plan.bodies[1] = StreamedBody();
  plan.directories = {{0x00010000, {{"head", 2}, {"glyf", 1}, {"cmap", 0}}},
                      {0x00010000, {{"cmap", 0}, {"gasp", 3}, {"glyf", 1}}}};
  plan.members = {0, 1, 0};
  return MakeCollection(plan);
}

std::string FontName(const Scenario& scenario) {
  return scenario.collection ? "face.ttc" : "face.ttf";
}

// What a run returned, and what its line says.
struct RunRecord {
  Failure failure;
  FontVerdict verdict = FontVerdict::kFailed;
  FontPlace place = FontPlace::kNotSaid;
  std::string backup;  // the backup's name in the folder, where the line gives one
};

// Runs the scenario on the font in `folder` with both gates answering for
// `faults`, from the run's start to its end (its files closed and its new
// file removed, where it was not named).
RunRecord RunIn(const Scenario& scenario, const std::string& folder, Faults& faults) {
  const std::string font = folder + "/" + FontName(scenario);
  const std::string output = folder + "/out/new.ttf";
  gaspall::RunOptions options;
  options.NoBackup = scenario.no_backup;
  if (scenario.output) options.Output = output.c_str();
  if (!scenario.plain) gaspall::SettleEdit(options);
  RunRecord record;
  // The size from which the plain run streams, for this run.
  struct StreamFrom {
    explicit StreamFrom(bool streamed) {
      gaspall::SetStreamFrom(streamed ? 0 : gaspall::kDefaultStreamFrom);
    }
    ~StreamFrom() { gaspall::SetStreamFrom(gaspall::kDefaultStreamFrom); }
  } stream_from(scenario.streamed);
  Gates gates(faults);
  gaspall::FontRun run(font.c_str(), options);
  if (scenario.plain) {
    record.failure = run.RewriteMovingFirst();
    return record;
  }
  FontVerdict verdict = FontVerdict::kFailed;
  record.failure = run.Rewrite(verdict);
  gaspall::FontLine line;
  run.Describe(record.failure.Failed() ? FontVerdict::kFailed : verdict, record.failure, line);
  record.verdict = line.Verdict;
  record.place = line.Place;
  if (line.BackupSuffix != nullptr) record.backup = FontName(scenario) + line.BackupSuffix;
  return record;
}

// A fresh folder `folder` holding the font (and, for -o, an empty out/).
void Lay(const Scenario& scenario, const std::string& folder, const Bytes& font) {
  namespace fs = std::filesystem;
  fs::create_directory(fs::u8path(folder));
  WriteWholeFile(folder + "/" + FontName(scenario), font);
  if (scenario.output) fs::create_directory(fs::u8path(folder + "/out"));
}

std::vector<std::string> Entries(const std::string& folder) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(fs::u8path(folder))) {
    names.push_back(entry.path().filename().u8string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : " ") + name;
  return "[" + text + "]";
}

// What a name holds.
enum class Holds { kNothing, kOriginal, kNewFont, kOther };

const char* Text(Holds holds) {
  switch (holds) {
    case Holds::kNothing:
      return "nothing";
    case Holds::kOriginal:
      return "the original";
    case Holds::kNewFont:
      return "the new font";
    case Holds::kOther:
      break;
  }
  return "other bytes";
}

Holds WhatIsAt(const std::string& path, const Bytes& original, const Bytes& new_font) {
  if (!Exists(path)) return Holds::kNothing;
  const Bytes bytes = ReadWholeFile(path);
  if (bytes == original) return Holds::kOriginal;
  if (bytes == new_font) return Holds::kNewFont;
  return Holds::kOther;
}

// The checks after a run (see the top of the file); `single` when at most
// one question was answered no. Returns where a failed run left the font,
// for the summary.
std::string CheckRun(const Scenario& scenario, const std::string& folder, const RunRecord& run,
              const Faults& faults, bool single, const Bytes& original, const Bytes& new_font) {
  const Failure& failure = run.failure;
  if (failure.Failed()) {
    EXPECT_NE(failure.Address, 0u) << "a failure without the place of its check";
    if (failure.Kind == FailureKind::kMemory) {
      EXPECT_TRUE(faults.allocations_failed > 0 || Among(faults.failed, "TakeFileMemory"))
          << "out of memory, though no allocation was refused";
    } else if (failure.Code == gaspall::NameTooLong().Code) {
      EXPECT_TRUE(Among(faults.failed, "CheckNameLimits")) << "a name too long, never refused";
    } else {
      EXPECT_EQ(failure.Kind, FailureKind::kFile);
      EXPECT_EQ(failure.Code, kInjectedCode) << "not the failure the gate gave";
      EXPECT_FALSE(faults.failed.empty()) << "an I/O error, though no call was refused";
    }
  }
  if (!scenario.plain) {
    EXPECT_EQ(run.verdict == FontVerdict::kFailed, failure.Failed());
    if (!failure.Failed()) {
      EXPECT_EQ(run.verdict, FontVerdict::kDone);
    }
  }

  const std::string name = FontName(scenario);
  const Holds at_name = WhatIsAt(folder + "/" + name, original, new_font);
  const std::vector<std::string> entries = Entries(folder);
  std::vector<std::string> expected;
  if (at_name != Holds::kNothing) expected.push_back(name);
  std::string end = "done";

  if (scenario.output) {
    EXPECT_EQ(at_name, Holds::kOriginal) << "the font of -o holds " << Text(at_name);
    EXPECT_EQ(run.backup, "");
    expected.push_back("out");
    const Holds at_output = WhatIsAt(folder + "/out/new.ttf", original, new_font);
    EXPECT_TRUE(at_output == Holds::kNothing || at_output == Holds::kNewFont)
        << "the output holds " << Text(at_output);
    if (!failure.Failed()) {
      EXPECT_EQ(at_output, Holds::kNewFont);
    }
    if (failure.Failed()) end = at_output == Holds::kNothing ? "no output" : "output named";
    const std::vector<std::string> out_entries = Entries(folder + "/out");
    EXPECT_EQ(out_entries.size(), at_output == Holds::kNothing ? 0u : 1u)
        << "the output's folder holds " << Joined(out_entries);
  } else if (scenario.plain) {
    // Before the move, the original under its name; after it, under the
    // backup name, and then the new font under the font's name.
    const std::string backup = name + ".$00";
    const Holds at_backup = WhatIsAt(folder + "/" + backup, original, new_font);
    if (at_backup != Holds::kNothing) expected.push_back(backup);
    const bool before_move = at_name == Holds::kOriginal && at_backup == Holds::kNothing;
    const bool moved = at_name == Holds::kNothing && at_backup == Holds::kOriginal;
    const bool named = at_name == Holds::kNewFont && at_backup == Holds::kOriginal;
    EXPECT_TRUE(failure.Failed() ? before_move || moved || named : named)
        << "the name holds " << Text(at_name) << ", the backup " << Text(at_backup);
    if (failure.Failed()) end = before_move ? "before the move" : moved ? "moved" : "named";
  } else {
    if (!failure.Failed()) {
      EXPECT_EQ(at_name, Holds::kNewFont) << "done, and the name holds " << Text(at_name);
      EXPECT_EQ(run.backup.empty(), scenario.no_backup) << "the line's backup: " << run.backup;
    } else {
      end = run.place == FontPlace::kUnchanged     ? "unchanged"
            : run.place == FontPlace::kUnderBackup ? "under the backup"
            : at_name == Holds::kNewFont           ? "named"
                                                   : "before the look";
      if (!run.backup.empty()) end += ", with the backup";
      switch (run.place) {
        case FontPlace::kUnchanged:
          EXPECT_EQ(at_name, Holds::kOriginal) << "unchanged, and the name holds " << Text(at_name);
          if (single) {
            EXPECT_EQ(run.backup, "") << "one fault, and a backup is left";
          }
          break;
        case FontPlace::kUnderBackup:
          EXPECT_FALSE(single) << "one fault, and the font is left under its backup name";
          EXPECT_EQ(at_name, Holds::kNothing) << "under the backup, and the name holds "
                                              << Text(at_name);
          EXPECT_NE(run.backup, "") << "under the backup, and the line names none";
          break;
        case FontPlace::kNotSaid:
          // Failed before the look, or after the new font took the name.
          EXPECT_TRUE(at_name == Holds::kNewFont ||
                      (at_name == Holds::kOriginal && run.backup.empty()))
              << "nothing said, and the name holds " << Text(at_name);
          break;
      }
    }
    if (!run.backup.empty()) {
      EXPECT_EQ(WhatIsAt(folder + "/" + run.backup, original, new_font), Holds::kOriginal)
          << "the backup the line names";
      expected.push_back(run.backup);
    }
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Joined(entries), Joined(expected)) << "the folder holds more or less than it should";
  return end;
}

class SeamFaults : public ::testing::TestWithParam<std::tuple<Scenario, FaultMode>> {};

TEST_P(SeamFaults, EveryRunEndsWithTheFontUnderItsNameOrAsItsLineSays) {
  const Scenario scenario = std::get<0>(GetParam());
  const Mode mode = std::get<1>(GetParam()).mode;
  ScratchDir dir;
  const Bytes original = FontBytes(scenario);

  // The clean run: what it asks, and the new font it writes.
  Faults clean;
  Lay(scenario, dir / "clean", original);
  const RunRecord clean_run = RunIn(scenario, dir / "clean", clean);
  ASSERT_FALSE(clean_run.failure.Failed()) << "the clean run failed: " << clean_run.failure.Code;
  const Bytes new_font =
      ReadWholeFile(dir / (scenario.output ? "clean/out/new.ttf" : "clean/" + FontName(scenario)));
  ASSERT_NE(new_font, original) << "the clean run changed nothing";
  CheckRun(scenario, dir / "clean", clean_run, clean, true, original, new_font);
  ASSERT_GT(clean.calls.size(), 5u);
  ASSERT_GT(clean.allocations, 1u) << "the font's block and the font code's";

  const uint64_t count = OfCalls(mode) ? clean.calls.size() : clean.allocations;
  std::map<std::string, uint64_t> ends;  // where the runs left the font
  for (uint64_t n = 1; n <= count; ++n) {
    std::string what = (OfCalls(mode) ? "call " : "allocation ") + std::to_string(n) + " of " +
                       std::to_string(count);
    if (OfCalls(mode)) what += " (" + clean.calls[n - 1] + ")";
    SCOPED_TRACE(what);
    Faults faults;
    faults.persistent = Persistent(mode);
    (OfCalls(mode) ? faults.fail_call : faults.fail_allocation) = n;
    const std::string folder = dir / std::to_string(n);
    Lay(scenario, folder, original);
    const RunRecord run = RunIn(scenario, folder, faults);
    // What the run asked before the fault is what the clean run asked.
    if (OfCalls(mode)) {
      ASSERT_GE(faults.calls.size(), n) << "the run never came to the call";
      EXPECT_EQ(faults.failed.front(), clean.calls[n - 1]);
    } else {
      ASSERT_GE(faults.allocations, n) << "the run never came to the allocation";
    }
    const bool single = !Persistent(mode) ||
                        faults.failed.size() + faults.allocations_failed <= 1;
    ++ends[CheckRun(scenario, folder, run, faults, single, original, new_font)];
    std::error_code error;
    std::filesystem::remove_all(std::filesystem::u8path(folder), error);
    if (::testing::Test::HasFailure()) break;  // the first run that breaks a rule says enough
  }
  std::string tally;
  for (const auto& end : ends) {
    tally += (tally.empty() ? "" : "; ") + end.first + " " + std::to_string(end.second);
  }
  std::printf("%s, %s: %llu faults: %s\n", scenario.id, std::get<1>(GetParam()).id,
              static_cast<unsigned long long>(count), tally.c_str());
  if (mode == Mode::kEachCall) std::printf("the calls: %s\n", Joined(clean.calls).c_str());
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<Scenario, FaultMode>>& info) {
  return std::string(std::get<0>(info.param).id) + "_" + std::get<1>(info.param).id;
}

INSTANTIATE_TEST_SUITE_P(Runs, SeamFaults,
                         ::testing::Combine(::testing::ValuesIn(kScenarios),
                                            ::testing::ValuesIn(kModes)),
                         CaseName);

}  // namespace
}  // namespace gaspall_test
