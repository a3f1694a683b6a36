// The command line of an option run. A command line whose first non-empty
// argument is one of the options below is an option run; any other is the
// plain run, which takes its first non-empty argument as the font path and
// looks at nothing else.
//
//   --symmetric          gasp version 1, one range: 65535 ppem, flags 0x000F
//   --ranges SPEC        exactly these ranges: PPEM:FLAGS[,PPEM:FLAGS...]
//   --keep-existing      a font (or collection member) with a gasp table keeps it
//   --check              write nothing; say whether each font would change
//   --help, --version    print and end with status 0
//   --                   ends the options
//
// Options are recognised only before the first font, each spelled exactly;
// every argument after them is a font, empty ones skipped.
#ifndef GASPALL_DRIVER_OPTIONS_H_
#define GASPALL_DRIVER_OPTIONS_H_

#include <cstdint>

#include "font/font_image.h"
#include "io/platform.h"

namespace gaspall {

// The most ranges a gasp table can have once their ppem values rise
// strictly from 0 to 65535.
constexpr uint32_t kMaxGaspRanges = 65536;

// What an option run was asked for.
struct RunOptions {
  bool Check = false;
  bool KeepExisting = false;
  bool Symmetric = false;
  bool Ranges = false;
  bool Help = false;
  bool Version = false;
  int FirstFont = 0;  // the index, in the arguments, of the first font
  // The gasp body to install: GaspBody unless --symmetric or --ranges.
  GaspEdit Edit;
};

// True when the arguments make an option run: their first non-empty one is
// an option.
bool IsOptionRun(const Arguments& arguments);

// Reads the options of an option run into `options`. Returns nullptr, or
// the text of a usage error: a bad --ranges, --symmetric with --ranges, an
// option given twice, or no font after the options (--help and --version
// need none).
const char* ParseOptions(const Arguments& arguments, RunOptions& options);

// Builds the gasp body of a --ranges text into `body` (room for 4 bytes and
// 4 for each comma-separated item) and sets `length`. PPEM is decimal, 0 to 65535;
// FLAGS decimal or 0x hexadecimal, 0 to 0x000F; no whitespace, no empty
// item; the ppem values rise strictly and the last is 65535. The version is
// 1 when a flag above 0x0003 is set, else 0. Returns nullptr, or what is
// wrong with the text.
const char* BuildRangesBody(const char* text, uint8_t* body, uint32_t& length);

// The usage text, ending in a line feed.
const char* UsageText();

}  // namespace gaspall

#endif  // GASPALL_DRIVER_OPTIONS_H_
