// RunTool on Windows: CreateProcessW with standard output and standard error
// in files, and the peak working set from the process's memory counters.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <psapi.h>

#include <stdexcept>
#include <string>

#include "test_support.h"

namespace gaspall_test {

namespace {

// Measures with a first call, then fills a buffer of that size with a second. MB_ERR_INVALID_CHARS
// makes malformed UTF-8 return 0, which becomes the exception.
std::wstring Wide(const std::string& text) {
  const int length =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.c_str(), -1, nullptr, 0);
  if (length <= 0) throw std::runtime_error("not UTF-8: " + text);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.c_str(), -1, &wide[0], length);
  // The -1 length counts the terminating null, so "abc" measures 4 and is cut back to 3.
  wide.resize(static_cast<size_t>(length) - 1);
  return wide;
}

// A file that the child inherits as a standard handle.
HANDLE InheritedFile(const std::string& name) {
  // TRUE marks the handle inheritable; without it the child could not use it, even though
  // CreateProcessW is told to inherit handles.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const HANDLE file = CreateFileW(Wide(name).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create " + name);
  return file;
}

}  // namespace

// Blocks until the child exits. Output goes to files, not pipes, so a child that writes a lot
// cannot stall waiting for a reader.
ToolRun RunTool(const std::string& font, const std::string& out_path) {
  ToolRun run;
  const std::string err_path = out_path + ".err";
  const HANDLE out = InheritedFile(out_path);
  const HANDLE err = InheritedFile(err_path);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out;
  startup.hStdError = err;
  // The tool's own rules: quotes only group, and neither path holds one.
  std::wstring line = L"\"" + Wide(GASPALL_BINARY) + L"\" \"" + Wide(font) + L"\"";
  PROCESS_INFORMATION process{};
  // CreateProcessW may modify the command line, so it gets a writable buffer.
  if (CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                     &process)) {
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    // A crash code such as 0xC0000005 comes out negative, as -1073741819.
    if (GetExitCodeProcess(process.hProcess, &code)) run.status = static_cast<int>(code);
    PROCESS_MEMORY_COUNTERS counters{};
    // The counters stay readable after exit while the process handle is open. A peak of 10485760
    // bytes gives 10240.
    if (GetProcessMemoryInfo(process.hProcess, &counters, sizeof counters) &&
        counters.PeakWorkingSetSize > 0) {
      run.max_rss_kib = static_cast<long>(counters.PeakWorkingSetSize / 1024);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  // Closed before reading back, since an open that does not share write access fails while these
  // handles exist.
  CloseHandle(out);
  CloseHandle(err);
  const Bytes out_bytes = ReadWholeFile(out_path);
  run.out.assign(out_bytes.begin(), out_bytes.end());
  const Bytes err_bytes = ReadWholeFile(err_path);
  run.err.assign(err_bytes.begin(), err_bytes.end());
  return run;
}

}  // namespace gaspall_test
