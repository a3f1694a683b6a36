// What the tool writes on standard output: the two-line report that ends a
// failed plain run, and the one line for each font of an option run.
#ifndef GASPALL_DRIVER_REPORT_H_
#define GASPALL_DRIVER_REPORT_H_

#include <cstddef>
#include <cstdint>

#include "base/failure.h"
#include "driver/outcome.h"

namespace gaspall {

// Room for a whole report; the longest this tool makes is about 135 bytes.
constexpr size_t kReportCapacity = 256;

// Fills in "Exception <class> in module <module> at <location>.\n<message>"
// followed by "." unless the message is empty or already ends with one, and
// then "\r\n". The location is eight upper-case hex digits. Returns the
// number of bytes in `out` (no NUL is counted). Uses no heap.
size_t FormatReport(const char* class_name, const char* module, uint32_t location,
                    const char* message, char (&out)[kReportCapacity]);

// Writes the report of `failure` to standard output: its kind, the running
// program's name, where it was noticed (as CodeLocation counts) and its
// message. A refused write is ignored: the run ends with status 1 all the
// same. Takes no memory.
void WriteReport(const Failure& failure);

// ---------------------------------------------------------------------------
// Option runs: one line for each font (driver/outcome.h), text or JSON

// Describes a gasp table: "none"; "v<version> <ppem>:0x<flags>,..." with
// every range (at most 16 shown, then ",... (<n> ranges)"); "damaged (<n>
// bytes)" when its header or ranges do not fit its length. Returns the
// number of characters written (capacity 512 is enough).
size_t DescribeGasp(const GaspView& gasp, char* out, size_t capacity);

// Writes the line of the font named `name` to standard output, of any
// length, through a buffer that is written whenever it fills. As text:
//   NAME: VERDICT[ (NOTE)]
//   NAME: failed: MESSAGE.[ (HINT)][ REASON][ PLACE] (at LOCATION)
// PLACE is "The font is unchanged.", "The font is under BACKUP." or, where
// a second name of the font could not be taken back, "The font is
// unchanged, and also under BACKUP.";
// VERDICT is "done", "kept", "ok", "skipped", "would change: CHANGE" where
// CHANGE is "OLD -> NEW", "DSIG", "OLD -> NEW, DSIG" or "checksums". NOTE
// is, joined by "; ": the hinting classes (a collection's distinct ones in
// member order, joined by ", "), "owner now uid N" (OwnerChanged), or for a
// skipped backup "the backup of FONT". MESSAGE has the report's full stop;
// HINT is FailureHint's plain words, where there are any (Windows only);
// REASON is the failure's Reason (the check of the font's structure that
// failed, a sentence with its own full stop), where it has one; BACKUP is
// the name followed by BackupSuffix; LOCATION
// is CodeLocation of the failure, eight upper-case hex digits. In NAME and BACKUP every byte
// that could break the line or leave it no UTF-8 is shown as \xNN: C0
// controls and DEL, the bytes of U+0080 to U+009F, U+2028 and U+2029, and
// any byte outside well-formed UTF-8; on POSIX a backslash is shown as \\.
// With `json` the line is one JSON object instead, whose strings escape
// U+0085, U+2028 and U+2029 too; its failure's "hint" is HINT or null, its
// "reason" REASON or null.
// Returns false when a write to standard output failed (the rest of the
// line is then dropped).
bool WriteFontLine(const char* name, const FontLine& line, bool json);

// The plain words for `failure` on a font's line and in its JSON object:
// the text CodeHints (io/process.h) gives its code, for a file failure; else
// nullptr. The plain run's report never shows them.
const char* FailureHint(const Failure& failure);

// What the lines of an option run said, counted for its summary.
struct RunCounts {
  uint64_t Fonts = 0;
  uint64_t ByVerdict[6] = {};  // indexed by FontVerdict
};

// Counts `verdict` in `counts`.
void CountVerdict(RunCounts& counts, FontVerdict verdict);

// Writes the summary of an option run to standard error:
// "N fonts: A done, B ok, C kept, D would change, E failed, F skipped".
// False when the write failed.
bool WriteSummary(const RunCounts& counts);

// Writes "gaspall: <problem>\n" and the usage text to standard output.
void WriteUsageError(const char* problem);

// True when a message gets the report's full stop: it is not empty and does
// not end with one.
bool NeedsFullStop(const char* message);

}  // namespace gaspall

#endif  // GASPALL_DRIVER_REPORT_H_
