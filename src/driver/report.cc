#include "driver/report.h"

#include <cstring>

#include "driver/options.h"
#include "io/platform.h"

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
  static constexpr char kHex[] = "0123456789ABCDEF";
  char digits[8];
  for (int i = 0; i < 8; ++i) digits[i] = kHex[(location >> (28 - 4 * i)) & 0xF];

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

void ReportException(const Exception& error, uint32_t location) {
  char module[kModuleNameCapacity];
  ExecutableName(module);
  char report[kReportCapacity];
  const size_t length =
      FormatReport(error.ClassName(), module, location, error.Message(), report);
  // Nothing can be reported about a report that could not be written: the
  // run ends with status 1 all the same.
  const IoResult written = WriteStandardOutput(report, length);
  if (written.Failed()) PendingIoCode = 0;
}

void ReportAndEnd(const Exception& error, uint32_t location) {
  // The one step a failed run takes back: a temporary name of its own.
  DiscardTemporaryName();
  ReportException(error, location);
  EndProcess(1);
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
  void AddNumber(uint32_t value) {
    char digits[10];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count > 0) Add(&digits[--count], 1);
  }
  void AddHex(uint32_t value, int digits) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (int i = digits - 1; i >= 0; --i) Add(&kHex[(value >> (4 * i)) & 0xF], 1);
  }
};

uint32_t Read16(const uint8_t* at) { return (uint32_t{at[0]} << 8) | at[1]; }

}  // namespace

size_t DescribeGasp(const GaspView& gasp, char* out, size_t capacity) {
  LineBuilder line{out, capacity};
  if (!gasp.Present) {
    line.Add("none");
    return line.Used;
  }
  const uint32_t ranges = gasp.Length >= 4 ? Read16(gasp.Body + 2) : 0;
  if (gasp.Length < 4 || gasp.Length - 4 < 4 * uint64_t{ranges}) {
    line.Add("damaged (");
    line.AddNumber(gasp.Length);
    line.Add(" bytes)");
    return line.Used;
  }
  constexpr uint32_t kShown = 16;
  line.Add("v");
  line.AddNumber(Read16(gasp.Body));
  for (uint32_t r = 0; r < ranges && r < kShown; ++r) {
    line.Add(r == 0 ? " " : ",");
    line.AddNumber(Read16(gasp.Body + 4 + 4 * r));
    line.Add(":0x");
    line.AddHex(Read16(gasp.Body + 6 + 4 * r), 4);
  }
  if (ranges > kShown) {
    line.Add(",... (");
    line.AddNumber(ranges);
    line.Add(" ranges)");
  }
  return line.Used;
}

size_t FormatFontLine(const char* name, const FontLine& font, char (&out)[kFontLineCapacity]) {
  LineBuilder line{out, sizeof out};
  for (const char* c = name; *c != '\0'; ++c) {
    const auto byte = static_cast<uint8_t>(*c);
    if (byte < 0x20 || byte == 0x7F) {
      line.Add("\\x");
      line.AddHex(byte, 2);
    } else {
      line.Add(c, 1);
    }
  }
  line.Add(": ");
  switch (font.Verdict) {
    case FontVerdict::kDone:
      line.Add("done");
      break;
    case FontVerdict::kKept:
      line.Add("kept");
      break;
    case FontVerdict::kOk:
      line.Add("ok");
      break;
    case FontVerdict::kWouldChange: {
      char gasp[512];
      line.Add("would change: ");
      line.Add(gasp, DescribeGasp(font.OldGasp, gasp, sizeof gasp));
      line.Add(" -> ");
      line.Add(gasp, DescribeGasp(font.NewGasp, gasp, sizeof gasp));
      break;
    }
    case FontVerdict::kFailed:
      line.Add("failed: ");
      line.Add(font.Failure);
      if (NeedsFullStop(font.Failure)) line.Add(".");
      break;
  }
  line.Add("\n");
  return line.Used;
}

void WriteUsageError(const char* problem) {
  char text[1024];
  LineBuilder line{text, sizeof text};
  line.Add("gaspall: ");
  line.Add(problem);
  line.Add("\n");
  line.Add(UsageText());
  if (WriteStandardOutput(text, line.Used).Failed()) PendingIoCode = 0;
}

void WriteFontLine(const char* name, const FontLine& line) {
  char text[kFontLineCapacity];
  const size_t length = FormatFontLine(name, line, text);
  if (WriteStandardOutput(text, length).Failed()) PendingIoCode = 0;
}

}  // namespace gaspall
