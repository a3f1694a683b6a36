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
#include "font/sfnt.h"
#include "io/platform.h"

namespace gaspall {

// The most ranges a gasp table holds: its numRanges is 16 bits. Ppem values
// rising strictly from 0 to 65535 could make one more, whose count would be
// written as 0; that many is a wrong option, in every face of the tool.
constexpr uint32_t kMaxGaspRanges = 65535;

// What a run was asked for, and the gasp body it installs: the plain run's
// unless --symmetric, --ranges or --auto. Every run but the plain run
// (SettleEdit) writes checksums as the OpenType format defines them. Owns
// the body of --ranges and of --auto's uninstructed table.
struct RunOptions {
  RunOptions() = default;
  RunOptions(const RunOptions&) = delete;
  RunOptions& operator=(const RunOptions&) = delete;
  ~RunOptions();

  bool Check = false;
  bool KeepExisting = false;
  bool Symmetric = false;
  bool Ranges = false;
  bool NoBackup = false;  // the backup goes once the new font is named and flushed
  bool Auto = false;
  bool UnhintedGiven = false;  // --unhinted-flags was given
  uint16_t UnhintedFlags = kUnhintedFlags;
  bool DropDsig = false;
  const char* Output = nullptr;  // -o: where the new font goes, or nullptr
  GaspEdit Edit;
  uint8_t* RangesBody = nullptr;  // the body of --ranges, owned
  uint8_t UnhintedBody[kAutoGaspLength] = {};
};

// Reads the flags of --unhinted-flags: decimal or 0x hexadecimal, 0 to
// 0x000F. Returns nullptr, or what is wrong with the text.
const char* ReadFlags(const char* text, uint16_t& flags);

// What is wrong with the combination of `options` chosen, as a usage
// error's text, or nullptr: --symmetric with --ranges, --auto with either,
// --unhinted-flags without --auto, --output with --check or --no-backup.
const char* WrongCombination(const RunOptions& options);

// Builds the body of the ranges `text` into `options` (see BuildRangesBody).
// Returns nullptr, or what is wrong with the text; a failure to get memory
// for the body is left in `failure`.
const char* SetRanges(RunOptions& options, const char* text, Failure& failure);

// Sets options.Edit from the options chosen. Call once they all are.
void SettleEdit(RunOptions& options);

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

// Builds the gasp body of a --ranges text into `body` (room for 4 bytes and
// 4 for each comma-separated item) and sets `length`. PPEM is decimal, 0 to 65535;
// FLAGS decimal or 0x hexadecimal, 0 to 0x000F; no whitespace, no empty
// item; the ppem values rise strictly and the last is 65535. The version is
// 1 when a flag above 0x0003 is set, else 0. Returns nullptr, or what is
// wrong with the text.
const char* BuildRangesBody(const char* text, uint8_t* body, uint32_t& length);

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
