// The edits between reading and laying out: judge the font as read, install
// the gasp table, sort the directory by tag, recompute every checksum.
#include <cstring>

#include "base/codes.h"
#include "font/font_file.h"

namespace gaspall {

int32_t FirstSlotTagged(const FontImage& image, const uint8_t (&tag)[4]) {
  int32_t i = 0;
  while (i < image.TableCount && std::memcmp(image.Tables[i].Entry.tag, tag, 4) != 0) ++i;
  return i;
}

namespace {

// Marks the head table of the image as read: the first slot tagged head, if
// its body holds checkSumAdjustment. The mark moves with the slot.
void NoteHeadTable(FontImage& image) {
  for (int32_t i = 0; i < image.TableCount; ++i) image.Tables[i].IsHead = false;
  const int32_t slot = FirstSlotTagged(image, kHeadTag);
  if (slot < image.TableCount &&
      image.Tables[slot].Entry.length.Get() >= kAdjustmentOffset + 4) {
    image.Tables[slot].IsHead = true;
  }
}

// The checkSumAdjustment that the head table's body holds.
uint32_t Adjustment(const uint8_t* head) { return ReadBigEndian32(head + kAdjustmentOffset); }

// The checksum of a slot's body: from the source's block sums when the body
// lies in the source, from its bytes otherwise (the installed gasp body).
uint32_t BodyChecksum(const FontSource& source, const FontTable& table) {
  const uint32_t length = table.Entry.length.Get();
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
  while (i < image.TableCount && !image.Tables[i].IsHead) ++i;
  return i;
}

Judgement JudgeFont(FontImage& image, const GaspEdit& edit, const FontSource& source) {
  NoteHeadTable(image);
  Judgement judgement;
  const int32_t gasp = FirstSlotTagged(image, kGaspTag);
  image.HasGasp = gasp < image.TableCount;
  image.FirstGaspBody = nullptr;
  image.FirstGaspLength = 0;
  if (image.HasGasp) {
    const FontTable& table = image.Tables[gasp];
    image.FirstGaspBody = table.Body;
    image.FirstGaspLength = table.Entry.length.Get();
    judgement.GaspRight = edit.KeepExisting ||
                          (image.FirstGaspLength == edit.Length &&
                           std::memcmp(table.Body, edit.Body, edit.Length) == 0);
  }
  const int32_t head = HeadSlot(image);
  judgement.HeadChecksumRight =
      head == image.TableCount ||
      image.Tables[head].Entry.checkSum.Get() ==
          BodyChecksum(source, image.Tables[head]) - Adjustment(image.Tables[head].Body);
  image.AsRead = judgement;
  return judgement;
}

bool JudgeFontFile(FontFile& file, const GaspEdit& edit) {
  const bool checksums = edit.OpenTypeChecksums && !edit.KeepExisting;
  bool right = true;
  for (uint32_t k = 0; k < file.FontCount; ++k) {
    const Judgement judgement = JudgeFont(file.Fonts[k], edit, *file.Source);
    right = right && judgement.GaspRight && (!checksums || judgement.HeadChecksumRight);
  }
  // A single font's whole sum can be set only through its head table: one
  // that has none the edits cannot make right, and does not judge.
  if (!file.IsCollection && checksums && HeadSlot(file.Fonts[0]) < file.Fonts[0].TableCount) {
    right = right && WholeFontSumRight(*file.Source);
  }
  return right;
}

bool HeadChecksumRightAsEdited(const FontImage& image) {
  const int32_t head = HeadSlot(image);
  return head == image.TableCount || image.OpenTypeChecksums ||
         Adjustment(image.Tables[head].Body) == 0;
}

Failure InstallGasp(FontImage& image, const GaspEdit& edit) {
  int32_t i = FirstSlotTagged(image, kGaspTag);
  image.KeptGasp = edit.KeepExisting && i < image.TableCount;
  if (image.KeptGasp) return Succeeded();
  if (i == image.TableCount) {
    // numTables is 16 bits: a font that already declares 65535 tables cannot
    // gain one, and a wrapped count would lose every table.
    GASPALL_TRY(FailUnless(image.TableCount < kMaxTableCount, kCodeTooLarge));
    GASPALL_TRY(AddSlot(image, i));
  }
  // A found table's old body is no longer pointed at, so it is not written.
  FontTable& table = image.Tables[i];
  std::memcpy(table.Entry.tag, kGaspTag, 4);
  table.Entry.length.Set(edit.Length);
  table.Body = edit.Body;
  return Succeeded();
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

void ComputeChecksums(FontImage& image, const FontSource& source) {
  for (int32_t i = 0; i < image.TableCount; ++i) {
    FontTable& table = image.Tables[i];
    table.Entry.checkSum.Set(BodyChecksum(source, table));
  }
  // The OpenType head checksum: its checkSumAdjustment counts as zero.
  const int32_t head = image.OpenTypeChecksums ? HeadSlot(image) : image.TableCount;
  if (head < image.TableCount) {
    FontTable& table = image.Tables[head];
    table.Entry.checkSum.Set(table.Entry.checkSum.Get() - Adjustment(table.Body));
  }
}

Failure EditFontFile(FontFile& file, const GaspEdit& edit) {
  for (uint32_t k = 0; k < file.FontCount; ++k) {
    FontImage& font = file.Fonts[k];
    NoteHeadTable(font);
    font.OpenTypeChecksums = edit.OpenTypeChecksums;
    GASPALL_TRY(InstallGasp(font, edit));
    // Every directory entry's table is written in full in a single font: a
    // small file whose entries all point at one large body is refused here,
    // before the sort. A collection writes each distinct body once, and is
    // bounded in its layout.
    if (!file.IsCollection) GASPALL_TRY(WithinGrowthBound(NewFontSize(font), file.Source->Size));
    SortDirectory(font);
    ComputeChecksums(font, *file.Source);
  }
  return Succeeded();
}

}  // namespace gaspall
