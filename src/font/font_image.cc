#include "font/font_image.h"

#include <cstring>

#include "io/failure.h"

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

namespace {

// The big-endian word of the `count` (0 to 3) bytes at `tail`, padded with
// zero bytes: the last word of a body whose length is no multiple of 4.
inline uint32_t LastWordPadded(const uint8_t* tail, uint32_t count) {
  uint32_t word = 0;
  for (uint32_t k = 0; k < count; ++k) word |= uint32_t{tail[k]} << (24 - 8 * k);
  return word;
}

}  // namespace

uint32_t TableChecksumNarrow(const uint8_t* body, uint32_t length) {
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
  return sum + LastWordPadded(body + 4 * uint64_t{words}, length % 4);
}

namespace {

#if defined(__x86_64__) && defined(__GNUC__)
// On processors with 256-bit vectors that can reorder bytes, each word is
// turned big-endian side up and added whole, eight words a step.
__attribute__((target("avx2"))) uint32_t SumWordsWide(const uint8_t* body, uint32_t length) {
  const uint32_t words = length / 4;
  uint32_t sum = 0;
  for (uint32_t k = 0; k < words; ++k) {
    uint32_t w;
    std::memcpy(&w, body + 4 * uint64_t{k}, 4);
    sum += __builtin_bswap32(w);
  }
  return sum + LastWordPadded(body + 4 * uint64_t{words}, length % 4);
}

ChecksumForm WideFormHere() {
  // This may run before the runtime's own look at the processor.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? SumWordsWide : nullptr;
}
#else
ChecksumForm WideFormHere() { return nullptr; }
#endif

}  // namespace

const ChecksumForm TableChecksumWide = WideFormHere();

uint32_t TableChecksum(const uint8_t* body, uint32_t length) {
  return TableChecksumWide != nullptr ? TableChecksumWide(body, length)
                                      : TableChecksumNarrow(body, length);
}

uint32_t SourceChecksum(const FontSource& source, uint64_t position, uint32_t length) {
  const uint8_t* body = source.Bytes + position;
  const uint64_t end = position + length;
  const uint64_t first = (position + kSumBlock - 1) / kSumBlock;  // first whole block
  const uint64_t last = end / kSumBlock;                          // one past the last
  // Words that straddle the blocks' bounds, or no whole block: summed here.
  if (source.SumBefore == nullptr || position % 4 != 0 || first >= last) {
    return TableChecksum(body, length);
  }
  // The words before the first whole block, the whole blocks, and the words
  // after them, the last padded with zero bytes as the body's last.
  const auto head = static_cast<uint32_t>(first * kSumBlock - position);
  const auto tail = static_cast<uint32_t>(end - last * kSumBlock);
  return TableChecksum(body, head) + (source.SumBefore[last] - source.SumBefore[first]) +
         TableChecksum(source.Bytes + last * kSumBlock, tail);
}

uint64_t NewFontSize(const FontImage& image) {
  uint64_t size = BodiesStart(image.TableCount);
  for (int32_t i = 0; i < image.TableCount; ++i) {
    size += PaddedLength(Swap32(image.Tables[i].Entry.length));
  }
  return size;
}

IoResult WithinGrowthBound(uint64_t new_size, uint64_t source_size) {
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

FontSource::~FontSource() { ReleaseBlock(Bytes); }

FontImage::~FontImage() {
  ReleaseBlock(reinterpret_cast<uint8_t*>(Tables));
  ReleaseBlock(reinterpret_cast<uint8_t*>(SortOrder));
  ReleaseBlock(Front);
}

void ReserveSlots(FontImage& image, int32_t capacity) {
  if (capacity <= image.Capacity) return;
  auto* grown = reinterpret_cast<FontTable*>(
      AllocateBlock(sizeof(FontTable) * static_cast<uint64_t>(capacity)));
  if (image.TableCount > 0) {
    std::memcpy(grown, image.Tables, sizeof(FontTable) * static_cast<size_t>(image.TableCount));
  }
  ReleaseBlock(reinterpret_cast<uint8_t*>(image.Tables));
  image.Tables = grown;
  ReleaseBlock(reinterpret_cast<uint8_t*>(image.SortOrder));
  image.SortOrder = nullptr;
  image.SortOrder = reinterpret_cast<uint64_t*>(
      AllocateBlock(sizeof(uint64_t) * static_cast<uint64_t>(capacity)));
  image.Capacity = capacity;
}

int32_t AddSlot(FontImage& image) {
  if (image.TableCount == image.Capacity) {
    ReserveSlots(image, image.Capacity == 0 ? MaxTables : 2 * image.Capacity);
  }
  const int32_t index = image.TableCount++;
  image.Tables[index] = FontTable{};
  return index;
}

}  // namespace gaspall
