/*
 * Decimal digits emerge lowest first and are reversed through a local buffer; hexadecimal ones go
 * straight into place.
 */
#include "base/text.h"

namespace gaspall {

size_t FormatDecimal(int64_t value, char* out) {
  // The magnitude as unsigned, so that the most negative value prints.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  char digits[kDecimalCapacity];
  size_t count = 0;
  // Runs at least once, so 0 gives "0".
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  size_t used = 0;
  if (value < 0) out[used++] = '-';
  while (count > 0) out[used++] = digits[--count];
  return used;
}

void FormatHex(uint64_t value, int digits, char* out) {
  // For 0x2A and two digits, shifts of 4 and 0 give '2', 'A'.
  for (int i = 0; i < digits; ++i) out[i] = kHexDigits[(value >> (4 * (digits - 1 - i))) & 0xF];
}

}  // namespace gaspall
