#include "io/byte_file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/failure.h"

namespace gaspall {

namespace {

// Large transfers go in pieces that any kernel accepts in one call.
constexpr uint64_t kMaxTransfer = uint64_t{1} << 30;

// True when the directory part of `path` is missing or is not a directory.
bool DirectoryMissing(const char* path) {
  if (path == nullptr) return false;
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return false;  // the working directory
  const size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
  char directory[4096];
  if (length >= sizeof directory) return false;
  std::memcpy(directory, path, length);
  directory[length] = '\0';
  struct stat info;
  return stat(directory, &info) != 0 || !S_ISDIR(info.st_mode);
}

}  // namespace

void SetPendingFromErrno(int err, const char* path) {
  PendingIoCode = IoCodeFromErrno(err, err == ENOENT && DirectoryMissing(path));
}

void OpenExisting(ByteFile& file, const char* name) {
  const int fd = open(name, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    SetPendingFromErrno(errno, name);
    return;
  }
  file.Descriptor = fd;
}

void CreateEmpty(ByteFile& file, const char* name) {
  const int fd = open(name, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    SetPendingFromErrno(errno, name);
    return;
  }
  file.Descriptor = fd;
}

void CloseFile(ByteFile& file) {
  const int fd = file.Descriptor;
  file.Descriptor = -1;
  // Linux releases the descriptor even when close reports an error, so a
  // failed close is never retried.
  if (close(fd) != 0) SetPendingFromErrno(errno, nullptr);
}

void SeekFile(ByteFile& file, uint64_t position) {
  if (position > static_cast<uint64_t>(INT64_MAX)) {
    SetPendingFromErrno(EINVAL, nullptr);
    return;
  }
  if (lseek(file.Descriptor, static_cast<off_t>(position), SEEK_SET) < 0) {
    SetPendingFromErrno(errno, nullptr);
  }
}

uint64_t ReadBlock(ByteFile& file, void* buffer, uint64_t count) {
  uint64_t done = 0;
  auto* bytes = static_cast<uint8_t*>(buffer);
  while (done < count) {
    const uint64_t piece = count - done < kMaxTransfer ? count - done : kMaxTransfer;
    const ssize_t got = read(file.Descriptor, bytes + done, static_cast<size_t>(piece));
    if (got < 0) {
      if (errno == EINTR) continue;
      SetPendingFromErrno(errno, nullptr);
      return done;
    }
    if (got == 0) break;  // end of file
    done += static_cast<uint64_t>(got);
  }
  if (done < count) PendingIoCode = kCodeShortRead;
  return done;
}

uint64_t WriteBlock(ByteFile& file, const void* buffer, uint64_t count) {
  uint64_t done = 0;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  while (done < count) {
    const uint64_t piece = count - done < kMaxTransfer ? count - done : kMaxTransfer;
    const ssize_t put = write(file.Descriptor, bytes + done, static_cast<size_t>(piece));
    if (put < 0) {
      if (errno == EINTR) continue;
      SetPendingFromErrno(errno, nullptr);
      return done;
    }
    if (put == 0) break;
    done += static_cast<uint64_t>(put);
  }
  if (done < count) PendingIoCode = kCodeShortWrite;
  return done;
}

uint64_t FilePosition(ByteFile& file) {
  const off_t position = lseek(file.Descriptor, 0, SEEK_CUR);
  if (position < 0) {
    SetPendingFromErrno(errno, nullptr);
    return 0;
  }
  return static_cast<uint64_t>(position);
}

}  // namespace gaspall
