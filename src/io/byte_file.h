// Files handled in units of single bytes: whole-file reads at a position and
// gathered writes.
//
// Every operation here returns its IoResult, leaving a failure's code
// pending, and the caller hands it at once to CheckIo.
// This and the driver's platform layer are the only code that calls the
// operating system. A call interrupted by a signal (EINTR) is made again,
// except close, whose descriptor Linux has already released.
#ifndef GASPALL_IO_BYTE_FILE_H_
#define GASPALL_IO_BYTE_FILE_H_

#include <sys/uio.h>

#include <cerrno>
#include <cstdint>

#include "io/failure.h"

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

// What the driver keeps of a file: its identity, type, permission bits,
// owner and size.
struct FileFacts {
  bool Regular = false;  // a regular file (not a directory, FIFO, device...)
  uint32_t Mode = 0;     // the permission bits, setuid, setgid and sticky included
  uint32_t Owner = 0;
  uint32_t Group = 0;
  uint64_t Size = 0;
  uint64_t Device = 0;  // with Inode, which file this is
  uint64_t Inode = 0;
};

// Opens the existing file `name` for reading and writing; nothing is created
// when it is missing. Close-on-exec.
IoResult OpenExisting(ByteFile& file, const char* name);

// Opens `name` for reading only, without waiting (a FIFO with no writer does
// not hang the open) and without taking it as a controlling terminal.
// Close-on-exec.
IoResult OpenForLooking(ByteFile& file, const char* name);

// Opens the very file that `looked` has open, for reading and writing, as
// `file`: through /proc/self/fd, so that no name is looked up again. Where
// /proc is missing, opens `name` instead without following a symbolic link
// and accepts it only if it is the file `facts` describe (the same device
// and inode; otherwise code kCodeFileReplaced). `through_proc` tells which
// way it went. Access is checked as for any open: a file that may not be
// written is refused.
IoResult ReopenForWriting(const ByteFile& looked, const FileFacts& facts, const char* name,
                      ByteFile& file, bool& through_proc);

// Creates `name` empty for reading and writing, replacing and emptying any
// file of that name, mode 0600 under the umask. Close-on-exec. For tests and
// tools; the run makes its new font with CreateNewFile.
IoResult CreateEmpty(ByteFile& file, const char* name);

// Fills `facts` from the open file (fstat).
IoResult ReadFileFacts(const ByteFile& file, FileFacts& facts);

// ---------------------------------------------------------------------------
// A new file that appears whole
//
// The new font is made as a file that only this run can have open, written
// whole, given its access, flushed to disk, and only then given the font's
// name in one atomic rename, which replaces whatever stands at the name
// (a planted symbolic link included) without following it. The name thus
// never holds an empty or partial file. Nothing is written, truncated,
// chowned or chmodded through a name.

// The shape of the run's temporary names: this prefix and kTemporaryRandom
// random letters and digits. It matches no backup name and no font
// extension.
constexpr char kTemporaryPrefix[] = ".gaspall-";
constexpr int kTemporaryRandom = 12;
constexpr int kTemporaryNameSize = sizeof kTemporaryPrefix - 1 + kTemporaryRandom;

// The directory that will hold a new file, opened before anything is moved,
// and the new file itself.
struct NewFile {
  int Directory = -1;  // the directory of the final name
  bool DirectorySyncable = false;  // opened for reading, so fsync works on it
  const char* FinalName = nullptr;  // the name's last component, inside the caller's text
  ByteFile File;
  // The temporary name in Directory while the file has one, else empty.
  char TemporaryName[kTemporaryNameSize + 1] = {};
};

// Opens the directory of `path` for the new file that will get `path`'s
// name. `path` must stay unchanged while `file` is in use.
IoResult OpenNewFileDirectory(NewFile& file, const char* path);

// Makes the new file in its directory, mode 0600, open for reading and
// writing: unnamed (O_TMPFILE) where the file system and /proc allow
// (`may_be_unnamed`), otherwise under a new temporary name created
// exclusively, never through a symbolic link. A temporary name is recorded
// for DiscardTemporaryName.
IoResult CreateNewFile(NewFile& file, bool may_be_unnamed);

// Gives the new file the access of the original described by `facts` and
// open as `original`: its owner and group where this process may give them
// (as root; a user for a group it belongs to), its permission bits without
// setuid, setgid and sticky, and exactly its access ACL, or none. Where the
// owner or group cannot be given, only the owner's bits are kept and no ACL,
// so that access never widens; where even that cannot be made, it fails.
IoResult MatchAccess(NewFile& file, const ByteFile& original, const FileFacts& facts);

// Flushes the new file's data to stable storage (fdatasync).
IoResult SyncNewFile(NewFile& file);

// Gives an unnamed new file a temporary name in its directory (a file made
// under one already has it).
IoResult NameNewFile(NewFile& file);

// Renames the new file from its temporary name to its final name, replacing
// whatever stands there. On failure the temporary name is removed, so the
// final name is untouched and nothing of the run is left behind.
IoResult PublishNewFile(NewFile& file);

// Flushes the directory entry of the published file to stable storage.
IoResult SyncNewFileDirectory(NewFile& file);

// Removes the temporary name of the new file that the run is making, if it
// has one, and closes nothing. Called on the way out of a failed run; uses no
// heap and leaves no code pending.
void DiscardTemporaryName();

// Closes the file; it is then none, whether or not the close succeeded.
IoResult CloseFile(ByteFile& file);

// Reads up to `count` bytes from `position` into `buffer`, stopping early
// only at the end of the file, and leaves in `got` how many were read. A
// short count is no failure here; the reader judges what is missing.
IoResult ReadUpTo(const ByteFile& file, uint64_t position, void* buffer, uint64_t count,
                  uint64_t& got);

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
IoResult QueueWrite(ByteFile& file, GatheredWrite& write, const void* data, uint64_t size);

// Writes whatever is queued.
IoResult FinishWrite(ByteFile& file, GatheredWrite& write);

// The failure of a call that set `err`: its code (FailWith). `path` is the
// name the failed call was given, or nullptr; it tells a missing directory
// on the way (code 3) from a missing file (code 2).
IoResult FailWithErrno(int err, const char* path);

}  // namespace gaspall

#endif  // GASPALL_IO_BYTE_FILE_H_
