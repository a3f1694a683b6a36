// The built gaspall on a copy of every .ttf or .otf font and every .ttc or
// .otc collection of the machine's font folder, each result read back against
// its original (read_back.h), compared with the reference model's bytes
// (rewrite_model.h), and read by FreeType, ots-sanitize and fontTools; in a
// collection, member by member.
//
// Then `gaspall --symmetric` on a fresh copy of each, many fonts to a
// process: every font must say done and hold the model's bytes with the
// OpenType head checksums (a single font's words summing to 0xB1B0AFBA),
// or, where the model finds it already right (many fonts ship with that
// very table), say ok and stay as it is; and pass fontTools' strict
// checksum check and FreeType. Each run of many fonts ends with its count
// of verdicts on standard error, and nothing else. A later `--check
// --symmetric` must find every one ok, and a second --symmetric run must
// move nothing. (--auto, -o and the plain table in a run of many fonts are
// auto_corpus_test.py's.)
//
// Everything is run and checked once, before the tests; each test then
// reports one kind of finding. The last line of output is one summary.
// A validator missing from the machine is reported as SKIPPED, never as
// passed, and fails the test on CI (CI=true), which installs them all.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#ifdef GASPALL_HAVE_FREETYPE
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GASP_H
#endif

#include "child_process.h"
#include "read_back.h"
#include "rewrite_model.h"
#include "test_support.h"

namespace gaspall_test {
namespace {

namespace fs = std::filesystem;

bool OnCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// ---------------------------------------------------------------------------
// Running programs (child_process.h)

// Runs the invocations, as many at a time as there are processors.
std::vector<ProcessResult> RunAll(const std::vector<Invocation>& all) {
  return ExecuteAll(all, std::max(1u, std::thread::hardware_concurrency()));
}

// The exit status, or 128 + the signal for a program that was killed.
int StatusOf(const ProcessResult& result) {
  return result.exited ? result.status : 128 + result.signal;
}

// An invocation of `argv` in `cwd`.
Invocation Command(const std::vector<std::string>& argv, const std::string& cwd) {
  Invocation how;
  how.program = argv.at(0);
  how.args.assign(argv.begin() + 1, argv.end());
  how.cwd = cwd;
  return how;
}

// The first line of a program's output, for a finding.
std::string FirstLine(const std::string& text) {
  const std::string line = text.substr(0, text.find('\n'));
  return line.size() > 160 ? line.substr(0, 160) + "..." : line;
}

// ---------------------------------------------------------------------------
// One font and what became of it

struct FontCase {
  std::string original;  // under the font folder; never written
  std::string copy;      // the scratch copy the tool runs on
  Bytes input;
  uint32_t members = 1;  // numFonts of a collection
  int tool_status = -1;
  std::string tool_stdout, tool_stderr;
  int ots_before = -1, ots_after = -1;
  std::string ots_after_output;
};

// The findings of one kind of check over the whole corpus.
struct Verdict {
  bool skipped = false;
  std::string skip_reason;
  size_t passed = 0;
  size_t checked = 0;
  std::vector<std::string> findings;

  void Skip(const std::string& reason) {
    skipped = true;
    skip_reason = reason;
  }
  void Record(const std::string& font, const std::string& finding) {
    ++checked;
    if (finding.empty()) {
      ++passed;
    } else {
      findings.push_back(font + ": " + finding);
    }
  }
  std::string Count() const {
    return skipped ? "SKIPPED" : std::to_string(passed) + "/" + std::to_string(checked);
  }
};

#ifdef GASPALL_HAVE_FREETYPE
// The gasp behaviour of the plain run's table, and of --symmetric's.
constexpr FT_Int kPlainBehaviour = FT_GASP_DO_GRIDFIT | FT_GASP_DO_GRAY;
constexpr FT_Int kSymmetricBehaviour = FT_GASP_DO_GRIDFIT | FT_GASP_DO_GRAY |
                                       FT_GASP_SYMMETRIC_GRIDFIT | FT_GASP_SYMMETRIC_SMOOTHING;

// Opens face `index` of the written font with FreeType and asks for its gasp
// behaviour, which must be `expected` at every size; in a collection, the
// face must also count all `faces` members.
std::string FreeTypeFault(FT_Library library, const std::string& path, FT_Long index = 0,
                          FT_Long faces = 0, FT_Int expected = kPlainBehaviour) {
  FT_Face face = nullptr;
  if (FT_New_Face(library, path.c_str(), index, &face) != 0) {
    return "FreeType cannot open face " + std::to_string(index);
  }
  std::string fault;
  if (faces > 0 && face->num_faces != faces) {
    fault = "FreeType counts " + std::to_string(face->num_faces) + " faces";
  }
  for (const FT_UInt ppem : {8u, 12u, 100u, 65535u}) {
    const FT_Int behaviour = FT_Get_Gasp(face, ppem);
    if (fault.empty() && behaviour != expected) {
      fault = "FT_Get_Gasp gives " + std::to_string(behaviour) + " at " + std::to_string(ppem) +
              " ppem";
      break;
    }
  }
  FT_Done_Face(face);
  return fault;
}
#endif

// ---------------------------------------------------------------------------
// The --symmetric pass

// One font or collection of the --symmetric pass, on a copy of its own.
struct SymmetricCase {
  const FontCase* font = nullptr;  // the original and its bytes
  bool collection = false;
  // The model finds it right already: the run must say ok and move nothing.
  bool already_right = false;
  std::string copy;
  // What is wrong with its line of the first --symmetric run (RunManyFonts),
  // empty when nothing is.
  std::string line_fault;
  bool written = false;  // the copy was there after the first run
  size_t written_hash = 0;
};

// The findings of the --symmetric pass, over the fonts or the collections.
struct SymmetricVerdicts {
  Verdict run;        // done (backup identical) or, already right, ok (nothing moved)
  Verdict model;      // the reference model's bytes with the OpenType checksums
  size_t already_right = 0;
  Verdict sum;        // a single font's words sum to 0xB1B0AFBA
  Verdict freetype;   // the version 1 flags at every size, in every member
  Verdict fonttools;  // checkChecksums=2, every table read, no warning
  Verdict check;      // --check --symmetric: ok, exit 0, nothing changed
  Verdict again;      // a second --symmetric: ok, exit 0, nothing moved or changed
};

// ---------------------------------------------------------------------------
// The whole corpus, run and checked once

struct Corpus {
  std::unique_ptr<ScratchDir> scratch;
  std::vector<FontCase> fonts;
  Verdict run;       // exit 0, silent, backup identical
  Verdict layout;    // FontLayoutFault (read_back.h)
  Verdict tables;    // FontTablesFault (read_back.h)
  Verdict model;     // the reference model's bytes (rewrite_model.h)
  Verdict freetype;  // FreeTypeFault
  Verdict ots;       // accepted after wherever accepted before
  size_t ots_accepted_before = 0, ots_accepted_after = 0;
  std::vector<std::string> ots_rejected_before;
  Verdict fonttools;

  // The .ttc and .otc files, checked file by file (run, layout, tables, model, size,
  // fontTools) and member by member (FreeType, ots-sanitize).
  std::vector<FontCase> collections;
  size_t members = 0;
  Verdict ttc_run, ttc_layout, ttc_tables, ttc_model, ttc_size, ttc_freetype, ttc_ots,
      ttc_fonttools;
  size_t ttc_ots_accepted_before = 0, ttc_ots_accepted_after = 0;
  std::vector<std::string> ttc_ots_rejected_before;

  // Every font, then every collection, run with --symmetric.
  std::vector<SymmetricCase> symmetric;
  SymmetricVerdicts sym, ttc_sym;
  SymmetricVerdicts& VerdictsOf(const SymmetricCase& c) { return c.collection ? ttc_sym : sym; }
};

Corpus* g_corpus = nullptr;

// The regular files under `root` whose names end in one of `extensions`.
std::vector<std::string> FindFonts(const std::string& root,
                                   const std::vector<std::string>& extensions) {
  std::vector<std::string> found;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    const std::string extension = it->path().extension().string();
    if (it->is_regular_file() &&
        std::find(extensions.begin(), extensions.end(), extension) != extensions.end()) {
      found.push_back(it->path().string());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

void RunTheTool(Corpus& corpus) {
  std::vector<FontCase*> all;
  for (FontCase& font : corpus.fonts) all.push_back(&font);
  for (FontCase& collection : corpus.collections) all.push_back(&collection);
  std::vector<Invocation> runs;
  for (FontCase* font : all) {
    font->input = ReadWholeFile(font->original);
    WriteWholeFile(font->copy, font->input);
    runs.push_back(Command({GASPALL_BINARY, font->copy}, corpus.scratch->path()));
  }
  const std::vector<ProcessResult> results = RunAll(runs);
  for (size_t i = 0; i < all.size(); ++i) {
    FontCase& font = *all[i];
    font.tool_status = StatusOf(results[i]);
    font.tool_stdout = results[i].out;
    font.tool_stderr = results[i].err;
  }
  for (FontCase& collection : corpus.collections) {
    collection.members = collection.input.size() >= 12 ? Get32(collection.input, 8) : 0;
    corpus.members += collection.members;
  }
}

// The reference model's file for `input`, or what differs.
std::string ModelFault(const Bytes& input, const Bytes& output) {
  const ExpectedRun expected = ExpectedRunOf(input);
  if (expected.ending != Ending::kWritten) {
    return "the model ends the run with code " + std::to_string(EndingCode(expected.ending));
  }
  if (output == expected.file) return "";
  size_t at = 0;
  while (at < output.size() && at < expected.file.size() && output[at] == expected.file[at]) ++at;
  return std::to_string(output.size()) + " bytes, the model's " +
         std::to_string(expected.file.size()) + ", first difference at " + std::to_string(at);
}

// Exit 0, nothing printed, the original kept byte for byte as FONT.$00.
std::string RunFault(const FontCase& font) {
  if (font.tool_status != 0) {
    return "exit status " + std::to_string(font.tool_status) + ": " +
           FirstLine(font.tool_stdout + font.tool_stderr);
  }
  if (!font.tool_stdout.empty() || !font.tool_stderr.empty()) {
    return "printed " + FirstLine(font.tool_stdout + font.tool_stderr);
  }
  if (access((font.copy + ".$00").c_str(), F_OK) != 0) return "no backup " + font.copy + ".$00";
  if (ReadWholeFile(font.copy + ".$00") != font.input) return "the backup differs from the original";
  return "";
}

// Runs gaspall with `options` on `paths`, the paths dealt out in turn to as
// many runs as there are processors (so each run gets large and small
// fonts), the runs side by side, and returns for each font what is wrong
// with its line, empty when nothing is. The tool prints one line a font in
// the order named, which must be exactly "PATH: VERDICT" with the font's
// `verdicts` entry (done or ok). A run whose lines are all right must end
// with status 0 and, on standard error, its count alone (RunCount), or
// nothing for a run of one font; otherwise each of its fonts has the run's
// finding.
// The count that ends a run of many fonts on standard error, for a run
// whose fonts all got `verdicts` (done or ok).
std::string RunCount(const std::vector<std::string>& verdicts) {
  const size_t done = std::count(verdicts.begin(), verdicts.end(), "done");
  const size_t ok = std::count(verdicts.begin(), verdicts.end(), "ok");
  return std::to_string(verdicts.size()) + " fonts: " + std::to_string(done) + " done, " +
         std::to_string(ok) + " ok, 0 kept, 0 would change, 0 failed, 0 skipped\n";
}

std::vector<std::string> RunManyFonts(const std::vector<std::string>& options,
                                      const std::vector<std::string>& paths,
                                      const std::vector<std::string>& verdicts,
                                      const std::string& cwd) {
  const size_t runs = std::min<size_t>(paths.size(),
                                       std::max(1u, std::thread::hardware_concurrency()));
  std::vector<Invocation> invocations;
  for (size_t r = 0; r < runs; ++r) {
    std::vector<std::string> argv = {GASPALL_BINARY};
    argv.insert(argv.end(), options.begin(), options.end());
    for (size_t i = r; i < paths.size(); i += runs) argv.push_back(paths[i]);
    invocations.push_back(Command(argv, cwd));
  }
  const std::vector<ProcessResult> results = RunAll(invocations);
  std::vector<std::vector<std::string>> lines_of_run(runs);
  for (size_t r = 0; r < runs; ++r) {
    std::istringstream stream(results[r].out);
    std::string line;
    while (std::getline(stream, line)) lines_of_run[r].push_back(line);
  }
  std::vector<std::string> faults(paths.size());
  std::vector<bool> run_has_wrong_line(runs, false);
  for (size_t i = 0; i < paths.size(); ++i) {
    const size_t r = i % runs, place = i / runs;
    const std::string line = place < lines_of_run[r].size() ? lines_of_run[r][place] : "";
    if (line == paths[i] + ": " + verdicts[i]) continue;
    run_has_wrong_line[r] = true;
    faults[i] = line.empty() ? "no line" : "says" + FirstLine(line.substr(line.find(": ") + 1));
  }
  for (size_t r = 0; r < runs; ++r) {
    if (run_has_wrong_line[r]) continue;  // the wrong lines are the findings
    const int status = StatusOf(results[r]);
    std::vector<std::string> run_verdicts;
    for (size_t i = r; i < paths.size(); i += runs) run_verdicts.push_back(verdicts[i]);
    const std::string count = run_verdicts.size() > 1 ? RunCount(run_verdicts) : "";
    std::string fault;
    if (status != 0) {
      fault = "its run of many fonts ended with status " + std::to_string(status);
    } else if (results[r].err != count) {
      fault = "its run of many fonts printed " + FirstLine(results[r].err) + ", not " +
              FirstLine(count.empty() ? "nothing" : count);
    }
    for (size_t i = r; i < paths.size(); i += runs) {
      if (faults[i].empty()) faults[i] = fault;
    }
  }
  return faults;
}

// The bytes of a file, told apart by a hash, for "nothing changed".
size_t HashOf(const Bytes& bytes) {
  return std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A fresh copy of every font and collection, and `gaspall --symmetric` on
// them all, many to a process.
void RunSymmetric(Corpus& corpus) {
  const std::string folder = *corpus.scratch / "symmetric";
  fs::create_directory(folder);
  std::vector<std::string> paths;
  auto add = [&](const FontCase& font, bool collection) {
    SymmetricCase c;
    c.font = &font;
    c.collection = collection;
    c.already_right = LeftAsItIs(font.input, SymmetricEdit());
    c.copy = folder + "/" + fs::path(font.copy).filename().string();
    WriteWholeFile(c.copy, font.input);
    paths.push_back(c.copy);
    corpus.symmetric.push_back(c);
  };
  for (const FontCase& font : corpus.fonts) add(font, false);
  for (const FontCase& collection : corpus.collections) add(collection, true);
  std::vector<std::string> verdicts;
  for (const SymmetricCase& c : corpus.symmetric) verdicts.push_back(c.already_right ? "ok" : "done");
  const std::vector<std::string> faults = RunManyFonts({"--symmetric"}, paths, verdicts, folder);
  for (size_t i = 0; i < corpus.symmetric.size(); ++i) corpus.symmetric[i].line_fault = faults[i];
}

// The model's bytes for `input` under the --symmetric edit (the input
// itself where the model finds it right already), or what differs.
std::string SymmetricModelFault(const Bytes& input, bool already_right, const Bytes& output) {
  const ExpectedRun expected =
      already_right ? ExpectedRun{Ending::kWritten, input} : ExpectedRunOf(input, SymmetricEdit());
  if (expected.ending != Ending::kWritten) {
    return "the model ends the run with code " + std::to_string(EndingCode(expected.ending));
  }
  if (output == expected.file) return "";
  size_t at = 0;
  while (at < output.size() && at < expected.file.size() && output[at] == expected.file[at]) ++at;
  return std::to_string(output.size()) + " bytes, the model's " +
         std::to_string(expected.file.size()) + ", first difference at " + std::to_string(at);
}

void CheckSymmetricRuns(Corpus& corpus) {
  for (SymmetricCase& c : corpus.symmetric) {
    SymmetricVerdicts& verdicts = corpus.VerdictsOf(c);
    const std::string& name = c.font->original;
    const bool backup = access((c.copy + ".$00").c_str(), F_OK) == 0;
    std::string fault = c.line_fault;
    if (fault.empty() && c.already_right && backup) fault = "moved to " + c.copy + ".$00";
    if (fault.empty() && !c.already_right && !backup) fault = "no backup " + c.copy + ".$00";
    if (fault.empty() && backup && ReadWholeFile(c.copy + ".$00") != c.font->input) {
      fault = "the backup differs from the original";
    }
    verdicts.run.Record(name, fault);
    verdicts.already_right += c.already_right ? 1 : 0;
    c.written = access(c.copy.c_str(), F_OK) == 0;
    if (!c.written) {
      verdicts.model.Record(name, "nothing written");
      if (!c.collection) verdicts.sum.Record(name, "nothing written");
      continue;
    }
    const Bytes output = ReadWholeFile(c.copy);
    c.written_hash = HashOf(output);
    verdicts.model.Record(name, SymmetricModelFault(c.font->input, c.already_right, output));
    if (!c.collection) {
      const uint32_t sum = WordSum(output);
      char text[64];
      std::snprintf(text, sizeof text, "the words sum to 0x%08X", sum);
      verdicts.sum.Record(name, sum == kWholeFontSum ? "" : text);
    }
  }
}

// `gaspall --check --symmetric`, then `gaspall --symmetric` again, on the
// copies after the first run: each must say ok, leave the file as the first
// run left it, and move nothing (no FONT.$01, nor FONT.$00 where the first
// run moved nothing).
void RunSymmetricAgain(Corpus& corpus) {
  std::vector<std::string> paths;
  for (const SymmetricCase& c : corpus.symmetric) paths.push_back(c.copy);
  const std::string folder = *corpus.scratch / "symmetric";
  auto unchanged = [](const SymmetricCase& c) -> std::string {
    if (!c.written) return "nothing written by the first run";
    if (access((c.copy + ".$01").c_str(), F_OK) == 0) return "moved again to " + c.copy + ".$01";
    if (c.already_right && access((c.copy + ".$00").c_str(), F_OK) == 0) {
      return "moved to " + c.copy + ".$00";
    }
    if (access(c.copy.c_str(), F_OK) != 0) return "the font is gone";
    if (HashOf(ReadWholeFile(c.copy)) != c.written_hash) return "the font changed";
    return "";
  };

  const std::vector<std::string> all_ok(paths.size(), "ok");
  const std::vector<std::string> check =
      RunManyFonts({"--check", "--symmetric"}, paths, all_ok, folder);
  for (size_t i = 0; i < corpus.symmetric.size(); ++i) {
    const SymmetricCase& c = corpus.symmetric[i];
    corpus.VerdictsOf(c).check.Record(c.font->original, check[i].empty() ? unchanged(c) : check[i]);
  }
  const std::vector<std::string> again = RunManyFonts({"--symmetric"}, paths, all_ok, folder);
  for (size_t i = 0; i < corpus.symmetric.size(); ++i) {
    const SymmetricCase& c = corpus.symmetric[i];
    corpus.VerdictsOf(c).again.Record(c.font->original, again[i].empty() ? unchanged(c) : again[i]);
  }
}

void CheckRunsAndLayout(Corpus& corpus) {
  for (FontCase& font : corpus.fonts) {
    corpus.run.Record(font.original, RunFault(font));
    if (font.tool_status != 0 || access(font.copy.c_str(), F_OK) != 0) {
      corpus.layout.Record(font.original, "nothing written");
      corpus.tables.Record(font.original, "nothing written");
      corpus.model.Record(font.original, "nothing written");
      continue;
    }
    const Bytes output = ReadWholeFile(font.copy);
    corpus.layout.Record(font.original, FontLayoutFault(font.input, output));
    corpus.tables.Record(font.original, FontTablesFault(font.input, output));
    corpus.model.Record(font.original, ModelFault(font.input, output));
  }
  for (FontCase& collection : corpus.collections) {
    corpus.ttc_run.Record(collection.original, RunFault(collection));
    if (collection.tool_status != 0 || access(collection.copy.c_str(), F_OK) != 0) {
      corpus.ttc_layout.Record(collection.original, "nothing written");
      corpus.ttc_tables.Record(collection.original, "nothing written");
      corpus.ttc_model.Record(collection.original, "nothing written");
      corpus.ttc_size.Record(collection.original, "nothing written");
      continue;
    }
    const Bytes output = ReadWholeFile(collection.copy);
    corpus.ttc_layout.Record(collection.original, CollectionLayoutFault(collection.input, output));
    corpus.ttc_tables.Record(collection.original, CollectionTablesFault(collection.input, output));
    corpus.ttc_model.Record(collection.original, ModelFault(collection.input, output));
    // At most a 16-byte gasp entry a member more, the one shared 8-byte gasp
    // body, and up to 3 bytes padding a source whose last body ends unpadded.
    const uint64_t most = collection.input.size() + 16 * uint64_t{collection.members} + 8 + 3;
    corpus.ttc_size.Record(collection.original,
                           output.size() <= most ? ""
                                                 : std::to_string(output.size()) + " bytes from " +
                                                       std::to_string(collection.input.size()));
  }
}

void CheckWithFreeType(Corpus& corpus) {
#ifdef GASPALL_HAVE_FREETYPE
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) {
    corpus.freetype.Skip("FT_Init_FreeType failed");
    return;
  }
  for (const FontCase& font : corpus.fonts) {
    corpus.freetype.Record(font.original, FreeTypeFault(library, font.copy));
  }
  for (const FontCase& collection : corpus.collections) {
    for (uint32_t i = 0; i < collection.members; ++i) {
      corpus.ttc_freetype.Record(collection.original + " face " + std::to_string(i),
                                 FreeTypeFault(library, collection.copy, i, collection.members));
    }
  }
  for (const SymmetricCase& c : corpus.symmetric) {
    const uint32_t faces = c.collection ? c.font->members : 1;
    for (uint32_t i = 0; i < faces; ++i) {
      const std::string name =
          c.font->original + (c.collection ? " face " + std::to_string(i) : "");
      corpus.VerdictsOf(c).freetype.Record(
          name, c.written ? FreeTypeFault(library, c.copy, i, c.collection ? faces : 0,
                                          kSymmetricBehaviour)
                          : "nothing written");
    }
  }
  FT_Done_FreeType(library);
#else
  for (Verdict* verdict : {&corpus.freetype, &corpus.ttc_freetype, &corpus.sym.freetype,
                           &corpus.ttc_sym.freetype}) {
    verdict->Skip("built without FreeType (pkg-config freetype2 not found)");
  }
#endif
}

// The ERROR lines of ots-sanitize's output, joined with "; ".
std::string OtsErrors(const std::string& output) {
  std::istringstream lines(output);
  std::string line, errors;
  while (std::getline(lines, line)) {
    if (line.rfind("ERROR: ", 0) != 0) continue;
    errors += (errors.empty() ? "" : "; ") + line.substr(7);
  }
  return errors;
}

// True when every error that OtsErrors lists is a misaligned table.
bool OnlyMisaligned(const std::string& errors) {
  if (errors.empty()) return false;
  std::istringstream list(errors);
  std::string error;
  while (std::getline(list, error, ';')) {
    const std::string suffix = ": misaligned table";
    if (error.size() < suffix.size() ||
        error.compare(error.size() - suffix.size(), suffix.size(), suffix) != 0) {
      return false;
    }
  }
  return true;
}

void CheckWithOts(Corpus& corpus) {
  const std::string ots = GASPALL_OTS_SANITIZE;
  if (ots.empty() || access(ots.c_str(), X_OK) != 0) {
    corpus.ots.Skip("ots-sanitize not found");
    corpus.ttc_ots.Skip("ots-sanitize not found");
    return;
  }
  const std::string scratch = corpus.scratch->path();
  std::vector<Invocation> runs;
  for (const FontCase& font : corpus.fonts) {
    runs.push_back(Command({ots, font.original}, scratch));
    runs.push_back(Command({ots, font.copy}, scratch));
  }
  const std::vector<ProcessResult> results = RunAll(runs);
  for (size_t i = 0; i < corpus.fonts.size(); ++i) {
    FontCase& font = corpus.fonts[i];
    font.ots_before = StatusOf(results[2 * i]);
    font.ots_after = StatusOf(results[2 * i + 1]);
    if (font.ots_before == 0) {
      ++corpus.ots_accepted_before;
    } else {
      corpus.ots_rejected_before.push_back(font.original);
    }
    if (font.ots_after == 0) ++corpus.ots_accepted_after;
    std::string fault;
    if (font.ots_before == 0 && font.ots_after != 0) {
      fault = "rejected after the run: " + FirstLine(results[2 * i + 1].err + results[2 * i + 1].out);
    }
    corpus.ots.Record(font.original, fault);
  }

  // A collection member by member: ots-sanitize FONT DEST INDEX. The new
  // file's bodies are all 4-aligned, so a member rejected before for
  // misaligned tables alone must be accepted after.
  runs.clear();
  std::vector<std::pair<const FontCase*, uint32_t>> members;
  for (const FontCase& collection : corpus.collections) {
    for (uint32_t i = 0; i < collection.members; ++i) {
      const std::string index = std::to_string(i);
      runs.push_back(Command({ots, collection.original, "/dev/null", index}, scratch));
      runs.push_back(Command({ots, collection.copy, "/dev/null", index}, scratch));
      members.emplace_back(&collection, i);
    }
  }
  const std::vector<ProcessResult> member_results = RunAll(runs);
  for (size_t m = 0; m < members.size(); ++m) {
    const std::string name =
        members[m].first->original + " face " + std::to_string(members[m].second);
    const ProcessResult& before_run = member_results[2 * m];
    const ProcessResult& after_run = member_results[2 * m + 1];
    const bool before = StatusOf(before_run) == 0;
    const bool after = StatusOf(after_run) == 0;
    const std::string reasons = OtsErrors(before_run.err);
    if (before) {
      ++corpus.ttc_ots_accepted_before;
    } else {
      corpus.ttc_ots_rejected_before.push_back(name + " (" + reasons + ")");
    }
    if (after) ++corpus.ttc_ots_accepted_after;
    const bool only_misaligned = !before && OnlyMisaligned(reasons);
    corpus.ttc_ots.Record(name, (before || only_misaligned) && !after
                                    ? "rejected after the run: " +
                                          FirstLine(after_run.err + after_run.out)
                                    : "");
  }
}

// One written file for fontTools to read: its original, the mode of the
// run that wrote it, and the verdict its finding goes to.
struct FontToolsJob {
  const FontCase* font;
  std::string written;
  bool symmetric;
  Verdict* verdict;
};

// Reads every written file with fonttools_check.py, the plain run's and
// --symmetric's, many files to a process and as many processes side by side
// as there are processors: each mode's files dealt out, largest first, to
// the process with the fewest bytes so far.
void CheckWithFontTools(Corpus& corpus) {
  std::vector<FontToolsJob> jobs;
  for (const FontCase& font : corpus.fonts) jobs.push_back({&font, font.copy, false, &corpus.fonttools});
  for (const FontCase& collection : corpus.collections) {
    jobs.push_back({&collection, collection.copy, false, &corpus.ttc_fonttools});
  }
  for (const SymmetricCase& c : corpus.symmetric) {
    jobs.push_back({c.font, c.copy, true, &corpus.VerdictsOf(c).fonttools});
  }
  const std::string python = GASPALL_FONTTOOLS_PYTHON;
  if (access(python.c_str(), X_OK) != 0) {
    for (FontToolsJob& job : jobs) job.verdict->Skip(python + " not found");
    return;
  }

  const size_t per_mode = std::max(1u, std::thread::hardware_concurrency());
  struct Chunk {
    bool symmetric;
    uint64_t bytes = 0;
    std::vector<const FontToolsJob*> jobs;
  };
  std::vector<Chunk> chunks;
  for (const bool symmetric : {false, true}) {
    std::vector<const FontToolsJob*> mode;
    for (const FontToolsJob& job : jobs) {
      if (job.symmetric == symmetric) mode.push_back(&job);
    }
    std::stable_sort(mode.begin(), mode.end(), [](const FontToolsJob* a, const FontToolsJob* b) {
      return a->font->input.size() > b->font->input.size();
    });
    const size_t first = chunks.size();
    for (size_t k = 0; k < per_mode; ++k) chunks.push_back(Chunk{symmetric, 0, {}});
    for (const FontToolsJob* job : mode) {
      Chunk* least = &chunks[first];
      for (size_t k = first; k < chunks.size(); ++k) {
        if (chunks[k].bytes < least->bytes) least = &chunks[k];
      }
      least->jobs.push_back(job);
      least->bytes += job->font->input.size();
    }
  }
  chunks.erase(std::remove_if(chunks.begin(), chunks.end(),
                              [](const Chunk& chunk) { return chunk.jobs.empty(); }),
               chunks.end());

  std::vector<Invocation> runs;
  for (size_t k = 0; k < chunks.size(); ++k) {
    const std::string manifest = *corpus.scratch / ("manifest-" + std::to_string(k));
    std::string lines;
    for (const FontToolsJob* job : chunks[k].jobs) {
      lines += job->font->original + "\t" + job->written + "\n";
    }
    WriteWholeFile(manifest, Bytes(lines.begin(), lines.end()));
    std::vector<std::string> argv = {python, GASPALL_CORPUS_DIR "/fonttools_check.py"};
    if (chunks[k].symmetric) argv.push_back("--symmetric");
    argv.push_back(manifest);
    runs.push_back(Command(argv, corpus.scratch->path()));
  }
  const std::vector<ProcessResult> results = RunAll(runs);

  for (size_t k = 0; k < chunks.size(); ++k) {
    const int status = StatusOf(results[k]);
    const std::string& report = results[k].out;
    if (status == 77) {
      for (const FontToolsJob* job : chunks[k].jobs) job->verdict->Skip(FirstLine(report));
      continue;
    }
    // Each written file and its job.
    std::map<std::string, const FontToolsJob*> by_written;
    for (const FontToolsJob* job : chunks[k].jobs) by_written[job->written] = job;
    std::map<std::string, bool> seen;
    std::istringstream stream(status == 0 ? report : "");
    std::string line;
    while (std::getline(stream, line)) {
      const size_t tab = line.find('\t');
      const std::string verdict = line.substr(0, tab);
      std::string rest = tab == std::string::npos ? "" : line.substr(tab + 1);
      const size_t tab2 = rest.find('\t');
      const std::string written = rest.substr(0, tab2);
      const std::string reason = tab2 == std::string::npos ? "" : rest.substr(tab2 + 1);
      const auto job = by_written.find(written);
      if (job == by_written.end() || seen[written]) continue;
      seen[written] = true;
      job->second->verdict->Record(job->second->font->original,
                                   verdict == "ok" ? "" : (reason.empty() ? line : reason));
    }
    for (const auto& entry : by_written) {
      if (seen[entry.first]) continue;
      entry.second->verdict->Record(
          entry.second->font->original,
          status == 0 ? "no verdict from fontTools"
                      : "fonttools_check.py ended with status " + std::to_string(status) + ": " +
                            FirstLine(results[k].err));
    }
  }
}

class CorpusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_corpus = new Corpus;
    Corpus& corpus = *g_corpus;
    corpus.scratch = std::make_unique<ScratchDir>();
    const std::vector<std::string> found = FindFonts(GASPALL_FONT_ROOT, {".ttf", ".otf"});
    for (size_t i = 0; i < found.size(); ++i) {
      char prefix[32];
      std::snprintf(prefix, sizeof prefix, "%03zu-", i);
      const std::string copy = *corpus.scratch / (prefix + fs::path(found[i]).filename().string());
      corpus.fonts.push_back({found[i], copy, {}, 1, -1, {}, {}, -1, -1, {}});
    }
    const std::vector<std::string> ttc = FindFonts(GASPALL_FONT_ROOT, {".ttc", ".otc"});
    for (size_t i = 0; i < ttc.size(); ++i) {
      char prefix[32];
      std::snprintf(prefix, sizeof prefix, "c%02zu-", i);
      const std::string copy = *corpus.scratch / (prefix + fs::path(ttc[i]).filename().string());
      corpus.collections.push_back({ttc[i], copy, {}, 0, -1, {}, {}, -1, -1, {}});
    }
    RunTheTool(corpus);
    RunSymmetric(corpus);
    CheckRunsAndLayout(corpus);
    CheckSymmetricRuns(corpus);
    CheckWithFreeType(corpus);
    CheckWithOts(corpus);
    CheckWithFontTools(corpus);
    // Last, once everything has read what the first --symmetric run wrote.
    RunSymmetricAgain(corpus);
  }

  static void TearDownTestSuite() {
    const Corpus& c = *g_corpus;
    std::string ots = "ots SKIPPED";
    if (!c.ots.skipped) {
      const std::string total = std::to_string(c.fonts.size());
      ots = "ots accepted " + std::to_string(c.ots_accepted_before) + "/" + total + " before and " +
            std::to_string(c.ots_accepted_after) + "/" + total + " after";
    }
    std::string ttc_ots = "ots SKIPPED";
    if (!c.ttc_ots.skipped) {
      const std::string total = std::to_string(c.members);
      ttc_ots = "ots accepted " + std::to_string(c.ttc_ots_accepted_before) + "/" + total +
                " members before and " + std::to_string(c.ttc_ots_accepted_after) + "/" + total +
                " after";
    }
    std::printf(
        "corpus: %zu fonts, gaspall %s, layout %s, tables %s, model %s, %s, fontTools %s, "
        "FreeType %s; collections %zu (%zu members), gaspall %s, layout %s, tables %s, "
        "model %s, size %s, %s, fontTools %s, FreeType %s; ",
        c.fonts.size(), c.run.Count().c_str(), c.layout.Count().c_str(), c.tables.Count().c_str(),
        c.model.Count().c_str(), ots.c_str(), c.fonttools.Count().c_str(),
        c.freetype.Count().c_str(), c.collections.size(), c.members, c.ttc_run.Count().c_str(),
        c.ttc_layout.Count().c_str(), c.ttc_tables.Count().c_str(), c.ttc_model.Count().c_str(),
        c.ttc_size.Count().c_str(), ttc_ots.c_str(), c.ttc_fonttools.Count().c_str(),
        c.ttc_freetype.Count().c_str());
    std::printf(
        "--symmetric: fonts gaspall %s (%zu ok already), model %s, sum %s, fontTools %s, "
        "FreeType %s, --check %s, again %s; collections gaspall %s (%zu ok already), model %s, "
        "fontTools %s, FreeType %s, --check %s, again %s\n",
        c.sym.run.Count().c_str(), c.sym.already_right, c.sym.model.Count().c_str(),
        c.sym.sum.Count().c_str(),
        c.sym.fonttools.Count().c_str(), c.sym.freetype.Count().c_str(),
        c.sym.check.Count().c_str(), c.sym.again.Count().c_str(), c.ttc_sym.run.Count().c_str(),
        c.ttc_sym.already_right, c.ttc_sym.model.Count().c_str(), c.ttc_sym.fonttools.Count().c_str(),
        c.ttc_sym.freetype.Count().c_str(), c.ttc_sym.check.Count().c_str(),
        c.ttc_sym.again.Count().c_str());
    std::fflush(stdout);
    delete g_corpus;
    g_corpus = nullptr;
  }

  // Fails with up to 20 findings of `verdict`; skips (fails on CI) when its
  // validator is missing.
  static void ExpectClean(const Verdict& verdict) {
    if (verdict.skipped) {
      if (OnCi()) FAIL() << "SKIPPED on CI: " << verdict.skip_reason;
      GTEST_SKIP() << verdict.skip_reason;
    }
    std::string shown;
    for (size_t i = 0; i < verdict.findings.size() && i < 20; ++i) {
      shown += "\n  " + verdict.findings[i];
    }
    EXPECT_TRUE(verdict.findings.empty())
        << verdict.findings.size() << " of " << verdict.checked << " fonts:" << shown;
    EXPECT_GT(verdict.checked, 0u);
  }

  // ExpectClean for a verdict on the collections; skips (fails on CI) when
  // the machine has none.
  static void ExpectCleanCollections(const Verdict& verdict) {
    if (g_corpus->collections.empty()) {
      if (OnCi()) FAIL() << "no .ttc or .otc under " << GASPALL_FONT_ROOT << " on CI";
      GTEST_SKIP() << "no .ttc or .otc under " << GASPALL_FONT_ROOT;
    }
    ExpectClean(verdict);
  }
};

TEST_F(CorpusTest, FindsFonts) {
  EXPECT_FALSE(g_corpus->fonts.empty()) << "no .ttf or .otf under " << GASPALL_FONT_ROOT;
}

TEST_F(CorpusTest, RunsSilentlyAndKeepsTheOriginalAsBackup) { ExpectClean(g_corpus->run); }

TEST_F(CorpusTest, WritesTheLayout) { ExpectClean(g_corpus->layout); }

TEST_F(CorpusTest, KeepsEveryTableAndInstallsGasp) { ExpectClean(g_corpus->tables); }

TEST_F(CorpusTest, WritesTheReferenceModelsBytes) { ExpectClean(g_corpus->model); }

TEST_F(CorpusTest, FreeTypeFindsGridFitAndGrayAtEverySize) { ExpectClean(g_corpus->freetype); }

TEST_F(CorpusTest, OtsAcceptsEveryFontItAcceptedBefore) {
  for (const std::string& font : g_corpus->ots_rejected_before) {
    std::printf("ots-sanitize rejects the original %s\n", font.c_str());
  }
  ExpectClean(g_corpus->ots);
}

TEST_F(CorpusTest, FontToolsListsTheTablesAndFindsTheChecksums) {
  ExpectClean(g_corpus->fonttools);
}

TEST_F(CorpusTest, CollectionsRunSilentlyAndKeepTheOriginalAsBackup) {
  ExpectCleanCollections(g_corpus->ttc_run);
}

TEST_F(CorpusTest, CollectionsWriteTheLayoutAndKeepWhatWasShared) {
  ExpectCleanCollections(g_corpus->ttc_layout);
}

TEST_F(CorpusTest, CollectionsKeepEveryTableOfEveryMemberAndInstallGasp) {
  ExpectCleanCollections(g_corpus->ttc_tables);
}

TEST_F(CorpusTest, CollectionsWriteTheReferenceModelsBytes) {
  ExpectCleanCollections(g_corpus->ttc_model);
}

TEST_F(CorpusTest, CollectionsGrowByAtMostAGaspEntryAMember) {
  ExpectCleanCollections(g_corpus->ttc_size);
}

TEST_F(CorpusTest, FreeTypeFindsGridFitAndGrayInEveryMember) {
  ExpectCleanCollections(g_corpus->ttc_freetype);
}

TEST_F(CorpusTest, OtsAcceptsEveryMemberItAcceptedBefore) {
  for (const std::string& member : g_corpus->ttc_ots_rejected_before) {
    std::printf("ots-sanitize rejects the original %s\n", member.c_str());
  }
  ExpectCleanCollections(g_corpus->ttc_ots);
}

TEST_F(CorpusTest, FontToolsReadsEveryMemberOfTheCollections) {
  ExpectCleanCollections(g_corpus->ttc_fonttools);
}

// --symmetric, many fonts to a process.

TEST_F(CorpusTest, SymmetricSaysDoneAndKeepsTheOriginalAsBackupOrOkWhereRightAlready) {
  ExpectClean(g_corpus->sym.run);
}

TEST_F(CorpusTest, SymmetricWritesTheModelsBytesWithOpenTypeChecksums) {
  ExpectClean(g_corpus->sym.model);
}

TEST_F(CorpusTest, SymmetricFontsSumToTheWholeFontSum) { ExpectClean(g_corpus->sym.sum); }

TEST_F(CorpusTest, FontToolsFindsEveryChecksumRightAfterSymmetric) {
  ExpectClean(g_corpus->sym.fonttools);
}

TEST_F(CorpusTest, FreeTypeFindsTheSymmetricFlagsAtEverySize) {
  ExpectClean(g_corpus->sym.freetype);
}

TEST_F(CorpusTest, CheckSymmetricFindsEveryRewrittenFontOk) { ExpectClean(g_corpus->sym.check); }

TEST_F(CorpusTest, SymmetricAgainMovesNothing) { ExpectClean(g_corpus->sym.again); }

TEST_F(CorpusTest, CollectionsSymmetricSayDoneAndKeepTheOriginalAsBackupOrOk) {
  ExpectCleanCollections(g_corpus->ttc_sym.run);
}

TEST_F(CorpusTest, CollectionsSymmetricWritesTheModelsBytesWithOpenTypeChecksums) {
  ExpectCleanCollections(g_corpus->ttc_sym.model);
}

TEST_F(CorpusTest, FontToolsFindsEveryMembersChecksumsRightAfterSymmetric) {
  ExpectCleanCollections(g_corpus->ttc_sym.fonttools);
}

TEST_F(CorpusTest, FreeTypeFindsTheSymmetricFlagsInEveryMember) {
  ExpectCleanCollections(g_corpus->ttc_sym.freetype);
}

TEST_F(CorpusTest, CheckSymmetricFindsEveryRewrittenCollectionOk) {
  ExpectCleanCollections(g_corpus->ttc_sym.check);
}

TEST_F(CorpusTest, CollectionsSymmetricAgainMovesNothing) {
  ExpectCleanCollections(g_corpus->ttc_sym.again);
}

}  // namespace
}  // namespace gaspall_test
