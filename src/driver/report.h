// What the tool writes on standard output: the two-line report that ends a
// failed plain run, and the one line for each font of an option run.
#ifndef GASPALL_DRIVER_REPORT_H_
#define GASPALL_DRIVER_REPORT_H_

#include <cstddef>
#include <cstdint>

#include "base/failure.h"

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
// Option runs: one line for each font, text or JSON

// What became of one font of an option run.
enum class FontVerdict { kDone, kKept, kOk, kWouldChange, kFailed };

// A gasp table as it stands in a font: its body and length, or none.
struct GaspView {
  bool Present = false;
  const uint8_t* Body = nullptr;
  uint32_t Length = 0;
};

// Something the run knows, does not know, or that does not apply.
enum class Known : int8_t { kNotKnown, kNo, kYes };

// One member of a collection, as its line's JSON shows it.
struct MemberState {
  FontVerdict Verdict = FontVerdict::kDone;
  GaspView OldGasp, NewGasp;  // its first gasp table before and after
  Known HeadChecksumBefore = Known::kNotKnown;  // its head checksum as OpenType defines it
  Known HeadChecksumAfter = Known::kNotKnown;
};

// One font's line: its verdict; for a font that would change, the first
// gasp table that would change (of the font, or the first collection member
// whose table would) before and after, or only its checksums; and for JSON
// the rest of what the run knows.
struct FontLine {
  FontVerdict Verdict = FontVerdict::kDone;
  gaspall::Failure Failure;      // why it failed
  const char* BackupSuffix = nullptr;  // ".$NN" or ".$$$" of the backup made, or nullptr
  bool OnlyChecksums = false;    // would change, but the gasp table is right
  GaspView OldGasp, NewGasp;
  Known WholeSumBefore = Known::kNotKnown;  // a single font's words summed as OpenType asks
  Known WholeSumAfter = Known::kNotKnown;
  bool IsCollection = false;
  const MemberState* Members = nullptr;  // a collection's members, in order
  uint32_t MemberCount = 0;
};

// Room for one text line: a name of up to 4095 bytes, each shown as up to
// four characters, and the text.
constexpr size_t kFontLineCapacity = 4 * 4096 + 1024;

// Describes a gasp table: "none"; "v<version> <ppem>:0x<flags>,..." with
// every range (at most 16 shown, then ",... (<n> ranges)"); "damaged (<n>
// bytes)" when its header or ranges do not fit its length. Returns the
// number of characters written (capacity 512 is enough).
size_t DescribeGasp(const GaspView& gasp, char* out, size_t capacity);

// Fills in "<name>: <text>\n": the name as given, each control byte shown as
// \xNN; the text "done", "kept", "ok", "would change: OLD -> NEW", "would
// change: checksums" or "failed: <message>" with the report's full stop.
// Returns its length.
size_t FormatFontLine(const char* name, const FontLine& line, char (&out)[kFontLineCapacity]);

// Writes the line of the font named `name` to standard output: the text
// line, or with `json` one JSON object on a line of its own. A refused
// write is ignored.
void WriteFontLine(const char* name, const FontLine& line, bool json);

// Writes "gaspall: <problem>\n" and the usage text to standard output.
void WriteUsageError(const char* problem);

// True when a message gets the report's full stop: it is not empty and does
// not end with one.
bool NeedsFullStop(const char* message);

}  // namespace gaspall

#endif  // GASPALL_DRIVER_REPORT_H_
