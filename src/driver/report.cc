#include "driver/report.h"

#include <cstring>

#include "base/codes.h"
#include "base/text.h"
#include "driver/options.h"
#include "font/sfnt.h"
#include "io/platform.h"
#include "io/process.h"

namespace gaspall {

namespace {

// Appends as much of `text` as fits, keeping room for nothing else.
void Append(char (&out)[kReportCapacity], size_t* used, const char* text, size_t length) {
  if (length > kReportCapacity - *used) length = kReportCapacity - *used;
  std::memcpy(out + *used, text, length);
  *used += length;
}

void Append(char (&out)[kReportCapacity], size_t* used, const char* text) {
  Append(out, used, text, std::strlen(text));
}

}  // namespace

bool NeedsFullStop(const char* message) {
  const size_t length = std::strlen(message);
  return length > 0 && message[length - 1] != '.';
}

size_t FormatReport(const char* class_name, const char* module, uint32_t location,
                    const char* message, char (&out)[kReportCapacity]) {
  char digits[8];
  FormatHex(location, 8, digits);

  const size_t message_length = std::strlen(message);
  const bool add_stop = NeedsFullStop(message);

  size_t used = 0;
  Append(out, &used, "Exception ");
  Append(out, &used, class_name);
  Append(out, &used, " in module ");
  Append(out, &used, module);
  Append(out, &used, " at ");
  Append(out, &used, digits, sizeof digits);
  Append(out, &used, ".\n");
  Append(out, &used, message, message_length);
  if (add_stop) Append(out, &used, ".");
  Append(out, &used, "\r\n");
  return used;
}

void WriteReport(const Failure& failure) {
  char module[kModuleNameCapacity];
  ExecutableName(module);
  char message[kMessageCapacity];
  FailureMessage(failure, message);
  char report[kReportCapacity];
  const size_t length = FormatReport(FailureClass(failure), module,
                                     CodeLocation(failure.Address), message, report);
  // Nothing can be reported about a report that could not be written.
  static_cast<void>(WriteStandardOutput(report, length));
}

namespace {

// Appends to a line being built, cut at its capacity.
struct LineBuilder {
  char* Out;
  size_t Capacity;
  size_t Used = 0;
  void Add(const char* text, size_t length) {
    if (length > Capacity - Used) length = Capacity - Used;
    std::memcpy(Out + Used, text, length);
    Used += length;
  }
  void Add(const char* text) { Add(text, std::strlen(text)); }
  void AddNumber(uint64_t value) {
    char digits[kDecimalCapacity];
    Add(digits, FormatDecimal(static_cast<int64_t>(value), digits));
  }
  void AddHex(uint32_t value, int digits) {
    char hex[8];
    FormatHex(value, digits, hex);
    Add(hex, static_cast<size_t>(digits));
  }
};

// Whether a failure names the check of the font's structure that failed.
bool HasReason(const Failure& failure) {
  return failure.Reason != nullptr && failure.Reason[0] != '\0';
}

// Room for a failure's message with the report's full stop.
constexpr size_t kLineMessageCapacity = kMessageCapacity + 1;

// The message of `failure` as a line shows it, with the report's full stop;
// returns its length.
size_t LineMessage(const Failure& failure, char (&out)[kLineMessageCapacity]) {
  char message[kMessageCapacity];
  FailureMessage(failure, message);
  size_t length = std::strlen(message);
  std::memcpy(out, message, length);
  if (NeedsFullStop(message)) out[length++] = '.';
  out[length] = '\0';
  return length;
}

}  // namespace

const char* FailureHint(const Failure& failure) {
  if (failure.Kind != FailureKind::kFile) return nullptr;
  size_t count = 0;
  const CodeHint* hints = CodeHints(count);
  for (size_t i = 0; i < count; ++i) {
    if (hints[i].Code == failure.Code) return hints[i].Text;
  }
  return nullptr;
}

size_t DescribeGasp(const GaspView& gasp, char* out, size_t capacity) {
  LineBuilder line{out, capacity};
  if (!gasp.Present) {
    line.Add("none");
    return line.Used;
  }
  const GaspBody body(gasp.Body, gasp.Length);
  if (body.Damaged()) {
    line.Add("damaged (");
    line.AddNumber(gasp.Length);
    line.Add(" bytes)");
    return line.Used;
  }
  constexpr uint32_t kShown = 16;
  const uint32_t ranges = body.RangeCount();
  line.Add("v");
  line.AddNumber(body.Version());
  for (uint32_t r = 0; r < ranges && r < kShown; ++r) {
    line.Add(r == 0 ? " " : ",");
    line.AddNumber(body.Range(r).rangeMaxPPEM.Get());
    line.Add(":0x");
    line.AddHex(body.Range(r).rangeGaspBehavior.Get(), 4);
  }
  if (ranges > kShown) {
    line.Add(",... (");
    line.AddNumber(ranges);
    line.Add(" ranges)");
  }
  return line.Used;
}

void WriteUsageError(const char* problem) {
  char text[kProblemCapacity + 1024];
  LineBuilder line{text, sizeof text};
  line.Add("gaspall: ");
  line.Add(problem);
  line.Add("\n");
  line.Add(UsageText());
  static_cast<void>(WriteStandardOutput(text, line.Used));  // nothing to say of a refused write
}

namespace {

// The length of the well-formed UTF-8 sequence at `text`, or 0 where the
// bytes there are none (a stray or missing continuation byte, an overlong
// form, a surrogate, a value past U+10FFFF).
size_t Utf8SequenceAt(const uint8_t* text) {
  const uint8_t first = text[0];
  if (first < 0x80) return 1;
  size_t more;
  uint32_t code, least;
  if (first >= 0xC2 && first < 0xE0) {
    more = 1, code = first & 0x1F, least = 0x80;
  } else if (first >= 0xE0 && first < 0xF0) {
    more = 2, code = first & 0x0F, least = 0x800;
  } else if (first >= 0xF0 && first < 0xF5) {
    more = 3, code = first & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  for (size_t i = 1; i <= more; ++i) {
    if ((text[i] & 0xC0) != 0x80) return 0;
    code = (code << 6) | (text[i] & 0x3F);
  }
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return more + 1;
}

// The characters that end a line for some reader besides the C0 controls:
// U+0085 (NEL) and U+2028, U+2029 (line and paragraph separators), given
// as the well-formed sequence at `at` of `length` bytes.
bool IsUnicodeLineBreak(const uint8_t* at, size_t length) {
  return (length == 2 && at[0] == 0xC2 && at[1] == 0x85) ||
         (length == 3 && at[0] == 0xE2 && at[1] == 0x80 && (at[2] == 0xA8 || at[2] == 0xA9));
}

// Standard output through a buffer that is written whenever it fills and
// at the end, for lines of any length. The buffer is written only up to the
// end of a whole UTF-8 character (everything added is UTF-8), so that a
// Windows console, which is handed characters, never gets half of one. A
// refused write drops the rest of the line, and Finish says so.
class Output {
 public:
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void Add(const char* text, size_t length) {
    while (length > 0) {
      if (used_ == sizeof buffer_) Drain();
      const size_t piece = length < sizeof buffer_ - used_ ? length : sizeof buffer_ - used_;
      std::memcpy(buffer_ + used_, text, piece);
      used_ += piece;
      text += piece;
      length -= piece;
    }
  }
  void Add(const char* text) { Add(text, std::strlen(text)); }
  void AddNumber(int64_t value) {
    char digits[kDecimalCapacity];
    Add(digits, FormatDecimal(value, digits));
  }
  void AddHex(uint32_t value, int digits) {
    char hex[8];
    FormatHex(value, digits, hex);
    Add(hex, static_cast<size_t>(digits));
  }

  // Writes what is left; true when every byte of the line was written.
  bool Finish() {
    Write(used_);
    return !failed_;
  }

 private:
  // Writes the full buffer up to its last whole character and keeps the
  // bytes of a character cut at its end for the next write.
  void Drain() {
    size_t whole = used_;
    for (size_t back = 1; back <= 3 && back <= used_; ++back) {
      const auto byte = static_cast<uint8_t>(buffer_[used_ - back]);
      if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
      const size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
      if (length > back && back < used_) whole = used_ - back;
      break;
    }
    Write(whole);
  }

  // Writes the first `count` bytes and moves the rest to the front.
  void Write(size_t count) {
    if (!failed_ && count > 0) failed_ = WriteStandardOutput(buffer_, count).Failed();
    std::memmove(buffer_, buffer_ + count, used_ - count);
    used_ -= count;
  }

  char buffer_[1 << 16];
  size_t used_ = 0;
  bool failed_ = false;  // a write was refused: nothing more of the line goes out
};

// `text` (a name, or a name and its backup suffix) as a text line shows it:
// each byte of a C0 control, DEL, a C1 control (U+0080 to U+009F), U+2028,
// U+2029 or anything that is no well-formed UTF-8 as \xNN, so that the line
// stays one line for every reader and is UTF-8; on POSIX a backslash as
// \\, so that the four characters "\x0A" in a name cannot pass for an
// escaped line feed. Windows names hold no control characters, and a
// backslash there is the folder separator, shown as it is.
void AddTextName(Output& out, const char* text) {
  const auto* at = reinterpret_cast<const uint8_t*>(text);
  while (*at != 0) {
    const size_t length = Utf8SequenceAt(at);
    const bool escaped = length == 0 || (length == 1 && (*at < 0x20 || *at == 0x7F)) ||
                         (length == 2 && at[0] == 0xC2 && at[1] < 0xA0) ||
                         IsUnicodeLineBreak(at, length);
    if (escaped) {
      for (size_t i = 0; i < (length == 0 ? 1 : length); ++i) {
        const char hex[4] = {'\\', 'x', kHexDigits[at[i] >> 4], kHexDigits[at[i] & 0xF]};
        out.Add(hex, 4);
      }
      at += length == 0 ? 1 : length;
#ifndef _WIN32
    } else if (*at == '\\') {
      out.Add("\\\\", 2);
      ++at;
#endif
    } else {
      out.Add(reinterpret_cast<const char*>(at), length);
      at += length;
    }
  }
}

// The characters of `text` as a JSON string holds them, without its
// quotes; AddJsonString below.
bool AddJsonText(Output& out, const char* text);

// Whether a line adds a note to its verdict: the hinting classes with
// --auto, the owner the new font got when it could not keep the
// original's, the font a skipped backup belongs to. AddNote writes it.
bool HasNote(const FontLine& font) {
  if (font.Verdict == FontVerdict::kFailed) return false;
  return font.Verdict == FontVerdict::kSkipped || font.OwnerChanged ||
         font.Class != Hinting::kNotJudged ||
         (font.MemberCount > 0 && font.Members[0].Class != Hinting::kNotJudged);
}

void AddNote(Output& out, const char* name, const FontLine& font, bool json) {
  if (font.Verdict == FontVerdict::kSkipped) {
    out.Add("the backup of ");
    // The name as the line shows it: escaped in text; JSON escapes the
    // whole note as a string of its own.
    char own[kNameCapacity];
    const size_t length = font.BackupOfLength < sizeof own ? font.BackupOfLength : sizeof own - 1;
    std::memcpy(own, name, length);
    own[length] = '\0';
    if (json) {
      AddJsonText(out, own);
    } else {
      AddTextName(out, own);
    }
    return;
  }
  const char* separator = "";
  if (font.Class != Hinting::kNotJudged) {
    out.Add(HintingName(font.Class));
    separator = "; ";
  } else if (font.MemberCount > 0 && font.Members[0].Class != Hinting::kNotJudged) {
    // Each class once, in the order the members first show it.
    for (uint32_t i = 0; i < font.MemberCount; ++i) {
      bool seen = false;
      for (uint32_t j = 0; j < i && !seen; ++j) seen = font.Members[j].Class == font.Members[i].Class;
      if (seen) continue;
      out.Add(separator);
      out.Add(HintingName(font.Members[i].Class));
      separator = ", ";
    }
    separator = "; ";
  }
  if (font.OwnerChanged) {
    out.Add(separator);
    out.Add("owner now uid ");
    out.AddNumber(font.NewOwner);
  }
}

void AddTextLine(Output& out, const char* name, const FontLine& font) {
  AddTextName(out, name);
  out.Add(": ");
  out.Add(VerdictText(font.Verdict));
  if (font.Verdict == FontVerdict::kWouldChange) {
    out.Add(": ");
    if (!font.OnlyChecksums) {
      char gasp[512];
      out.Add(gasp, DescribeGasp(font.OldGasp, gasp, sizeof gasp));
      out.Add(" -> ");
      out.Add(gasp, DescribeGasp(font.NewGasp, gasp, sizeof gasp));
      if (font.DropsDsig) out.Add(", ");
    }
    if (font.DropsDsig) out.Add("DSIG");
    if (font.OnlyChecksums && !font.DropsDsig) out.Add("checksums");
  } else if (font.Verdict == FontVerdict::kFailed) {
    char message[kLineMessageCapacity];
    out.Add(": ");
    out.Add(message, LineMessage(font.Failure, message));
    if (const char* hint = FailureHint(font.Failure)) {
      out.Add(" (");
      out.Add(hint);
      out.Add(")");
    }
    if (HasReason(font.Failure)) {
      out.Add(" ");
      out.Add(font.Failure.Reason);
    }
    if (font.Place == FontPlace::kUnchanged && font.BackupSuffix != nullptr) {
      // A second name that could not be taken back (two failures in a row).
      out.Add(" The font is unchanged, and also under ");
      AddTextName(out, name);
      AddTextName(out, font.BackupSuffix);
      out.Add(".");
    } else if (font.Place == FontPlace::kUnchanged) {
      out.Add(" The font is unchanged.");
    } else if (font.Place == FontPlace::kUnderBackup && font.BackupSuffix != nullptr) {
      out.Add(" The font is under ");
      AddTextName(out, name);
      AddTextName(out, font.BackupSuffix);
      out.Add(".");
    }
    out.Add(" (at ");
    out.AddHex(CodeLocation(font.Failure.Address), 8);
    out.Add(")");
  }
  if (HasNote(font)) {
    out.Add(" (");
    AddNote(out, name, font, false);
    out.Add(")");
  }
  out.Add("\n");
}

// `text` as a JSON string: each byte that is not part of well-formed UTF-8
// as U+FFFD; U+0085, U+2028 and U+2029 escaped as \uXXXX besides the
// controls, so that no reader splits the object's line. Returns false when a
// byte was replaced.
bool AddJsonText(Output& out, const char* text) {
  bool whole = true;
  const auto* at = reinterpret_cast<const uint8_t*>(text);
  while (*at != 0) {
    const size_t length = Utf8SequenceAt(at);
    if (length == 0) {
      out.Add("\\ufffd");
      whole = false;
      ++at;
    } else if (*at == '"' || *at == '\\') {
      const char escaped[2] = {'\\', static_cast<char>(*at++)};
      out.Add(escaped, 2);
    } else if (*at < 0x20 || *at == 0x7F) {
      const char escaped[6] = {'\\', 'u', '0', '0', kHexDigits[*at >> 4], kHexDigits[*at & 0xF]};
      out.Add(escaped, 6);
      ++at;
    } else if (IsUnicodeLineBreak(at, length)) {
      out.Add(length == 2 ? "\\u0085" : at[2] == 0xA8 ? "\\u2028" : "\\u2029");
      at += length;
    } else {
      out.Add(reinterpret_cast<const char*>(at), length);
      at += length;
    }
  }
  return whole;
}

bool AddJsonString(Output& out, const char* text) {
  out.Add("\"");
  const bool whole = AddJsonText(out, text);
  out.Add("\"");
  return whole;
}

void AddKnown(Output& out, Known known) {
  out.Add(known == Known::kNotKnown ? "null" : (known == Known::kYes ? "true" : "false"));
}

// null; {"version": V, "ranges": [{"ppem": P, "flags": F}, ...]}; or
// {"damaged": true, "length": N} when its ranges do not fit its length.
void AddJsonGasp(Output& out, const GaspView& gasp) {
  if (!gasp.Present) {
    out.Add("null");
    return;
  }
  const GaspBody body(gasp.Body, gasp.Length);
  if (body.Damaged()) {
    out.Add("{\"damaged\": true, \"length\": ");
    out.AddNumber(gasp.Length);
    out.Add("}");
    return;
  }
  out.Add("{\"version\": ");
  out.AddNumber(body.Version());
  out.Add(", \"ranges\": [");
  for (uint32_t r = 0; r < body.RangeCount(); ++r) {
    out.Add(r == 0 ? "{\"ppem\": " : ", {\"ppem\": ");
    out.AddNumber(body.Range(r).rangeMaxPPEM.Get());
    out.Add(", \"flags\": ");
    out.AddNumber(body.Range(r).rangeGaspBehavior.Get());
    out.Add("}");
  }
  out.Add("]}");
}

void AddJsonHinting(Output& out, Hinting hinting) {
  const char* name = HintingName(hinting);
  if (name == nullptr) {
    out.Add("null");
    return;
  }
  out.Add("\"");
  out.Add(name);
  out.Add("\"");
}

void AddJsonLine(Output& out, const char* name, const FontLine& font) {
  out.Add("{\"name\": ");
  if (!AddJsonString(out, name)) {
    out.Add(", \"name_bytes\": \"");
    for (const auto* at = reinterpret_cast<const uint8_t*>(name); *at != 0; ++at) {
      const char hex[2] = {kHexDigits[*at >> 4], kHexDigits[*at & 0xF]};
      out.Add(hex, 2);
    }
    out.Add("\"");
  }
  out.Add(", \"verdict\": \"");
  out.Add(VerdictText(font.Verdict));
  out.Add("\", \"note\": ");
  if (HasNote(font)) {
    out.Add("\"");
    AddNote(out, name, font, true);
    out.Add("\"");
  } else {
    out.Add("null");
  }
  out.Add(font.OwnerChanged ? ", \"owner_changed\": true" : ", \"owner_changed\": false");
  out.Add(", \"hinting\": ");
  AddJsonHinting(out, LineHinting(font));
  out.Add(font.DropsDsig ? ", \"drops_dsig\": true" : ", \"drops_dsig\": false");
  out.Add(", \"backup\": ");
  if (font.BackupSuffix != nullptr) {
    // The name that finds the backup as the font's name finds the font.
    char backup[kNameCapacity + 8];
    const size_t length = std::strlen(name);
    const size_t suffix = std::strlen(font.BackupSuffix);
    if (length + suffix < sizeof backup) {
      std::memcpy(backup, name, length);
      std::memcpy(backup + length, font.BackupSuffix, suffix + 1);
      AddJsonString(out, backup);
    } else {
      out.Add("null");
    }
  } else {
    out.Add("null");
  }
  const bool known = font.Verdict != FontVerdict::kFailed;
  out.Add(", \"gasp_before\": ");
  AddJsonGasp(out, known && !font.IsCollection ? font.OldGasp : GaspView{});
  out.Add(", \"gasp_after\": ");
  AddJsonGasp(out, known && !font.IsCollection ? font.NewGasp : GaspView{});
  out.Add(", \"checksum_before\": ");
  AddKnown(out, font.WholeSumBefore);
  out.Add(", \"checksum_after\": ");
  AddKnown(out, font.WholeSumAfter);
  out.Add(", \"failure\": ");
  if (font.Verdict == FontVerdict::kFailed) {
    out.Add("{\"code\": ");
    if (font.Failure.Kind == FailureKind::kFile) {
      out.AddNumber(font.Failure.Code);
    } else {
      out.Add("null");
    }
    char message[kLineMessageCapacity];
    out.Add(", \"message\": \"");
    out.Add(message, LineMessage(font.Failure, message));
    out.Add("\", \"hint\": ");
    if (const char* hint = FailureHint(font.Failure)) {
      AddJsonString(out, hint);
    } else {
      out.Add("null");
    }
    out.Add(", \"reason\": ");
    if (HasReason(font.Failure)) {
      AddJsonString(out, font.Failure.Reason);
    } else {
      out.Add("null");
    }
    out.Add(", \"location\": \"");
    out.AddHex(CodeLocation(font.Failure.Address), 8);
    out.Add("\"}");
  } else {
    out.Add("null");
  }
  if (font.IsCollection) {
    out.Add(", \"members\": [");
    for (uint32_t i = 0; i < font.MemberCount; ++i) {
      const MemberState& member = font.Members[i];
      out.Add(i == 0 ? "{\"index\": " : ", {\"index\": ");
      out.AddNumber(i);
      out.Add(", \"verdict\": \"");
      out.Add(VerdictText(member.Verdict));
      out.Add("\", \"gasp_before\": ");
      AddJsonGasp(out, member.OldGasp);
      out.Add(", \"gasp_after\": ");
      AddJsonGasp(out, member.NewGasp);
      out.Add(", \"head_checksum_before\": ");
      AddKnown(out, member.HeadChecksumBefore);
      out.Add(", \"head_checksum_after\": ");
      AddKnown(out, member.HeadChecksumAfter);
      out.Add(", \"hinting\": ");
      AddJsonHinting(out, member.Class);
      out.Add("}");
    }
    out.Add("]");
  }
  out.Add("}\n");
}

}  // namespace

void CountVerdict(RunCounts& counts, FontVerdict verdict) {
  ++counts.Fonts;
  ++counts.ByVerdict[static_cast<int>(verdict)];
}

bool WriteSummary(const RunCounts& counts) {
  char text[512];
  LineBuilder line{text, sizeof text};
  line.AddNumber(counts.Fonts);
  line.Add(counts.Fonts == 1 ? " font: " : " fonts: ");
  constexpr FontVerdict kOrder[] = {FontVerdict::kDone, FontVerdict::kOk, FontVerdict::kKept,
                                    FontVerdict::kWouldChange, FontVerdict::kFailed,
                                    FontVerdict::kSkipped};
  for (const FontVerdict verdict : kOrder) {
    if (verdict != FontVerdict::kDone) line.Add(", ");
    line.AddNumber(counts.ByVerdict[static_cast<int>(verdict)]);
    line.Add(" ");
    line.Add(VerdictText(verdict));
  }
  line.Add("\n");
  return !WriteStandardError(text, line.Used).Failed();
}

bool WriteFontLine(const char* name, const FontLine& line, bool json) {
  Output out;
  if (json) {
    AddJsonLine(out, name, line);
  } else {
    AddTextLine(out, name, line);
  }
  return out.Finish();
}

}  // namespace gaspall
