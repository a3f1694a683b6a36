// The failure codes of file operations and the texts they are reported
// with. Codes 2 to 5 are the platform's (no such file, no such path, too
// many open files, access denied), mapped by its side of the platform
// layer; 100 and up are the tool's own; any other is the platform's own
// number, kept apart from these (Linux: a negated errno).
#ifndef GASPALL_BASE_CODES_H_
#define GASPALL_BASE_CODES_H_

#include <cstdint>

#include "base/failure.h"

namespace gaspall {

constexpr int32_t kCodeFileNotFound = 2;
constexpr int32_t kCodePathNotFound = 3;
constexpr int32_t kCodeTooManyOpenFiles = 4;
constexpr int32_t kCodeAccessDenied = 5;
// A read delivered fewer bytes than it asked for: the font ends too early.
constexpr int32_t kCodeShortRead = 100;
// A write wrote fewer bytes than it asked for, or the disk is full.
constexpr int32_t kCodeDiskFull = 101;
// The font path names something other than a regular file.
constexpr int32_t kCodeNotRegularFile = 102;
// The file does not begin like a TrueType or OpenType font or collection.
constexpr int32_t kCodeNotAFont = 103;
// The new file would be more than kGrowthFactor times the source plus
// kGrowthAllowance (sfnt.h).
constexpr int32_t kCodeTooMuchGrowth = 104;
// Listed with its text; nothing sets it.
constexpr int32_t kCodeInvalidNumericInput = 106;
// The output path of a run leads to the very file the font is.
constexpr int32_t kCodeOutputIsFont = 107;
// The name no longer holds the file the run looked at: the negated errno
// ESTALE on both platforms.
constexpr int32_t kCodeFileReplaced = -116;
// A value the font format cannot hold: a 65536th table, or a table offset
// past 4 GiB. The negated errno EOVERFLOW.
constexpr int32_t kCodeTooLarge = -75;

// Room for a failure's message text, its NUL included.
constexpr int kMessageCapacity = 32;

// The message text of a file operation's failure code: the table's text
// for 2 to 5, 100 to 104, 106 and 107, otherwise "I/O error <code>" in decimal.
void IoErrorText(int32_t code, char (&out)[kMessageCapacity]);

// The message of `failure` ("Out of memory" for memory), and the name of
// its kind as a report prints it ("EInOutError", "EOutOfMemory").
void FailureMessage(const Failure& failure, char (&out)[kMessageCapacity]);
const char* FailureClass(const Failure& failure);

}  // namespace gaspall

#endif  // GASPALL_BASE_CODES_H_
