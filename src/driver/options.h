// The command line. With exactly one non-empty argument that is no option,
// or none at all, the run is the plain run: that argument is the font path,
// and nothing else is looked at. Every other command line is an option run:
// one with an option, with "--", or with several fonts, each font getting
// one line on standard output.
//
//   --symmetric          gasp version 1, one range: 65535 ppem, flags 0x000F
//   --ranges SPEC        exactly these ranges: PPEM:FLAGS[,PPEM:FLAGS...]
//   --keep-existing      a font (or collection member) with a gasp table keeps it
//   --auto               each font's table from its hinting (GaspTarget)
//   --unhinted-flags F   with --auto, the flags for uninstructed fonts
//   --drop-dsig          remove every DSIG table (a collection's signature)
//   -o, --output OUT     one font: the new font goes to OUT, the font stays
//   --check              write nothing; say whether each font would change
//   --no-backup          the backup goes once the new font is named and flushed
//   --json               each font's line is one JSON object
//   -h, --help           print the help and end with status 0
//   --version            print the version and end with status 0
//   --                   ends the options
//
// Before "--", every argument that starts with "--" (and "-h", "-o") is an
// option or a usage error, wherever it stands; every other non-empty
// argument is a font (or a folder of fonts).
#ifndef GASPALL_DRIVER_OPTIONS_H_
#define GASPALL_DRIVER_OPTIONS_H_

#include <cstddef>
#include <cstdint>

#include "base/failure.h"
#include "driver/run_options.h"
#include "io/process.h"

namespace gaspall {

// What the command line asks for besides the run's options.
struct CommandLine {
  bool Json = false;
  bool Help = false;
  bool Version = false;
};

// True when the arguments make the plain run: at most one non-empty
// argument, and that one does not start with "--" and is not "-h".
bool IsPlainRun(const Arguments& arguments);

// Room for the text of a usage error.
constexpr size_t kProblemCapacity = 4096 + 256;

// Reads the options of an option run into `options` and `line` and marks in
// `is_font` (room for arguments.Count entries) which arguments are fonts.
// Leaves the text of a usage error in `problem`, or an empty text: an
// unknown option (named, with the nearest option within two edits if there
// is one), a bad --ranges, --symmetric with --ranges, an option given twice,
// or no font (--help and --version need none). Fails only when memory runs
// out.
Failure ParseOptions(const Arguments& arguments, RunOptions& options, CommandLine& line,
                     bool* is_font, char (&problem)[kProblemCapacity]);

// True when `argument` is a backup's name: it ends in ".$00" to ".$FF"
// (either case) or ".$$$" after at least one character; `length` is then
// the length of the font's name it was made from.
bool LooksLikeBackup(const char* argument, size_t& length);

// The usage text, ending in a line feed.
const char* UsageText();

// The help: the usage, what each option does and the exit statuses.
const char* HelpText();

// The number of single-character edits (insertions, deletions,
// substitutions) that turn `a` into `b`, counted up to `most` + 1.
int EditDistance(const char* a, const char* b, int most);

}  // namespace gaspall

#endif  // GASPALL_DRIVER_OPTIONS_H_
