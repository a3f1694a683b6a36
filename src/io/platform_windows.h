// What the Windows side of the platform layer offers beyond the common
// interface: its failure codes, for its tests.
#ifndef GASPALL_IO_PLATFORM_WINDOWS_H_
#define GASPALL_IO_PLATFORM_WINDOWS_H_

#include <cstdint>

#include "base/codes.h"
#include "io/platform.h"

namespace gaspall {

// The longest font path the tool takes, in UTF-16 units.
constexpr int kMaxFontPathLength = 256;
// The longest name the tool hands to the file system, in UTF-16 units: a
// path of Windows' classic limit of 260 units, its NUL included.
constexpr int kMaxNameLength = 259;

// The failure code for a Windows error (GetLastError). Codes 2 to 5 keep
// their meaning, which is also the table's; ERROR_HANDLE_DISK_FULL (39) and
// ERROR_DISK_FULL (112) are a full disk (101); Windows' own codes 100 to 107
// (semaphore errors and ERROR_DISK_CHANGE, which no file operation returns)
// are negated, so that they can never be read as one of the tool's codes; 0, which
// would mean success, becomes ERROR_GEN_FAILURE (31). Any other code is kept:
// ERROR_SHARING_VIOLATION (32) prints "I/O error 32".
int32_t IoCodeFromWindowsError(uint32_t error);

// The failure of the Windows error `error`, and of GetLastError().
Failure FailWindows(uint32_t error);
Failure FailWithLastError();

}  // namespace gaspall

#endif  // GASPALL_IO_PLATFORM_WINDOWS_H_
