#include "driver/report.h"

#include <cstring>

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

size_t FormatReport(const char* class_name, const char* module, uint32_t location,
                    const char* message, char (&out)[kReportCapacity]) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  char digits[8];
  for (int i = 0; i < 8; ++i) digits[i] = kHex[(location >> (28 - 4 * i)) & 0xF];

  const size_t message_length = std::strlen(message);
  const bool add_stop = message_length > 0 && message[message_length - 1] != '.';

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

}  // namespace gaspall
