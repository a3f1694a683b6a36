// The numbers of a font file, big-endian whatever the host: a field of
// these types can only be read or written through Get and Set, so a read or
// write that forgets the byte order does not compile.
#ifndef GASPALL_BASE_BIG_ENDIAN_H_
#define GASPALL_BASE_BIG_ENDIAN_H_

#include <cstdint>

namespace gaspall {

// An unsigned 16-bit number as it stands in the file.
struct BigEndian16 {
  uint8_t Bytes[2];
  constexpr uint16_t Get() const { return static_cast<uint16_t>((Bytes[0] << 8) | Bytes[1]); }
  constexpr void Set(uint16_t value) {
    Bytes[0] = static_cast<uint8_t>(value >> 8);
    Bytes[1] = static_cast<uint8_t>(value);
  }
};
static_assert(sizeof(BigEndian16) == 2 && alignof(BigEndian16) == 1, "two bytes, any place");

// An unsigned 32-bit number as it stands in the file.
struct BigEndian32 {
  uint8_t Bytes[4];
  constexpr uint32_t Get() const {
    return (uint32_t{Bytes[0]} << 24) | (uint32_t{Bytes[1]} << 16) | (uint32_t{Bytes[2]} << 8) |
           uint32_t{Bytes[3]};
  }
  constexpr void Set(uint32_t value) {
    Bytes[0] = static_cast<uint8_t>(value >> 24);
    Bytes[1] = static_cast<uint8_t>(value >> 16);
    Bytes[2] = static_cast<uint8_t>(value >> 8);
    Bytes[3] = static_cast<uint8_t>(value);
  }
};
static_assert(sizeof(BigEndian32) == 4 && alignof(BigEndian32) == 1, "four bytes, any place");

// The big-endian numbers at `at`.
constexpr uint16_t ReadBigEndian16(const uint8_t* at) {
  return static_cast<uint16_t>((at[0] << 8) | at[1]);
}
constexpr uint32_t ReadBigEndian32(const uint8_t* at) {
  return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
}

}  // namespace gaspall

#endif  // GASPALL_BASE_BIG_ENDIAN_H_
