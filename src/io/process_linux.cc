// The program's process on Linux: its standard streams, signals, arguments
// and name. Only the program links this; the library never changes
// process-wide state.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "io/platform_linux.h"
#include "io/process.h"

namespace gaspall {

bool PrepareProcess() {
  // Whichever of descriptors 0, 1 and 2 is closed is opened on /dev/null,
  // so that no file of the run can become standard output.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free descriptor, which is this one.
    const int opened = RetryInterrupted([] { return open("/dev/null", O_RDWR); });
    if (opened != fd) return false;
  }
  // A write beyond the file-size limit (ulimit -f) fails with EFBIG, and a
  // report written into a pipe that nobody reads with EPIPE, so the run ends
  // with its status instead of being killed by SIGXFSZ or SIGPIPE.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}

Arguments CommandLineArguments(int argc, char** argv) {
  Arguments arguments;
  if (argc > 1) {
    arguments.Count = argc - 1;
    arguments.Values = argv + 1;
  }
  return arguments;
}

namespace {

// Copies the part of `path` after its last '/' into `out`, cut to fit.
void CopyFileName(const char* path, char (&out)[kModuleNameCapacity]) {
  const char* slash = std::strrchr(path, '/');
  const char* name = slash == nullptr ? path : slash + 1;
  size_t length = std::strlen(name);
  if (length > kModuleNameCapacity - 1) length = kModuleNameCapacity - 1;
  std::memcpy(out, name, length);
  out[length] = '\0';
}

}  // namespace

void ExecutableName(char (&out)[kModuleNameCapacity]) {
  NameBuffer path;
  const ssize_t length =
      RetryInterrupted([&] { return readlink("/proc/self/exe", path, sizeof path - 1); });
  if (length <= 0) {
    // No /proc: the name the program was started under.
    CopyFileName(program_invocation_name, out);
    return;
  }
  path[length] = '\0';
  CopyFileName(path, out);
}

namespace {

Failure WriteStream(int fd, const char* text, size_t length) {
  while (length > 0) {
    const ssize_t put = RetryInterrupted([&] { return write(fd, text, length); });
    if (put <= 0) return ErrnoFailure(put < 0 ? errno : ENOSPC);
    text += put;
    length -= static_cast<size_t>(put);
  }
  return Succeeded();
}

}  // namespace

Failure WriteStandardOutput(const char* text, size_t length) {
  return WriteStream(STDOUT_FILENO, text, length);
}

Failure WriteStandardError(const char* text, size_t length) {
  return WriteStream(STDERR_FILENO, text, length);
}

const CodeHint* CodeHints(size_t& count) {
  count = 0;
  return nullptr;
}

}  // namespace gaspall
