// The edits between reading and writing: install the gasp table, sort the
// directory by tag, recompute every checksum.
#include <cstring>

#include "font/font_image.h"
#include "io/failure.h"

namespace gaspall {

int32_t FirstSlotTagged(const FontImage& image, const uint8_t (&tag)[4]) {
  int32_t i = 0;
  while (i < image.TableCount && std::memcmp(image.Tables[i].Entry.tag, tag, 4) != 0) ++i;
  return i;
}

int32_t FirstGaspSlot(const FontImage& image) { return FirstSlotTagged(image, kGaspTag); }

namespace {

// Notes the head table of the image as read: the first slot tagged head,
// if its body holds checkSumAdjustment. Its body identifies it after the
// directory is sorted.
void NoteHeadTable(FontImage& image) {
  const int32_t slot = FirstSlotTagged(image, kHeadTag);
  image.HeadBody = nullptr;
  if (slot < image.TableCount &&
      Swap32(image.Tables[slot].Entry.length) >= kAdjustmentOffset + 4) {
    image.HeadBody = image.Tables[slot].Body;
  }
}

// The checkSumAdjustment that the head table's body holds.
uint32_t Adjustment(const uint8_t* head) {
  const uint8_t* at = head + kAdjustmentOffset;
  return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
}

// Sets what the edits of `image` need before they change it.
void PrepareEdits(FontImage& image, const GaspEdit& edit) {
  NoteHeadTable(image);
  image.OpenTypeChecksums = edit.OpenTypeChecksums;
}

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

int32_t HeadSlot(const FontImage& image) {
  int32_t i = 0;
  if (image.HeadBody == nullptr) return image.TableCount;
  for (; i < image.TableCount; ++i) {
    const FontTable& table = image.Tables[i];
    if (std::memcmp(table.Entry.tag, kHeadTag, 4) == 0 &&
        (table.Body == image.HeadBody || (table.Body == image.HeadCopy && table.Body != nullptr))) {
      break;
    }
  }
  return i;
}

Judgement JudgeFont(FontImage& image, const GaspEdit& edit) {
  NoteHeadTable(image);
  Judgement judgement;
  const int32_t gasp = FirstGaspSlot(image);
  image.HasGasp = gasp < image.TableCount;
  image.FirstGaspBody = nullptr;
  image.FirstGaspLength = 0;
  if (image.HasGasp) {
    const FontTable& table = image.Tables[gasp];
    image.FirstGaspBody = table.Body;
    image.FirstGaspLength = Swap32(table.Entry.length);
    judgement.GaspRight = edit.KeepExisting ||
                          (image.FirstGaspLength == edit.Length &&
                           std::memcmp(table.Body, edit.Body, edit.Length) == 0);
  }
  const int32_t head = HeadSlot(image);
  judgement.HeadChecksumRight =
      head == image.TableCount ||
      Swap32(image.Tables[head].Entry.checkSum) ==
          BodyChecksum(image, image.Tables[head]) - Adjustment(image.HeadBody);
  image.AsRead = judgement;
  return judgement;
}

bool HeadChecksumRightAsEdited(const FontImage& image) {
  const int32_t head = HeadSlot(image);
  return head == image.TableCount || image.OpenTypeChecksums ||
         Adjustment(image.Tables[head].Body) == 0;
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
  PrepareEdits(image, edit);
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

void ComputeChecksums(FontImage& image) {
  for (int32_t i = 0; i < image.TableCount; ++i) {
    FontTable& table = image.Tables[i];
    table.Entry.checkSum = Swap32(BodyChecksum(image, table));
  }
  // The OpenType head checksum: its checkSumAdjustment counts as zero.
  const int32_t head = image.OpenTypeChecksums ? HeadSlot(image) : image.TableCount;
  if (head < image.TableCount) {
    FontTable& table = image.Tables[head];
    table.Entry.checkSum = Swap32(Swap32(table.Entry.checkSum) - Adjustment(table.Body));
  }
}

void EditMember(FontImage& image, const GaspEdit& edit) {
  PrepareEdits(image, edit);
  InstallGasp(image, edit);
  SortDirectory(image);
  ComputeChecksums(image);
}

}  // namespace gaspall
