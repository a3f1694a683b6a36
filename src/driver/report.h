// What the tool writes on standard output: the two-line report that ends a
// failed plain run, and the one line for each font of an option run.
#ifndef GASPALL_DRIVER_REPORT_H_
#define GASPALL_DRIVER_REPORT_H_

#include <cstddef>
#include <cstdint>

#include "io/failure.h"

namespace gaspall {

// Room for a whole report; the longest this tool makes is about 135 bytes.
constexpr size_t kReportCapacity = 256;

// Fills in "Exception <class> in module <module> at <location>.\n<message>"
// followed by "." unless the message is empty or already ends with one, and
// then "\r\n". The location is eight upper-case hex digits. Returns the
// number of bytes in `out` (no NUL is counted). Uses no heap.
size_t FormatReport(const char* class_name, const char* module, uint32_t location,
                    const char* message, char (&out)[kReportCapacity]);

// Writes the report of `error`, raised at `location`, to standard output.
// A refused write is ignored: the process ends with status 1 all the same.
void ReportException(const Exception& error, uint32_t location);

// The tool's raise handler: writes the report and ends the process with
// status 1 where it stands. Nothing is unwound, closed or undone, and no
// memory is taken.
[[noreturn]] void ReportAndEnd(const Exception& error, uint32_t location);

// ---------------------------------------------------------------------------
// Option runs: "NAME: TEXT\n" for each font

// What became of one font of an option run.
enum class FontVerdict { kDone, kKept, kOk, kWouldChange, kFailed };

// A gasp table as it stands in a font: its body and length, or none.
struct GaspView {
  bool Present = false;
  const uint8_t* Body = nullptr;
  uint32_t Length = 0;
};

// One font's line: its verdict, the message of its failure, and for a font
// that would change the first gasp table before and after.
struct FontLine {
  FontVerdict Verdict = FontVerdict::kDone;
  const char* Failure = "";
  GaspView OldGasp, NewGasp;
};

// Room for one line: a name of up to 4095 bytes, each shown as up to four
// characters, and the text.
constexpr size_t kFontLineCapacity = 4 * 4096 + 1024;

// Describes a gasp table: "none"; "v<version> <ppem>:0x<flags>,..." with
// every range (at most 16 shown, then ",... (<n> ranges)"); "damaged (<n>
// bytes)" when its header or ranges do not fit its length. Returns the
// number of characters written (capacity 512 is enough).
size_t DescribeGasp(const GaspView& gasp, char* out, size_t capacity);

// Fills in "<name>: <text>\n": the name as given, each control byte shown as
// \xNN; the text "done", "kept", "ok", "would change: OLD -> NEW" or
// "failed: <message>" with the report's full stop. Returns its length.
size_t FormatFontLine(const char* name, const FontLine& line, char (&out)[kFontLineCapacity]);

// Writes the line of `name` to standard output. A refused write is ignored.
void WriteFontLine(const char* name, const FontLine& line);

// Writes "gaspall: <problem>\n" and the usage text to standard output.
void WriteUsageError(const char* problem);

// True when a message gets the report's full stop: it is not empty and does
// not end with one.
bool NeedsFullStop(const char* message);

}  // namespace gaspall

#endif  // GASPALL_DRIVER_REPORT_H_
