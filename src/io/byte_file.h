// Files handled in units of single bytes, with positioned reads and writes.
//
// Every operation here reports a failure by storing its code in PendingIoCode
// and returning normally; the caller follows each one at once with CheckIo.
// This and the driver's platform layer are the only code that calls the
// operating system.
#ifndef GASPALL_IO_BYTE_FILE_H_
#define GASPALL_IO_BYTE_FILE_H_

#include <cstdint>

namespace gaspall {

// An open file, or none (Descriptor -1).
struct ByteFile {
  int Descriptor = -1;
};

// Opens the existing file `name` for reading and writing; nothing is created
// when it is missing. Close-on-exec; no lock is taken.
void OpenExisting(ByteFile& file, const char* name);

// Creates `name` empty for reading and writing (mode 0666 under the umask),
// replacing and emptying any file of that name. Close-on-exec; no lock.
void CreateEmpty(ByteFile& file, const char* name);

// Closes the file; it is then none, whether or not the close succeeded.
void CloseFile(ByteFile& file);

// Moves to an absolute byte position; a position past the end is allowed.
void SeekFile(ByteFile& file, uint64_t position);

// Reads up to `count` bytes at the current position into `buffer` and
// returns how many were read; fewer than `count` leaves code 100.
uint64_t ReadBlock(ByteFile& file, void* buffer, uint64_t count);

// Writes `count` bytes from `buffer` at the current position and returns how
// many were written; fewer than `count` leaves code 101 (or the code of the
// error that stopped it).
uint64_t WriteBlock(ByteFile& file, const void* buffer, uint64_t count);

// The current byte position (0 after a failure).
uint64_t FilePosition(ByteFile& file);

// Leaves the failure code for `err` in PendingIoCode. `path` is the name the
// failed call was given, or nullptr; it tells a missing directory on the way
// (code 3) from a missing file (code 2).
void SetPendingFromErrno(int err, const char* path);

}  // namespace gaspall

#endif  // GASPALL_IO_BYTE_FILE_H_
