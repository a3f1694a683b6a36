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
#include "io/platform.h"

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

// An option run: every font named, one line each on standard output; a
// failed font does not end the run, and its files and memory are released
// before the next, but for the block that holds a font's bytes, which the
// next font fills again where it fits. Returns the exit status: 2 if a
// line could not be written (the later fonts still run: what became of a
// font does not hang on its line); else with --check 2 if any failed, else
// 1 if any would change, else 0; without it 1 if any failed, else 0.
int RunMany(const Arguments& arguments, const RunOptions& options, const CommandLine& line,
            const bool* is_font) {
  bool failed = false, would_change = false, unwritten = false;
  FileMemory memory;
  for (int i = 0; i < arguments.Count; ++i) {
    if (!is_font[i]) continue;
    FontRun run(arguments.Values[i], options, memory);
    FontVerdict verdict = FontVerdict::kFailed;
    const Failure failure = run.Rewrite(verdict);
    FontLine font_line;
    run.Describe(failure.Failed() ? FontVerdict::kFailed : verdict, failure, font_line);
    if (!WriteFontLine(arguments.Values[i], font_line, line.Json)) unwritten = true;
    failed = failed || failure.Failed();
    would_change = would_change || verdict == FontVerdict::kWouldChange;
  }
  if (unwritten) return 2;
  if (options.Check) return failed ? 2 : (would_change ? 1 : 0);
  return failed ? 1 : 0;
}

// A command line that is not the plain run: --help or --version print and
// give 0 (2 when the text could not be written), a usage error prints it
// and the usage and gives 2, anything else is RunMany.
int RunWithOptions(const Arguments& arguments) {
  RunOptions options;
  CommandLine line;
  char problem[kProblemCapacity];
  bool* is_font = nullptr;
  Failure failure = AllocateArray(static_cast<uint64_t>(arguments.Count), is_font);
  if (!failure.Failed()) failure = ParseOptions(arguments, options, line, is_font, problem);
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
  } else {
    status = RunMany(arguments, options, line, is_font);
  }
  Release(is_font);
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
