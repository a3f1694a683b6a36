// The program's process on Windows: its standard streams, error modes,
// command line and name. Only the program links this; the library never
// changes process-wide state.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <cwchar>

#include "base/codes.h"
#include "io/command_line.h"
#include "io/platform_windows.h"
#include "io/process.h"

namespace gaspall {

bool PrepareProcess() {
  // No dialog for a drive without a disk, a crash or a file that cannot be
  // opened: every failure ends in the report on standard output.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  return true;
}

namespace {

// The longest command line Windows hands a process, in UTF-16 units, and the
// most arguments it can hold (one unit and one separator each).
constexpr size_t kMaxCommandLine = 32767;
constexpr int kMaxArguments = static_cast<int>((kMaxCommandLine + 1) / 2);

// The line, its arguments split, and the same in UTF-8: every UTF-16 unit
// takes at most 3 bytes (a pair 4), each NUL one.
wchar_t g_line[kMaxCommandLine + 1];
wchar_t g_split[kMaxCommandLine + 1];
const wchar_t* g_starts[kMaxArguments];
char g_utf8[3 * (kMaxCommandLine + 1)];
const char* g_values[kMaxArguments];

}  // namespace

Arguments CommandLineArguments(int, char**) {
  const wchar_t* line = GetCommandLineW();
  size_t length = 0;
  while (line[length] != L'\0' && length < kMaxCommandLine) {
    g_line[length] = line[length];
    ++length;
  }
  g_line[length] = L'\0';
  const int count = SplitCommandLine(g_line, g_split, g_starts, kMaxArguments);
  Arguments arguments;
  size_t used = 0;
  // The first argument is the program's own name.
  for (int i = 1; i < count; ++i) {
    const long bytes = Utf8FromUtf16(g_starts[i], g_utf8 + used, sizeof g_utf8 - used);
    if (bytes < 0) break;  // cannot happen: the storage fits the longest line
    g_values[i - 1] = g_utf8 + used;
    used += static_cast<size_t>(bytes) + 1;
    arguments.Count = i;
  }
  arguments.Values = g_values;
  return arguments;
}

void ExecutableName(char (&out)[kModuleNameCapacity]) {
  out[0] = '\0';
  // At most 255 units of the module's path are read.
  wchar_t path[256];
  DWORD length = GetModuleFileNameW(nullptr, path, 256);
  if (length == 0) return;  // not for the running program's own image
  if (length > 255) length = 255;
  path[length] = L'\0';
  size_t start = length;
  while (start > 0 && path[start - 1] != L'\\' && path[start - 1] != L'/') --start;
  // Cut to 63 units, then to what fits in 63 bytes of UTF-8 without
  // splitting a character.
  wchar_t name[kModuleNameCapacity];
  size_t units = 0;
  while (path[start + units] != L'\0' && units < kModuleNameCapacity - 1) {
    name[units] = path[start + units];
    ++units;
  }
  name[units] = L'\0';
  char utf8[4 * kModuleNameCapacity];
  const long bytes = Utf8FromUtf16(name, utf8, sizeof utf8);
  if (bytes < 0) return;
  size_t keep = static_cast<size_t>(bytes) < kModuleNameCapacity - 1 ? static_cast<size_t>(bytes)
                                                                     : kModuleNameCapacity - 1;
  while (keep > 0 && keep < static_cast<size_t>(bytes) &&
         (static_cast<uint8_t>(utf8[keep]) & 0xC0) == 0x80) {
    --keep;
  }
  std::memcpy(out, utf8, keep);
  out[keep] = '\0';
}

namespace {

// How much UTF-8 text goes to the console in one WriteConsoleW: its UTF-16
// form, one unit at most for each byte, fits a buffer on the stack, and old
// consoles take a call of that size.
constexpr size_t kConsolePiece = 4096;

// Writes UTF-8 `text` to the console `out` as the characters it stands for,
// in UTF-16, whatever the console's code page; a byte that is not part of
// UTF-8 shows as U+FFFD. Control characters (the line ends) reach the
// console as they are, as through WriteFile.
Failure WriteConsoleText(HANDLE out, const char* text, size_t length) {
  wchar_t wide[kConsolePiece];
  while (length > 0) {
    // A piece ends before a character, never inside one: a byte that
    // continues a character (10xxxxxx) goes with the next piece, unless the
    // piece would hold nothing but such bytes.
    size_t piece = length < kConsolePiece ? length : kConsolePiece;
    if (piece < length) {
      size_t cut = piece;
      while (cut > piece - 3 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
      if ((static_cast<uint8_t>(text[cut]) & 0xC0) != 0x80) piece = cut;
    }
    const int units = MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(piece), wide,
                                          static_cast<int>(kConsolePiece));
    if (units <= 0) return FailWithLastError();
    for (int done = 0; done < units;) {
      DWORD put = 0;
      if (!WriteConsoleW(out, wide + done, static_cast<DWORD>(units - done), &put, nullptr)) {
        return FailWithLastError();
      }
      if (put == 0) return FileFailure(kCodeDiskFull);
      done += static_cast<int>(put);
    }
    text += piece;
    length -= piece;
  }
  return Succeeded();
}

}  // namespace

namespace {

Failure WriteStream(DWORD stream, const char* text, size_t length) {
  const HANDLE out = GetStdHandle(stream);
  if (out == INVALID_HANDLE_VALUE) return FailWithLastError();
  if (out == nullptr) return FailWindows(ERROR_INVALID_HANDLE);  // no standard output
  // A console shows characters, not bytes: through WriteFile it would read
  // the UTF-8 in its own code page (an OEM one, such as 437 or 850), and a
  // name such as "Zürich.ttf" would show garbled.
  DWORD mode = 0;
  if (GetConsoleMode(out, &mode)) return WriteConsoleText(out, text, length);
  // A file or a pipe gets the UTF-8 bytes as they are: WriteFile translates
  // no line ends.
  while (length > 0) {
    const DWORD piece = length < (DWORD{1} << 30) ? static_cast<DWORD>(length) : DWORD{1} << 30;
    DWORD put = 0;
    if (!WriteFile(out, text, piece, &put, nullptr)) return FailWithLastError();
    if (put == 0) return FileFailure(kCodeDiskFull);
    text += put;
    length -= put;
  }
  return Succeeded();
}

}  // namespace

Failure WriteStandardOutput(const char* text, size_t length) {
  return WriteStream(STD_OUTPUT_HANDLE, text, length);
}

Failure WriteStandardError(const char* text, size_t length) {
  return WriteStream(STD_ERROR_HANDLE, text, length);
}

namespace {

// The errors a designer meets on Windows, whose messages ("I/O error 32.")
// say nothing to one who does not know the numbers.
constexpr CodeHint kCodeHints[] = {
    {ERROR_PATH_NOT_FOUND, "the folder does not exist"},
    {ERROR_ACCESS_DENIED, "read-only, or no right to change its folder"},
    {ERROR_SHARING_VIOLATION, "the file is open in another program"},
    {ERROR_INVALID_NAME, "a name Windows does not accept, such as a wildcard"},
    {ERROR_FILENAME_EXCED_RANGE, "the path is too long"},
};

}  // namespace

const CodeHint* CodeHints(size_t& count) {
  count = sizeof kCodeHints / sizeof kCodeHints[0];
  return kCodeHints;
}

}  // namespace gaspall
