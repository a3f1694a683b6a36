// Derived values of the sfnt layout: search fields, the growth bound, tags
// and checksums, from a body's bytes or from the block sums of its source.
#include <cstring>

#include "base/codes.h"
#include "font/font_image.h"
#include "font/sfnt.h"

namespace gaspall {

SearchFields ComputeSearchFields(int32_t count) {
  // p is the largest power of two not above count (1 for 0 and 1 alike).
  uint32_t p = 1;
  uint16_t k = 0;
  while (2 * p <= static_cast<uint32_t>(count)) {
    p *= 2;
    ++k;
  }
  SearchFields fields;
  fields.searchRange = static_cast<uint16_t>(16 * p);
  fields.entrySelector = k;
  fields.rangeShift = static_cast<uint16_t>(16 * static_cast<uint32_t>(count) - 16 * p);
  return fields;
}

Failure WithinGrowthBound(uint64_t new_size, uint64_t source_size) {
  return FailUnless(new_size <= kGrowthFactor * source_size + kGrowthAllowance,
                    kCodeTooMuchGrowth);
}

bool IsFontTag(const uint8_t (&first)[4]) {
  static constexpr uint8_t kFontTags[][4] = {
      {0x00, 0x01, 0x00, 0x00}, {0x00, 0x02, 0x00, 0x00}, {'t', 'r', 'u', 'e'},
      {'t', 'y', 'p', '1'},     {'O', 'T', 'T', 'O'},     {0xA5, 'k', 'b', 'd'},
      {0xA5, 'l', 's', 't'},
  };
  for (const auto& tag : kFontTags) {
    if (std::memcmp(first, tag, 4) == 0) return true;
  }
  return false;
}

bool IsCollectionTag(const uint8_t (&first)[4]) { return std::memcmp(first, "ttcf", 4) == 0; }

namespace {

// How far a byte is shifted in its big-endian word, from its place in the
// body counted from 0: 24 for a word's first byte, 0 for its fourth.
uint32_t PlaceShift(uint64_t place) { return 24 - 8 * static_cast<uint32_t>(place & 3); }

// The bytes of `count` (at most kSumBlock) at `bytes`, weighted as in a body
// whose words begin `shift` (0 to 3) bytes before `bytes`.
uint32_t ShiftedSum(const uint8_t* bytes, uint32_t count, uint32_t shift) {
  uint32_t sum = 0;
  for (uint32_t k = 0; k < count; ++k) sum += uint32_t{bytes[k]} << PlaceShift(k + shift);
  return sum;
}

}  // namespace

uint32_t TableChecksum(const uint8_t* body, uint32_t length) {
  // A big-endian word b0 b1 b2 b3 is b0 x 2^24 + b1 x 2^16 + b2 x 2^8 + b3,
  // so the sum of the words is built from the sums of their first, second,
  // third and fourth bytes. Those are taken from little-endian loads with
  // masks alone, two bytes to a 32-bit lane, which the compiler turns into
  // vector code; a lane holds the sum of 256 words before it could carry, so
  // the lanes are emptied into 32-bit sums after every 256 words. Every sum
  // is modulo 2^32, as the result is.
  const uint32_t words = length / 4;
  uint32_t first = 0, second = 0, third = 0, fourth = 0;
  for (uint32_t k = 0; k < words;) {
    const uint32_t end = words - k > 256 ? k + 256 : words;
    uint32_t even = 0;  // first bytes in the low half, third in the high
    uint32_t odd = 0;   // second bytes in the low half, fourth in the high
    for (; k < end; ++k) {
      uint32_t w;
      std::memcpy(&w, body + 4 * uint64_t{k}, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
      w = __builtin_bswap32(w);
#endif
      even += w & 0x00FF00FF;
      odd += (w >> 8) & 0x00FF00FF;
    }
    first += even & 0xFFFF;
    third += even >> 16;
    second += odd & 0xFFFF;
    fourth += odd >> 16;
  }
  const uint32_t sum = (first << 24) + (second << 16) + (third << 8) + fourth;
  // The last word, padded with zero bytes.
  return sum + ShiftedSum(body + 4 * uint64_t{words}, length % 4, 0);
}

namespace {

// The lanes of one block, a vector of 32-bit words at a time, each word's
// bytes 0 and 2 added into one 32-bit lane and bytes 1 and 3 into another,
// as 16-bit halves: a half takes the sum of 128 bytes at most, 32640, so
// nothing carries before the halves are added up at the end.
using Vector4 = uint32_t __attribute__((vector_size(16)));
using Vector8 = uint32_t __attribute__((vector_size(32)));
using Vector16 = uint32_t __attribute__((vector_size(64)));

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
template <typename Vector>
inline __attribute__((always_inline)) void SumBlockLanes(const uint8_t* block, ByteLanes& lanes) {
  constexpr int kBytes = sizeof(Vector);
  Vector even = {};  // bytes 0 of each word in the low halves, bytes 2 in the high
  Vector odd = {};   // bytes 1 in the low halves, bytes 3 in the high
  for (uint32_t k = 0; k < kSumBlock; k += kBytes) {
    Vector words;
    std::memcpy(&words, block + k, kBytes);
    even += words & 0x00FF00FF;
    odd += (words >> 8) & 0x00FF00FF;
  }
  for (int i = 0; i < kBytes / 4; ++i) {
    lanes.Lane[0] += even[i] & 0xFFFF;
    lanes.Lane[1] += odd[i] & 0xFFFF;
    lanes.Lane[2] += even[i] >> 16;
    lanes.Lane[3] += odd[i] >> 16;
  }
}
#else
template <typename Vector>
void SumBlockLanes(const uint8_t* block, ByteLanes& lanes) {
  for (uint32_t k = 0; k < kSumBlock; ++k) lanes.Lane[k & 3] += block[k];
}
#endif

void AddBlockLanes16(const uint8_t* block, ByteLanes& lanes) {
  SumBlockLanes<Vector4>(block, lanes);
}

// The wider forms, compiled for the processors that have those vectors
// (bench/RESULTS.md has what each sums).
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) void AddBlockLanes32(const uint8_t* block, ByteLanes& lanes) {
  SumBlockLanes<Vector8>(block, lanes);
}

__attribute__((target("avx512f,avx512bw"))) void AddBlockLanes64(const uint8_t* block,
                                                                 ByteLanes& lanes) {
  SumBlockLanes<Vector16>(block, lanes);
}
#endif

}  // namespace

BlockLanesForm AddBlockLanesIn(uint32_t vector_bytes) {
  switch (vector_bytes) {
    case 16:
      return AddBlockLanes16;
#if defined(__x86_64__) && defined(__GNUC__)
    case 32:
      return AddBlockLanes32;
    case 64:
      return AddBlockLanes64;
#endif
    default:
      return nullptr;
  }
}

BlockLanesForm WidestBlockLanes(uint32_t vector_bytes) {
  for (uint32_t bytes = vector_bytes; bytes > 16; bytes /= 2) {
    if (AddBlockLanesIn(bytes) != nullptr) return AddBlockLanesIn(bytes);
  }
  return AddBlockLanes16;
}

void SumBlocks(const uint8_t* bytes, uint64_t size, uint64_t from, ByteLanes* lanes,
               BlockLanesForm form) {
  for (uint64_t b = from; b < size / kSumBlock; ++b) {
    lanes[b + 1] = lanes[b];
    form(bytes + b * kSumBlock, lanes[b + 1]);
  }
}

bool SourceHolds(const FontSource& source, uint64_t position, uint64_t count) {
  return position <= source.Size && count <= source.Size - position;
}

uint32_t SourceChecksum(const FontSource& source, uint64_t position, uint32_t length) {
  const uint8_t* body = source.Bytes + position;
  const uint64_t end = position + length;
  const uint64_t first = (position + kSumBlock - 1) / kSumBlock;  // first whole block
  const uint64_t last = end / kSumBlock;                          // one past the last
  if (source.LanesBefore == nullptr || first >= last) return TableChecksum(body, length);
  // The bytes before the first whole block are the body's first; a byte of
  // the whole blocks in lane j is byte (j - position) % 4 of its word; the
  // bytes after the last whole block continue the body's words.
  uint32_t sum = TableChecksum(body, static_cast<uint32_t>(first * kSumBlock - position));
  for (uint32_t j = 0; j < 4; ++j) {
    const uint32_t lane = source.LanesBefore[last].Lane[j] - source.LanesBefore[first].Lane[j];
    sum += lane << PlaceShift(j - position);
  }
  return sum + ShiftedSum(source.Bytes + last * kSumBlock,
                          static_cast<uint32_t>(end - last * kSumBlock),
                          static_cast<uint32_t>((last * kSumBlock - position) & 3));
}

bool WholeFontSumRight(const FontSource& source) {
  // In pieces that a checksum's length can hold, each starting on a word.
  constexpr uint64_t kPiece = uint64_t{1} << 30;
  uint32_t sum = 0;
  for (uint64_t at = 0; at < source.Size; at += kPiece) {
    const uint64_t left = source.Size - at;
    sum += SourceChecksum(source, at, static_cast<uint32_t>(left < kPiece ? left : kPiece));
  }
  return sum == kWholeFontSum;
}

}  // namespace gaspall
