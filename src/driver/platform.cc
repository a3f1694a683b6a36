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

void IgnoreFileSizeSignal() { std::signal(SIGXFSZ, SIG_IGN); }

void WorkingDirectory(NameBuffer& out) {
  out[0] = '\0';
  if (getcwd(out, kNameCapacity) == nullptr) {
    SetPendingFromErrno(errno == ERANGE ? ENAMETOOLONG : errno, nullptr);
    out[0] = '\0';
  }
}

bool NameTaken(const char* name) {
  struct stat info;
  return lstat(name, &info) == 0 && !S_ISDIR(info.st_mode);
}

void DeleteFile(const char* name) {
  if (unlink(name) != 0) SetPendingFromErrno(errno, name);
}

void RenameNoReplace(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return;
  if (errno != EINVAL && errno != ENOSYS) {
    SetPendingFromErrno(errno, from);
    return;
  }
  // The file system cannot rename without replacing; link() never replaces.
  if (link(from, to) != 0) {
    SetPendingFromErrno(errno, from);
    return;
  }
  if (unlink(from) != 0) SetPendingFromErrno(errno, from);
}

void ExecutableName(char (&out)[kModuleNameCapacity]) {
  NameBuffer path;
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) {
    // No /proc: the name the program was started under.
    CopyFileName(program_invocation_name, out);
    return;
  }
  path[length] = '\0';
  CopyFileName(path, out);
}

void WriteStandardOutput(const char* text, size_t length) {
  while (length > 0) {
    const ssize_t put = write(STDOUT_FILENO, text, length);
    if (put < 0) {
      if (errno == EINTR) continue;
      SetPendingFromErrno(errno, nullptr);
      return;
    }
    text += put;
    length -= static_cast<size_t>(put);
  }
}

void EndProcess(int status) { _exit(status); }

}  // namespace gaspall
