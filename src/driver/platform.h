// What the driver needs of Linux, in one place. Failures of file-system calls
// are left in PendingIoCode like every file operation's; the caller follows
// each with CheckIo.
#ifndef GASPALL_DRIVER_PLATFORM_H_
#define GASPALL_DRIVER_PLATFORM_H_

#include <cstddef>

namespace gaspall {

// Room for a path handed to the file system, its NUL included (PATH_MAX).
constexpr size_t kNameCapacity = 4096;
using NameBuffer = char[kNameCapacity];

// Room for the module name in the report, its NUL included: 63 characters.
constexpr size_t kModuleNameCapacity = 64;

// Lets a write beyond the file-size limit (ulimit -f) fail with EFBIG, so the
// run ends in its report instead of being killed by SIGXFSZ.
void IgnoreFileSizeSignal();

// The absolute working directory. On failure leaves a code pending.
void WorkingDirectory(NameBuffer& out);

// True when an entry named `name` exists and is not a directory. The entry
// itself is judged (a symbolic link is an entry); a failed look-up is false.
bool NameTaken(const char* name);

// Deletes the file `name`.
void DeleteFile(const char* name);

// Renames `from` to `to`, failing, and never replacing, when anything has the
// name `to`, a directory included. Where a file system refuses the kernel's
// no-replace rename, a hard link and an unlink do the move instead: the link
// fails just as surely when `to` exists.
void RenameNoReplace(const char* from, const char* to);

// The file name of the running executable, cut to 63 characters.
void ExecutableName(char (&out)[kModuleNameCapacity]);

// Writes all of `text` to standard output, unbuffered. On failure leaves a
// code pending.
void WriteStandardOutput(const char* text, size_t length);

// Ends the process at once with `status`; no exit handler runs.
[[noreturn]] void EndProcess(int status);

}  // namespace gaspall

#endif  // GASPALL_DRIVER_PLATFORM_H_
