/*
 * Wraps the Linux calls the driver needs, repeating those that a signal interrupts and turning
 * errno into an IoResult. ClaimStandardStreams has to run before the run opens files of its own,
 * or one of them could take descriptor 0, 1 or 2. RenameNoReplace keeps "not supported here" apart
 * from failure, so that its caller can fall back on LinkName and DeleteFile.
 */
#include "driver/platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/byte_file.h"
#include "io/failure.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace gaspall {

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

void ClaimStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // Going upwards matters: every lower descriptor is open by now, so open() returns this one.
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free descriptor, which is this one.
    const int opened = RetryInterrupted([] { return open("/dev/null", O_RDWR); });
    if (opened != fd) EndProcess(1);
  }
}

void IgnoreWriteSignals() {
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
}

IoResult WorkingDirectory(NameBuffer& out) {
  out[0] = '\0';
  char* got;
  do {
    got = getcwd(out, kNameCapacity);
  } while (got == nullptr && errno == EINTR);
  if (got == nullptr) {
    out[0] = '\0';
    // getcwd gives ERANGE when the path does not fit the buffer, which to the user is a name that
    // is too long.
    return FailWithErrno(errno == ERANGE ? ENAMETOOLONG : errno, nullptr);
  }
  return Succeeded();
}

bool NameTaken(const char* name) {
  // lstat does not follow links, so a dangling symbolic link still counts as taken.
  struct stat info;
  return RetryInterrupted([&] { return lstat(name, &info); }) == 0 && !S_ISDIR(info.st_mode);
}

IoResult DeleteFile(const char* name) {
  if (RetryInterrupted([&] { return unlink(name); }) != 0) return FailWithErrno(errno, name);
  return Succeeded();
}

IoResult RenameNoReplace(const char* from, const char* to, bool& renamed) {
  renamed = RetryInterrupted([&] {
              return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
            }) == 0;
  // EINVAL and ENOSYS say that the file system or the kernel lacks this kind of rename; nothing
  // has moved, and renamed is false.
  if (renamed || errno == EINVAL || errno == ENOSYS) return Succeeded();
  return FailWithErrno(errno, from);
}

IoResult LinkName(const char* from, const char* to) {
  if (RetryInterrupted([&] { return link(from, to); }) != 0) return FailWithErrno(errno, from);
  return Succeeded();
}

void ExecutableName(char (&out)[kModuleNameCapacity]) {
  NameBuffer path;
  // readlink adds no NUL, so one byte is held back for it.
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

IoResult WriteStandardOutput(const char* text, size_t length) {
  while (length > 0) {
    const ssize_t put = RetryInterrupted([&] { return write(STDOUT_FILENO, text, length); });
    // A write that takes nothing would repeat forever, so it is reported as a full disk.
    if (put <= 0) return FailWithErrno(put < 0 ? errno : ENOSPC, nullptr);
    // One write may take only part of the text; the loop goes on with the rest.
    text += put;
    length -= static_cast<size_t>(put);
  }
  return Succeeded();
}

void EndProcess(int status) { _exit(status); }

}  // namespace gaspall
