// The edits between reading and writing: install the gasp table, sort the
// directory by tag, recompute every checksum.
#include <cstring>

#include "font/font_image.h"
#include "io/failure.h"

namespace gaspall {

int32_t FirstGaspSlot(const FontImage& image) {
  int32_t i = 0;
  while (i < image.TableCount && std::memcmp(image.Tables[i].Entry.tag, kGaspTag, 4) != 0) ++i;
  return i;
}

void InstallGasp(FontImage& image, const GaspEdit& edit) {
  int32_t i = FirstGaspSlot(image);
  image.KeptGasp = edit.KeepExisting && i < image.TableCount;
  if (image.KeptGasp) return;
  if (i == image.TableCount) {
    // numTables is 16 bits: a font that already declares 65535 tables cannot
    // gain one, and a wrapped count would lose every table.
    CheckIo(FailUnless(image.TableCount < kMaxTableCount, kCodeTooLarge));
    i = AddSlot(image);
  }
  // A found table's old body is no longer pointed at, so it is not written.
  FontTable& table = image.Tables[i];
  std::memcpy(table.Entry.tag, kGaspTag, 4);
  table.Entry.length = Swap32(edit.Length);
  table.Body = edit.Body;
}

void EditFont(FontImage& image, const GaspEdit& edit) {
  InstallGasp(image, edit);
  // Every directory entry's table is written in full: a small file whose
  // entries all point at one large body is refused here, before the sort.
  CheckIo(WithinGrowthBound(NewFontSize(image), image.Source->Size));
  SortDirectory(image);
  ComputeChecksums(image);
}

void SortDirectory(FontImage& image) {
  const int32_t n = image.TableCount;
  if (n < 2) return;

  // The exchange sort runs on words that pair each slot's tag key (high 32
  // bits) with the slot's index (low 32 bits); only the keys are compared.
  // With n up to 65535 it makes some 2.1e9 comparisons, so the inner loop
  // moves one word, not a whole slot, and takes no branch.
  uint64_t* order = image.SortOrder;
  for (int32_t k = 0; k < n; ++k) {
    order[k] = (uint64_t{TagKey(image.Tables[k].Entry.tag)} << 32) | static_cast<uint32_t>(k);
  }
  for (int32_t i = 0; i + 1 < n; ++i) {
    // Slot i is held in `current` for the pass; a strictly smaller tag at j
    // is exchanged with it. Equal tags are never exchanged.
    uint64_t current = order[i];
    for (int32_t j = i + 1; j < n; ++j) {
      const uint64_t candidate = order[j];
      const bool exchange = (current >> 32) > (candidate >> 32);
      order[j] = exchange ? current : candidate;
      current = exchange ? candidate : current;
    }
    order[i] = current;
  }

  // Move the slots to the order found: slot k takes the slot that was at
  // index order[k]. Each cycle of the permutation is followed once; bit 31
  // of a word marks its position as filled (indices stay below 2^16).
  constexpr uint64_t kPlaced = uint64_t{1} << 31;
  FontTable* slots = image.Tables;
  for (int32_t start = 0; start < n; ++start) {
    if ((order[start] & kPlaced) != 0) continue;
    const FontTable first = slots[start];
    int32_t k = start;
    for (;;) {
      const auto from = static_cast<int32_t>(order[k] & 0xFFFFFFFF);
      order[k] |= kPlaced;
      if (from == start) {
        slots[k] = first;
        break;
      }
      slots[k] = slots[from];
      k = from;
    }
  }
}

namespace {

// The checksum of a slot's body: from the source's block sums when the body
// lies in the source, from its bytes otherwise (the installed gasp body).
uint32_t BodyChecksum(const FontImage& image, const FontTable& table) {
  const uint32_t length = Swap32(table.Entry.length);
  const FontSource& source = *image.Source;
  const auto body = reinterpret_cast<uintptr_t>(table.Body);
  const auto bytes = reinterpret_cast<uintptr_t>(source.Bytes);
  if (source.Size > 0 && body >= bytes && SourceHolds(source, body - bytes, length)) {
    return SourceChecksum(source, body - bytes, length);
  }
  return TableChecksum(table.Body, length);
}

}  // namespace

void ComputeChecksums(FontImage& image) {
  for (int32_t i = 0; i < image.TableCount; ++i) {
    FontTable& table = image.Tables[i];
    table.Entry.checkSum = Swap32(BodyChecksum(image, table));
  }
}

}  // namespace gaspall
