// Files handled in units of single bytes: whole-file reads at a position and
// gathered writes.
//
// Every operation here reports a failure by storing its code in PendingIoCode
// and returning normally; the caller follows each one at once with CheckIo.
// This and the driver's platform layer are the only code that calls the
// operating system. A call interrupted by a signal (EINTR) is made again,
// except close, whose descriptor Linux has already released.
#ifndef GASPALL_IO_BYTE_FILE_H_
#define GASPALL_IO_BYTE_FILE_H_

#include <sys/uio.h>

#include <cerrno>
#include <cstdint>

namespace gaspall {

// Makes `call` again for as long as it fails with EINTR; returns its result.
template <typename Call>
auto RetryInterrupted(Call call) -> decltype(call()) {
  for (;;) {
    const auto result = call();
    if (!(result == -1 && errno == EINTR)) return result;
  }
}

// An open file, or none (Descriptor -1).
struct ByteFile {
  int Descriptor = -1;
};

// What the driver keeps of a file: its type, permission bits, owner and size.
struct FileFacts {
  bool Regular = false;  // a regular file (not a directory, FIFO, device...)
  uint32_t Mode = 0;     // the permission bits, setuid, setgid and sticky included
  uint32_t Owner = 0;
  uint32_t Group = 0;
  uint64_t Size = 0;
};

// Opens the existing file `name` for reading and writing; nothing is created
// when it is missing. Close-on-exec.
void OpenExisting(ByteFile& file, const char* name);

// Opens `name` for reading only, without waiting (a FIFO with no writer does
// not hang the open) and without taking it as a controlling terminal.
void OpenForLooking(ByteFile& file, const char* name);

// Creates `name` empty for reading and writing, replacing and emptying any
// file of that name. A new file gets mode 0600 under the umask, so that it is
// never readable by others before MatchOwnerAndMode. Close-on-exec.
void CreateEmpty(ByteFile& file, const char* name);

// Creates `name` like CreateEmpty, holding an exclusive lock (LockFile) on
// it from before any other process can open it by that name: the file is
// made unnamed in the name's directory (O_TMPFILE), locked, then linked
// under the name. Where the file system cannot make unnamed files, or a file
// of that name exists, it falls back to CreateEmpty and LockFile.
void CreateLocked(ByteFile& file, const char* name);

// Takes an advisory lock on the whole file (flock), shared or exclusive,
// waiting while another process holds a conflicting one. It is released when
// the file is closed.
void LockFile(ByteFile& file, bool exclusive);

// Fills `facts` from the open file (fstat).
void ReadFileFacts(ByteFile& file, FileFacts& facts);

// Gives the file the owner and group in `facts` where this process may (as
// root; a user only for a group it belongs to), then the permission bits of
// `facts` without setuid, setgid and sticky. Where owner or group cannot be
// given, only the owner's bits are kept, so that access never widens.
void MatchOwnerAndMode(ByteFile& file, const FileFacts& facts);

// Closes the file; it is then none, whether or not the close succeeded.
void CloseFile(ByteFile& file);

// Reads up to `count` bytes from `position` into `buffer`, stopping early
// only at the end of the file, and returns how many were read. A short count
// is no failure here; the reader judges what is missing.
uint64_t ReadUpTo(ByteFile& file, uint64_t position, void* buffer, uint64_t count);

// Pieces of memory written one after another with few system calls
// (pwritev, at most kMaxParts pieces a call). 64 pieces hold a typical font's
// directory and bodies with their padding; the list stays small because each
// new page of stack costs a run a page fault.
struct GatheredWrite {
  static constexpr int kMaxParts = 64;
  iovec Parts[kMaxParts];
  int PartCount = 0;
  uint64_t Position = 0;  // where the queued pieces go
};

// Queues `size` bytes at `data` (which must stay unchanged until written)
// for writing after the pieces queued before; writes the queue when it is
// full. A write that makes no progress leaves code 101.
void QueueWrite(ByteFile& file, GatheredWrite& write, const void* data, uint64_t size);

// Writes whatever is queued.
void FinishWrite(ByteFile& file, GatheredWrite& write);

// Leaves the failure code for `err` in PendingIoCode. `path` is the name the
// failed call was given, or nullptr; it tells a missing directory on the way
// (code 3) from a missing file (code 2).
void SetPendingFromErrno(int err, const char* path);

}  // namespace gaspall

#endif  // GASPALL_IO_BYTE_FILE_H_
