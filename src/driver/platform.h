// What the driver needs of Linux, in one place. Each file-system call
// returns its IoResult, like every file operation, for the caller to hand at
// once to CheckIo.
#ifndef GASPALL_DRIVER_PLATFORM_H_
#define GASPALL_DRIVER_PLATFORM_H_

#include <cstddef>

#include "io/failure.h"

namespace gaspall {

// Room for a path handed to the file system, its NUL included (PATH_MAX).
constexpr size_t kNameCapacity = 4096;
using NameBuffer = char[kNameCapacity];
// The longest name a directory entry can hold (NAME_MAX).
constexpr size_t kMaxNameComponent = 255;

// Room for the module name in the report, its NUL included: 63 characters.
constexpr size_t kModuleNameCapacity = 64;

// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed, so that
// no file of the run can become standard output and receive the report.
// Ends the process with status 1 when that is not possible.
void ClaimStandardStreams();

// Lets a write beyond the file-size limit (ulimit -f) fail with EFBIG, and a
// report written into a pipe that nobody reads fail with EPIPE, so the run
// ends with its status instead of being killed by SIGXFSZ or SIGPIPE.
void IgnoreWriteSignals();

// The absolute working directory.
IoResult WorkingDirectory(NameBuffer& out);

// True when an entry named `name` exists and is not a directory. The entry
// itself is judged (a symbolic link is an entry); a failed look-up is false.
bool NameTaken(const char* name);

// Deletes the file `name`.
IoResult DeleteFile(const char* name);

// Renames `from` to `to`, failing, and never replacing, when anything has the
// name `to`, a directory included. Where the file system cannot rename
// without replacing, it succeeds with nothing changed and `renamed` false;
// the caller then moves the file with LinkName and DeleteFile.
IoResult RenameNoReplace(const char* from, const char* to, bool& renamed);

// Makes `to` a second name of the file `from`; fails when `to` exists.
IoResult LinkName(const char* from, const char* to);

// The file name of the running executable, cut to 63 characters.
void ExecutableName(char (&out)[kModuleNameCapacity]);

// Writes all of `text` to standard output, unbuffered.
IoResult WriteStandardOutput(const char* text, size_t length);

// Ends the process at once with `status`; no exit handler runs.
[[noreturn]] void EndProcess(int status);

}  // namespace gaspall

#endif  // GASPALL_DRIVER_PLATFORM_H_
