// What the Linux side of the platform layer offers beyond the common
// interface: its failure codes and its expansion of a path, for its tests.
#ifndef GASPALL_IO_PLATFORM_LINUX_H_
#define GASPALL_IO_PLATFORM_LINUX_H_

#include <cerrno>
#include <cstdint>

#include "base/failure.h"
#include "io/platform.h"

namespace gaspall {

// Makes `call` again for as long as it fails with EINTR; returns its result.
template <typename Call>
auto RetryInterrupted(Call call) -> decltype(call()) {
  for (;;) {
    const auto result = call();
    if (!(result == -1 && errno == EINTR)) return result;
  }
}

// The failure code for a Linux errno value. `path_directory_missing` tells an
// ENOENT caused by a missing directory on the way (code 3) from one caused by
// a missing file (code 2). Codes that the table names keep their meaning; any
// other errno e becomes -e, which no row of the table can be taken for.
int32_t IoCodeFromErrno(int err, bool path_directory_missing);

// The failure of a call that set `err`. Names are looked up in a folder
// that is open, so an ENOENT is a missing file (code 2).
Failure ErrnoFailure(int err);

// Expands `path` from the text and `working_directory` alone: "." and ".."
// are resolved, runs of '/' collapse, nothing on disk is looked at. An empty
// path gives an empty text. False when the result does not fit in `out`.
bool FullPath(const char* path, const char* working_directory, NameBuffer& out);

}  // namespace gaspall

#endif  // GASPALL_IO_PLATFORM_LINUX_H_
