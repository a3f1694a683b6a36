// Starts a program with a command line given exactly:
//   launcher.exe PROGRAM LINE_FILE
// LINE_FILE holds the whole line in UTF-8 (no line end is added or taken
// away); CreateProcessW gets it as it is, with PROGRAM as the application,
// so that no layer in between quotes or splits anything. The program
// inherits the launcher's standard handles; the launcher exits with its exit
// code, or with 255 when it cannot start it.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::wstring Wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      &wide[0], length);
  return wide;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: launcher PROGRAM LINE_FILE\n");
    return 255;
  }
  std::FILE* file = std::fopen(argv[2], "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "launcher: cannot read %s\n", argv[2]);
    return 255;
  }
  std::string line;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) line.append(buffer, got);
  std::fclose(file);

  std::wstring program = Wide(argv[1]);
  std::wstring wide_line = Wide(line);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), &wide_line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process)) {
    std::fprintf(stderr, "launcher: CreateProcessW failed with %lu\n", GetLastError());
    return 255;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 255;
  GetExitCodeProcess(process.hProcess, &code);
  return static_cast<int>(code);
}
