// gaspall FONT, or gaspall [OPTIONS] FONT...: gives TrueType and OpenType
// fonts a gasp table that asks for grid-fitting and grayscale rendering at
// every size, keeping each original beside it. The program is a thin caller
// of the library's runs: it reads the command line, runs each font, and
// prints the report or the lines.
#include <cstring>

#include "base/memory.h"
#include "driver/options.h"
#include "driver/report.h"
#include "driver/run.h"
#include "io/folders.h"
#include "io/platform.h"
#include "io/process.h"

namespace gaspall {
namespace {

// The font path of the plain run: its one non-empty argument, or "" when
// there is none.
const char* FontPathArgument(const Arguments& arguments) {
  for (int i = 0; i < arguments.Count; ++i) {
    if (arguments.Values[i][0] != '\0') return arguments.Values[i];
  }
  return "";
}

// The plain run: silent on success; the two-line report and status 1 on a
// failure.
int RunPlain(const char* font_path) {
  const RunOptions options;
  FontRun run(font_path, options);
  const Failure failure = run.RewriteMovingFirst();
  if (!failure.Failed()) return 0;
  WriteReport(failure);
  return 1;
}

// True when `path` ends in a font's extension: .ttf, .otf, .ttc or .otc in
// any case. A folder's walk takes only these.
bool HasFontExtension(const char* path) {
  const size_t length = std::strlen(path);
  if (length < 4 || path[length - 4] != '.') return false;
  char extension[4] = {};
  for (int i = 0; i < 3; ++i) {
    const char c = path[length - 3 + i];
    extension[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return std::strcmp(extension, "ttf") == 0 || std::strcmp(extension, "otf") == 0 ||
         std::strcmp(extension, "ttc") == 0 || std::strcmp(extension, "otc") == 0;
}

// An option run: every font named, and every font in a folder named, one
// line each on standard output; a failed font does not end the run, and its
// files and memory are released before the next, but for the block that
// holds a font's bytes, which the next font fills again where it fits.
class OptionRun {
 public:
  OptionRun(const RunOptions& options, const CommandLine& line) : options_(options), line_(line) {}

  // One argument: a pattern (Windows: each match as if named, or one failed
  // line when it matches nothing), or a name (Named).
  void Argument(const char* path) {
    if (!IsPattern(path)) {
      Named(path);
      return;
    }
    const Failure expanded = ForEachMatch(path, &OptionRun::Match, this);
    if (expanded.Failed()) Failed(path, expanded);
  }

  // Writes the line of `path`, which failed before any font was run.
  void Failed(const char* path, const Failure& failure) {
    FontLine failed;
    failed.Verdict = FontVerdict::kFailed;
    failed.Failure = failure;
    Line(path, failed);
  }

  // Writes the summary of a run of several fonts. Returns the exit status:
  // 2 if a line could not be written (the later fonts still run: what
  // became of a font does not hang on its line); else with --check 2 if any
  // failed, else 1 if any would change, else 0; without it 1 if any failed,
  // else 0.
  int Finish() {
    if (counts_.Fonts > 1 && !WriteSummary(counts_)) unwritten_ = true;
    const uint64_t failed = counts_.ByVerdict[static_cast<int>(FontVerdict::kFailed)];
    const uint64_t would_change = counts_.ByVerdict[static_cast<int>(FontVerdict::kWouldChange)];
    if (unwritten_) return 2;
    if (options_.Check) return failed > 0 ? 2 : (would_change > 0 ? 1 : 0);
    return failed > 0 ? 1 : 0;
  }

 private:
  // A name: a backup beside its font (skipped, but for the source of
  // --output), a folder (walked) or a font.
  void Named(const char* path) {
    size_t length = 0;
    // With --output the one font named is only read: a backup may be its
    // source like any font.
    if (options_.Output == nullptr && LooksLikeBackup(path, length) && length < kNameCapacity) {
      NameBuffer font;
      std::memcpy(font, path, length);
      font[length] = '\0';
      if (EntryExists(font)) {
        FontLine skipped;
        skipped.Verdict = FontVerdict::kSkipped;
        skipped.BackupOfLength = length;
        Line(path, skipped);
        return;
      }
    }
    if (KindOfPath(path) == PathKind::kFolder) {
      const Failure walked = WalkFolder(path, &OptionRun::Visit, this);
      if (walked.Failed()) Failed(path, walked);
      return;
    }
    Font(path);
  }

  // A folder's entry: a font by its extension, or a failure in the walk.
  static void Visit(void* context, const char* path, const Failure* failure) {
    auto* run = static_cast<OptionRun*>(context);
    if (failure != nullptr) {
      run->Failed(path, *failure);
    } else if (HasFontExtension(path)) {
      run->Font(path);
    }
  }

  // An entry a pattern matched: as if named.
  static void Match(void* context, const char* path, const Failure* failure) {
    auto* run = static_cast<OptionRun*>(context);
    if (failure != nullptr) {
      run->Failed(path, *failure);
    } else {
      run->Named(path);
    }
  }

  void Font(const char* path) {
    FontRun run(path, options_, memory_);
    FontVerdict verdict = FontVerdict::kFailed;
    const Failure failure = run.Rewrite(verdict);
    FontLine font_line;
    run.Describe(failure.Failed() ? FontVerdict::kFailed : verdict, failure, font_line);
    Line(path, font_line);
  }

  void Line(const char* name, const FontLine& font_line) {
    if (!WriteFontLine(name, font_line, line_.Json)) unwritten_ = true;
    CountVerdict(counts_, font_line.Verdict);
  }

  const RunOptions& options_;
  const CommandLine& line_;
  FileMemory memory_;
  RunCounts counts_;
  bool unwritten_ = false;
};

int RunMany(const Arguments& arguments, const RunOptions& options, const CommandLine& line,
            const bool* is_font) {
  OptionRun run(options, line);
  for (int i = 0; i < arguments.Count; ++i) {
    if (is_font[i]) run.Argument(arguments.Values[i]);
  }
  return run.Finish();
}

// The entries a pattern matched, counted, the first of them kept: its path,
// or the failure it was visited with (whose path is the pattern's).
struct PatternMatches {
  static void Visit(void* context, const char* path, const Failure* failure) {
    auto* matches = static_cast<PatternMatches*>(context);
    if (matches->Count++ > 0) return;
    if (failure != nullptr) {
      matches->FirstFailed = true;
      matches->FirstFailure = *failure;
    } else {
      std::memcpy(matches->First, path, std::strlen(path) + 1);  // it fits: a match's path
    }
  }

  int Count = 0;
  NameBuffer First = {};
  bool FirstFailed = false;
  Failure FirstFailure;
};

// A run with --output, of its one font argument. A pattern stands for its
// one match, listed once, so that the font checked is the font run: one
// that matches several entries is the usage error of several fonts, as its
// matches typed out would be, and one that matches nothing fails on its
// line as a missing font does. A folder, named or matched, is the usage
// error of a folder.
int RunOutput(const char* argument, const RunOptions& options, const CommandLine& line) {
  PatternMatches matches;
  Failure expanded = Succeeded();
  if (IsPattern(argument)) expanded = ForEachMatch(argument, &PatternMatches::Visit, &matches);
  if (matches.Count > 1) {
    WriteUsageError("--output takes one font");
    return 2;
  }
  const bool matched = matches.Count == 1 && !matches.FirstFailed;
  const char* const font = matched ? matches.First : argument;
  if (!expanded.Failed() && KindOfPath(font) == PathKind::kFolder) {
    WriteUsageError("--output takes one font, not a folder");
    return 2;
  }
  OptionRun run(options, line);
  if (expanded.Failed()) {
    run.Failed(argument, expanded);
  } else if (matches.FirstFailed) {
    run.Failed(argument, matches.FirstFailure);
  } else {
    run.Argument(font);  // a match is no pattern: its name has no wildcard
  }
  return run.Finish();
}

// A command line that is not the plain run: --help or --version print and
// give 0 (2 when the text could not be written), a usage error prints it
// and the usage and gives 2, a run with --output is RunOutput, anything
// else is RunMany.
int RunWithOptions(const Arguments& arguments) {
  RunOptions options;
  CommandLine line;
  char problem[kProblemCapacity];
  Owned<bool> is_font;
  Failure failure = is_font.Take(static_cast<uint64_t>(arguments.Count));
  if (!failure.Failed()) failure = ParseOptions(arguments, options, line, is_font.Get(), problem);
  int status = 0;
  if (failure.Failed()) {
    WriteReport(failure);
    status = 1;
  } else if (line.Help || line.Version) {
    const char* text = line.Help ? HelpText() : "gaspall " GASPALL_VERSION "\n";
    if (WriteStandardOutput(text, std::strlen(text)).Failed()) status = 2;
  } else if (problem[0] != '\0') {
    WriteUsageError(problem);
    status = 2;
  } else if (options.Output != nullptr) {
    // ParseOptions leaves no problem only where one font is named.
    int font = 0;
    while (!is_font.Get()[font]) ++font;
    status = RunOutput(arguments.Values[font], options, line);
  } else {
    status = RunMany(arguments, options, line, is_font.Get());
  }
  return status;
}

}  // namespace
}  // namespace gaspall

int main(int argc, char** argv) {
  // Before anything else: no file may become standard output, and no
  // failure may show as a signal or a dialog.
  if (!gaspall::PrepareProcess()) return 1;
  const gaspall::Arguments arguments = gaspall::CommandLineArguments(argc, argv);
  if (!gaspall::IsPlainRun(arguments)) return gaspall::RunWithOptions(arguments);
  return gaspall::RunPlain(gaspall::FontPathArgument(arguments));
}
