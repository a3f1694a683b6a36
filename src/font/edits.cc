// The edits between reading and laying out: judge the font as read, install
// the gasp table, sort the directory by tag, recompute every checksum.
#include <cstring>

#include "base/codes.h"
#include "font/font_image.h"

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

namespace {

// True when `body` is a well-formed version 1 gasp table of more than one
// range: one a designer tuned by hand.
bool HandTuned(const uint8_t* body, uint32_t length) {
  const GaspBody gasp(body, length);
  return !gasp.Damaged() && gasp.Version() == 1 && gasp.RangeCount() > 1;
}

}  // namespace

namespace {

// The target of `edit` for `image` whose first gasp table is `gasp` (or
// none), and which has a DSIG table or not.
GaspTarget Target(const FontImage& image, const GaspEdit& edit, const FontTable* gasp) {
  const GaspTarget keep{true, nullptr, 0};
  if (edit.KeepExisting && gasp != nullptr) return keep;
  if (!edit.Auto) return GaspTarget{false, edit.Body, edit.Length};
  switch (image.Class) {
    case Hinting::kCff:
      return keep;
    case Hinting::kInstructed:
      if (gasp != nullptr && HandTuned(gasp->Body, gasp->Entry.length.Get())) return keep;
      return GaspTarget{false, kInstructedGaspBody, kAutoGaspLength};
    case Hinting::kUninstructed:
    case Hinting::kNotJudged:
      break;
  }
  return GaspTarget{false, edit.UnhintedBody, kAutoGaspLength};
}

// The first slot tagged gasp as the slots stand, or nullptr.
const FontTable* FirstGasp(const FontImage& image) {
  const int32_t slot = FirstSlotTagged(image, kGaspTag);
  return slot < image.TableCount ? &image.Tables[slot] : nullptr;
}

}  // namespace

GaspTarget TargetOf(const FontImage& image, const GaspEdit& edit) {
  FontTable first{};
  if (image.HasGasp) {
    first.Entry.length.Set(image.FirstGaspLength);
    first.Body = image.FirstGaspBody;
  }
  return Target(image, edit, image.HasGasp ? &first : nullptr);
}

bool LeftAlone(const FontImage& image, const GaspEdit& edit) {
  const bool keeps_all = (edit.KeepExisting && image.HasGasp) ||
                         (edit.Auto && image.Class == Hinting::kCff);
  return keeps_all && !(edit.DropDsig && image.HasDsig);
}

bool DropsDsig(const FontFile& file, const GaspEdit& edit) {
  if (!edit.DropDsig) return false;
  if (file.SignedAsRead) return true;
  for (uint32_t k = 0; k < file.FontCount; ++k) {
    if (file.Font(k).HasDsig) return true;
  }
  return false;
}

Judgement JudgeFont(FontImage& image, const GaspEdit& edit, const FontSource& source) {
  NoteHeadTable(image);
  Judgement judgement;
  const int32_t gasp = FirstSlotTagged(image, kGaspTag);
  image.HasGasp = gasp < image.TableCount;
  image.HasDsig = FirstSlotTagged(image, kDsigTag) < image.TableCount;
  image.FirstGaspBody = nullptr;
  image.FirstGaspLength = 0;
  if (image.HasGasp) {
    const FontTable& table = image.Tables[gasp];
    image.FirstGaspBody = table.Body;
    image.FirstGaspLength = table.Entry.length.Get();
  }
  const GaspTarget target = TargetOf(image, edit);
  judgement.GaspRight = target.Keep ||
                        (image.HasGasp && image.FirstGaspLength == target.Length &&
                         std::memcmp(image.FirstGaspBody, target.Body, target.Length) == 0);
  const int32_t head = HeadSlot(image);
  judgement.HeadChecksumRight =
      head == image.TableCount ||
      image.Tables[head].Entry.checkSum.Get() ==
          BodyChecksum(source, image.Tables[head]) - Adjustment(image.Tables[head].Body);
  image.AsRead = judgement;
  return judgement;
}

Failure ClassifyFontFile(FontFile& file, const GaspEdit& edit) {
  if (!edit.Auto) return Succeeded();
  for (uint32_t k = 0; k < file.FontCount; ++k) {
    FontImage& font = file.Font(k);
    GASPALL_TRY(ClassifyHinting(font, font.Class));
  }
  return Succeeded();
}

bool JudgeFontFile(FontFile& file, const GaspEdit& edit) {
  // Checksums are judged wherever the edit writes OpenType's and does not
  // leave the font as it is; with KeepExisting, never, as before.
  const bool checksums = edit.OpenTypeChecksums && !edit.KeepExisting;
  bool right = true;
  bool judged_sum = false;
  for (uint32_t k = 0; k < file.FontCount; ++k) {
    FontImage& font = file.Font(k);
    const Judgement judgement = JudgeFont(font, edit, *file.Source);
    const bool sums = checksums && !LeftAlone(font, edit);
    judged_sum = judged_sum || sums;
    right = right && judgement.GaspRight && (!sums || judgement.HeadChecksumRight);
  }
  // Whether there is a DSIG to drop is known once every font is judged.
  right = right && !DropsDsig(file, edit);
  // A single font's whole sum can be set only through its head table: one
  // that has none the edits cannot make right, and does not judge.
  if (!file.IsCollection && judged_sum && HeadSlot(file.SingleFont) < file.SingleFont.TableCount) {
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
  const GaspTarget target = Target(image, edit, FirstGasp(image));
  if (target.Keep) return Succeeded();
  int32_t i = FirstSlotTagged(image, kGaspTag);
  if (i == image.TableCount) {
    // numTables is 16 bits: a font that already declares 65535 tables cannot
    // gain one, and a wrapped count would lose every table.
    GASPALL_TRY(FailUnless(image.TableCount < kMaxTableCount, kCodeTooLarge));
    GASPALL_TRY(AddSlot(image, i));
  }
  // A found table's old body is no longer pointed at, so it is not written.
  FontTable& table = image.Tables[i];
  std::memcpy(table.Entry.tag, kGaspTag, 4);
  table.Entry.length.Set(target.Length);
  table.Body = target.Body;
  return Succeeded();
}

void RemoveDsig(FontImage& image) {
  int32_t kept = 0;
  for (int32_t i = 0; i < image.TableCount; ++i) {
    if (std::memcmp(image.Tables[i].Entry.tag, kDsigTag, 4) != 0) image.Tables[kept++] = image.Tables[i];
  }
  image.TableCount = kept;
}

namespace {

// A word of the sort: `tag` in its first four bytes of memory, `slot` in the
// other four.
uint64_t SortWord(const uint8_t (&tag)[4], int32_t slot) {
  const auto index = static_cast<uint32_t>(slot);
  uint64_t word = 0;
  std::memcpy(&word, tag, 4);
  std::memcpy(reinterpret_cast<uint8_t*>(&word) + 4, &index, 4);
  return word;
}

// The slot's index that a word of the sort holds.
uint64_t SlotOfWord(uint64_t word) {
  uint32_t index = 0;
  std::memcpy(&index, reinterpret_cast<const uint8_t*>(&word) + 4, 4);
  return index;
}

}  // namespace

void SortDirectory(FontImage& image) {
  const int32_t n = image.TableCount;
  if (n < 2) return;

  // The exchange sort runs on words that pair each slot's tag (its four
  // bytes in file order, first in the word's memory) with the slot's index;
  // only the tags are compared, in CompareTags's order. With n up to 65535
  // it makes some 2.1e9 comparisons, so the inner loop moves one word, not a
  // whole slot.
  uint64_t* order = image.SortOrder.Get();
  for (int32_t k = 0; k < n; ++k) order[k] = SortWord(image.Tables[k].Entry.tag, k);
  for (int32_t i = 0; i + 1 < n; ++i) {
    // Slot i is held in `current` for the pass; a strictly smaller tag at j
    // is exchanged with it. Equal tags are never exchanged.
    uint64_t current = order[i];
    for (int32_t j = i + 1; j < n; ++j) {
      const uint64_t candidate = order[j];
      uint8_t current_tag[4], candidate_tag[4];
      std::memcpy(current_tag, &current, 4);
      std::memcpy(candidate_tag, &candidate, 4);
      const bool exchange = CompareTags(current_tag, candidate_tag) > 0;
      order[j] = exchange ? current : candidate;
      current = exchange ? candidate : current;
    }
    order[i] = current;
  }
  for (int32_t k = 0; k < n; ++k) order[k] = SlotOfWord(order[k]);

  // Move the slots to the order found: slot k takes the slot that was at
  // index order[k]. Each cycle of the permutation is followed once; bit 31
  // of a word marks its position as filled (indices stay below 2^16).
  constexpr uint64_t kPlaced = uint64_t{1} << 31;
  FontTable* slots = image.Tables.Get();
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
  // A version 2 collection header keeps its version with no signature.
  if (edit.DropDsig && file.HasDsigFields) {
    file.Dsig = TTCDsigFields{};
    file.HasDsigBlock = false;
    file.DsigBlock = nullptr;
  }
  for (uint32_t k = 0; k < file.FontCount; ++k) {
    FontImage& font = file.Font(k);
    NoteHeadTable(font);
    font.OpenTypeChecksums = edit.OpenTypeChecksums;
    if (edit.DropDsig) RemoveDsig(font);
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
