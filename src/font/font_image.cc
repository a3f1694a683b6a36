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

uint32_t TableChecksum(const uint8_t* body, uint32_t length) {
  const uint64_t words = PaddedLength(length) / 4;
  uint32_t sum = 0;
  for (uint64_t k = 0; k < words; ++k) {
    uint32_t word;
    std::memcpy(&word, body + 4 * k, 4);
    sum += Swap32(word);  // unsigned: carries out of bit 31 are dropped
  }
  return sum;
}

FontImage::~FontImage() {
  for (int32_t i = 0; i < TableCount; ++i) ReleaseBlock(Tables[i].Body);
  ReleaseBlock(reinterpret_cast<uint8_t*>(Tables));
  ReleaseBlock(reinterpret_cast<uint8_t*>(SortOrder));
}

int32_t AddSlot(FontImage& image) {
  if (image.TableCount == image.Capacity) {
    const int32_t capacity = image.Capacity == 0 ? MaxTables : 2 * image.Capacity;
    auto* grown = reinterpret_cast<FontTable*>(
        AllocateBlock(sizeof(FontTable) * static_cast<uint64_t>(capacity)));
    if (image.TableCount > 0) {
      std::memcpy(grown, image.Tables, sizeof(FontTable) * static_cast<size_t>(image.TableCount));
    }
    ReleaseBlock(reinterpret_cast<uint8_t*>(image.Tables));
    image.Tables = grown;
    ReleaseBlock(reinterpret_cast<uint8_t*>(image.SortOrder));
    image.SortOrder = reinterpret_cast<uint64_t*>(
        AllocateBlock(sizeof(uint64_t) * static_cast<uint64_t>(capacity)));
    image.Capacity = capacity;
  }
  const int32_t index = image.TableCount++;
  image.Tables[index] = FontTable{};
  return index;
}

}  // namespace gaspall
