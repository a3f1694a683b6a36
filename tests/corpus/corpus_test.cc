// The built gaspall on a copy of every .ttf and every .ttc (font
// collection) of the machine's font folder, each result read back against
// its original (read_back.h), compared with the reference model's bytes
// (rewrite_model.h), and read by FreeType, ots-sanitize and fontTools; in a
// collection, member by member.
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
// Opens face `index` of the written font with FreeType and asks for its gasp
// behaviour; in a collection, the face must also count all `faces` members.
std::string FreeTypeFault(FT_Library library, const std::string& path, FT_Long index = 0,
                          FT_Long faces = 0) {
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
    if (fault.empty() && behaviour != (FT_GASP_DO_GRIDFIT | FT_GASP_DO_GRAY)) {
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

  // The .ttc files, checked file by file (run, layout, tables, model, size,
  // fontTools) and member by member (FreeType, ots-sanitize).
  std::vector<FontCase> collections;
  size_t members = 0;
  Verdict ttc_run, ttc_layout, ttc_tables, ttc_model, ttc_size, ttc_freetype, ttc_ots,
      ttc_fonttools;
  size_t ttc_ots_accepted_before = 0, ttc_ots_accepted_after = 0;
  std::vector<std::string> ttc_ots_rejected_before;
};

Corpus* g_corpus = nullptr;

std::vector<std::string> FindFonts(const std::string& root, const std::string& extension) {
  std::vector<std::string> found;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file() && it->path().extension() == extension) {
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
  FT_Done_FreeType(library);
#else
  corpus.freetype.Skip("built without FreeType (pkg-config freetype2 not found)");
  corpus.ttc_freetype.Skip("built without FreeType (pkg-config freetype2 not found)");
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

void CheckWithFontTools(Corpus& corpus) {
  const std::string python = GASPALL_FONTTOOLS_PYTHON;
  if (access(python.c_str(), X_OK) != 0) {
    corpus.fonttools.Skip(python + " not found");
    corpus.ttc_fonttools.Skip(python + " not found");
    return;
  }
  const std::string manifest = *corpus.scratch / "manifest";
  std::string lines;
  // Each written file and the verdict its line goes to.
  std::map<std::string, std::pair<const FontCase*, Verdict*>> by_copy;
  for (const FontCase& font : corpus.fonts) {
    lines += font.original + "\t" + font.copy + "\n";
    by_copy[font.copy] = {&font, &corpus.fonttools};
  }
  for (const FontCase& collection : corpus.collections) {
    lines += collection.original + "\t" + collection.copy + "\n";
    by_copy[collection.copy] = {&collection, &corpus.ttc_fonttools};
  }
  WriteWholeFile(manifest, Bytes(lines.begin(), lines.end()));
  const ProcessResult result = Execute(
      Command({python, GASPALL_CORPUS_DIR "/fonttools_check.py", manifest}, corpus.scratch->path()));
  const int status = StatusOf(result);
  const std::string& report = result.out;
  if (status == 77) {
    corpus.fonttools.Skip(FirstLine(report));
    corpus.ttc_fonttools.Skip(FirstLine(report));
    return;
  }
  if (status != 0) {
    corpus.fonttools.Record("fonttools_check.py", "exit status " + std::to_string(status) + ": " +
                                                      FirstLine(result.err));
    return;
  }
  std::istringstream stream(report);
  std::string line;
  std::map<std::string, bool> seen;
  while (std::getline(stream, line)) {
    const size_t tab = line.find('\t');
    const std::string verdict = line.substr(0, tab);
    std::string rest = tab == std::string::npos ? "" : line.substr(tab + 1);
    const size_t tab2 = rest.find('\t');
    const std::string copy = rest.substr(0, tab2);
    const std::string reason = tab2 == std::string::npos ? "" : rest.substr(tab2 + 1);
    const auto font = by_copy.find(copy);
    if (font == by_copy.end() || seen[copy]) continue;
    seen[copy] = true;
    font->second.second->Record(font->second.first->original,
                                verdict == "ok" ? "" : (reason.empty() ? line : reason));
  }
  for (const auto& entry : by_copy) {
    if (!seen[entry.first]) {
      entry.second.second->Record(entry.second.first->original, "no verdict from fontTools");
    }
  }
}

class CorpusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_corpus = new Corpus;
    Corpus& corpus = *g_corpus;
    corpus.scratch = std::make_unique<ScratchDir>();
    const std::vector<std::string> found = FindFonts(GASPALL_FONT_ROOT, ".ttf");
    for (size_t i = 0; i < found.size(); ++i) {
      char prefix[32];
      std::snprintf(prefix, sizeof prefix, "%03zu-", i);
      const std::string copy = *corpus.scratch / (prefix + fs::path(found[i]).filename().string());
      corpus.fonts.push_back({found[i], copy, {}, 1, -1, {}, {}, -1, -1, {}});
    }
    const std::vector<std::string> ttc = FindFonts(GASPALL_FONT_ROOT, ".ttc");
    for (size_t i = 0; i < ttc.size(); ++i) {
      char prefix[32];
      std::snprintf(prefix, sizeof prefix, "c%02zu-", i);
      const std::string copy = *corpus.scratch / (prefix + fs::path(ttc[i]).filename().string());
      corpus.collections.push_back({ttc[i], copy, {}, 0, -1, {}, {}, -1, -1, {}});
    }
    RunTheTool(corpus);
    CheckRunsAndLayout(corpus);
    CheckWithFreeType(corpus);
    CheckWithOts(corpus);
    CheckWithFontTools(corpus);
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
        "model %s, size %s, %s, fontTools %s, FreeType %s\n",
        c.fonts.size(), c.run.Count().c_str(), c.layout.Count().c_str(), c.tables.Count().c_str(),
        c.model.Count().c_str(), ots.c_str(), c.fonttools.Count().c_str(),
        c.freetype.Count().c_str(), c.collections.size(), c.members, c.ttc_run.Count().c_str(),
        c.ttc_layout.Count().c_str(), c.ttc_tables.Count().c_str(), c.ttc_model.Count().c_str(),
        c.ttc_size.Count().c_str(), ttc_ots.c_str(), c.ttc_fonttools.Count().c_str(),
        c.ttc_freetype.Count().c_str());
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
      if (OnCi()) FAIL() << "no .ttc under " << GASPALL_FONT_ROOT << " on CI";
      GTEST_SKIP() << "no .ttc under " << GASPALL_FONT_ROOT;
    }
    ExpectClean(verdict);
  }
};

TEST_F(CorpusTest, FindsFonts) {
  EXPECT_FALSE(g_corpus->fonts.empty()) << "no .ttf under " << GASPALL_FONT_ROOT;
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

}  // namespace
}  // namespace gaspall_test
