// The edits between reading and writing: install the gasp table, sort the
// directory by tag, recompute every checksum.
#include <cstring>

#include "font/font_image.h"
#include "io/failure.h"

namespace gaspall {

void InstallGasp(FontImage& image) {
  int32_t i = 0;
  while (i < image.TableCount && std::memcmp(image.Tables[i].Entry.tag, kGaspTag, 4) != 0) ++i;
  if (i == image.TableCount) {
    // numTables is 16 bits: a font that already declares 65535 tables cannot
    // gain one, and a wrapped count would lose every table.
    if (image.TableCount >= kMaxTableCount) PendingIoCode = kCodeTooLarge;
    CheckIo();
    i = AddSlot(image);
  }
  uint8_t* body = AllocateBlock(sizeof GaspBody);
  std::memcpy(body, GaspBody, sizeof GaspBody);
  FontTable& table = image.Tables[i];
  ReleaseBlock(table.Body);  // a found table's old body is not written
  std::memcpy(table.Entry.tag, kGaspTag, 4);
  table.Entry.length = Swap32(sizeof GaspBody);
  table.Body = body;
}

void SortDirectory(FontImage& image) {
  const int32_t n = image.TableCount;
  FontTable* slots = image.Tables;
  for (int32_t i = 0; i + 1 < n; ++i) {
    // Slot i is held in `current` for the pass; each exchange with slot j
    // swaps them whole, entry and body together.
    FontTable current = slots[i];
    uint32_t current_key = TagKey(current.Entry.tag);
    for (int32_t j = i + 1; j < n; ++j) {
      const uint32_t key = TagKey(slots[j].Entry.tag);
      if (current_key > key) {
        const FontTable smaller = slots[j];
        slots[j] = current;
        current = smaller;
        current_key = key;
      }
    }
    slots[i] = current;
  }
}

void ComputeChecksums(FontImage& image) {
  for (int32_t i = 0; i < image.TableCount; ++i) {
    FontTable& table = image.Tables[i];
    table.Entry.checkSum = Swap32(TableChecksum(table.Body, Swap32(table.Entry.length)));
  }
}

}  // namespace gaspall
