// The two-line report that ends a failed run.
#ifndef GASPALL_DRIVER_REPORT_H_
#define GASPALL_DRIVER_REPORT_H_

#include <cstddef>
#include <cstdint>

#include "io/failure.h"

namespace gaspall {

// Room for a whole report; the longest this tool makes is about 135 bytes.
constexpr size_t kReportCapacity = 256;

// Fills in "Exception <class> in module <module> at <location>.\n<message>"
// followed by "." unless the message is empty or already ends with one, and
// then "\r\n". The location is eight upper-case hex digits. Returns the
// number of bytes in `out` (no NUL is counted). Uses no heap.
size_t FormatReport(const char* class_name, const char* module, uint32_t location,
                    const char* message, char (&out)[kReportCapacity]);

// Writes the report of `error`, raised at `location`, to standard output.
// A refused write is ignored: the process ends with status 1 all the same.
void ReportException(const Exception& error, uint32_t location);

// The tool's raise handler: writes the report and ends the process with
// status 1 where it stands. Nothing is unwound, closed or undone, and no
// memory is taken.
[[noreturn]] void ReportAndEnd(const Exception& error, uint32_t location);

}  // namespace gaspall

#endif  // GASPALL_DRIVER_REPORT_H_
