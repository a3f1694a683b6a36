#include "base/failure.h"

#include "base/codes.h"
#include "base/text.h"

namespace gaspall {

__attribute__((noinline)) Failure Noticed(Failure failure) {
  // The return address is the byte after the call; one less lies inside the
  // call instruction, which addr2line attributes to the calling line.
  if (failure.Failed() && failure.Address == 0) {
    failure.Address = reinterpret_cast<uintptr_t>(__builtin_return_address(0)) - 1;
  }
  return failure;
}

namespace {

struct MessageRow {
  int32_t code;
  const char* text;
};

// Searched from the first row to the last; the first row with the code wins.
constexpr MessageRow kMessages[] = {
    {kCodeFileNotFound, "File not found"},
    {kCodePathNotFound, "Invalid filename"},
    {kCodeTooManyOpenFiles, "Too many open files"},
    {kCodeAccessDenied, "File access denied"},
    {kCodeShortRead, "Read beyond end of file"},
    {kCodeDiskFull, "Disk full"},
    {kCodeNotRegularFile, "Not a regular file"},
    {kCodeNotAFont, "Not a TrueType or OpenType font"},
    {kCodeTooMuchGrowth, "New font would be too large"},
    {kCodeInvalidNumericInput, "Invalid numeric input"},
    {kCodeOutputIsFont, "The output is the font itself"},
};

// Copies `text` into `out`, cut to fit, NUL-terminated; returns its length.
int CopyText(const char* text, char (&out)[kMessageCapacity]) {
  int used = 0;
  while (text[used] != '\0' && used < kMessageCapacity - 1) {
    out[used] = text[used];
    ++used;
  }
  out[used] = '\0';
  return used;
}

}  // namespace

void IoErrorText(int32_t code, char (&out)[kMessageCapacity]) {
  for (const MessageRow& row : kMessages) {
    if (row.code == code) {
      CopyText(row.text, out);
      return;
    }
  }
  const int used = CopyText("I/O error ", out);
  const size_t digits = FormatDecimal(code, out + used);  // 11 characters at most
  out[used + static_cast<int>(digits)] = '\0';
}

void FailureMessage(const Failure& failure, char (&out)[kMessageCapacity]) {
  if (failure.Kind == FailureKind::kMemory) {
    CopyText("Out of memory", out);
  } else {
    IoErrorText(failure.Code, out);
  }
}

const char* FailureClass(const Failure& failure) {
  return failure.Kind == FailureKind::kMemory ? "EOutOfMemory" : "EInOutError";
}

}  // namespace gaspall
