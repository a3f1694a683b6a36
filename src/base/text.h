// Numbers written as text, without the printf family and without the heap:
// the report, the lines of an option run and the names the platform makes
// use these, and nothing else writes numbers.
#ifndef GASPALL_BASE_TEXT_H_
#define GASPALL_BASE_TEXT_H_

#include <cstddef>
#include <cstdint>

namespace gaspall {

// The hexadecimal digits, upper case.
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Room for any 64-bit number in decimal, its sign included.
constexpr size_t kDecimalCapacity = 20;

// Writes `value` in decimal (a leading '-' when negative, no leading zeros)
// to `out`, which has room for kDecimalCapacity characters; returns how many
// it wrote. No NUL is added.
size_t FormatDecimal(int64_t value, char* out);

// Writes the `digits` lowest hexadecimal digits of `value`, upper case with
// leading zeros, to `out`. No NUL is added.
void FormatHex(uint64_t value, int digits, char* out);

}  // namespace gaspall

#endif  // GASPALL_BASE_TEXT_H_
