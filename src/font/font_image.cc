// Reading a font file from its source bytes, and laying the new file out:
// one pipeline for a single font and a collection.
#include "font/font_image.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

#include "base/codes.h"
#include "base/memory.h"

namespace gaspall {

namespace {

constexpr uint8_t kZeros[4] = {0, 0, 0, 0};

// The size of a collection's header: its 12 bytes, the offsets and the
// DSIG fields.
uint64_t HeaderSize(const FontFile& file) {
  return sizeof(TTCHeader) + 4 * uint64_t{file.Header.numFonts.Get()} +
         (file.HasDsigFields ? sizeof(TTCDsigFields) : 0);
}

// For each of `count` keys, the index of the first key equal to it, found
// by sorting the (key, index) pairs: `first[i] == i` marks a first one.
// `pairs` is working room for `count` entries.
template <typename Key>
void FindFirstEqual(const Key* keys, uint64_t count, uint64_t* pairs, uint64_t* first) {
  for (uint64_t i = 0; i < count; ++i) pairs[i] = i;
  std::sort(pairs, pairs + count, [keys](uint64_t a, uint64_t b) {
    return keys[a] < keys[b] || (!(keys[b] < keys[a]) && a < b);
  });
  for (uint64_t k = 0; k < count; ++k) {
    const bool starts = k == 0 || keys[pairs[k - 1]] < keys[pairs[k]];
    first[pairs[k]] = starts ? pairs[k] : first[pairs[k - 1]];
  }
}

// A body as it identifies itself: where it lies and how long it is. Entries
// with the same offset and length in the source have the same key. An empty
// table past the end of the source has no Body, so its offset tells it apart.
struct BodyKey {
  const uint8_t* Body;
  uint32_t Length;
  uint32_t Offset;  // the source offset where Body is null, else 0
  bool operator<(const BodyKey& other) const {
    if (Body != other.Body) return std::less<const uint8_t*>()(Body, other.Body);
    return Length != other.Length ? Length < other.Length : Offset < other.Offset;
  }
};

}  // namespace

Failure ReserveSlots(FontImage& image, int32_t capacity) {
  if (capacity <= image.Capacity) return Succeeded();
  Owned<FontTable> grown;
  GASPALL_TRY(grown.Take(static_cast<uint64_t>(capacity)));
  if (image.TableCount > 0) {
    std::memcpy(grown.Get(), image.Tables.Get(),
                sizeof(FontTable) * static_cast<size_t>(image.TableCount));
  }
  image.Tables = std::move(grown);
  image.SortOrder.Reset();
  image.Capacity = 0;
  GASPALL_TRY(image.SortOrder.Take(static_cast<uint64_t>(capacity)));
  image.Capacity = capacity;
  return Succeeded();
}

Failure AddSlot(FontImage& image, int32_t& index) {
  if (image.TableCount == image.Capacity) {
    GASPALL_TRY(ReserveSlots(image, image.Capacity == 0 ? kFirstSlotCapacity : 2 * image.Capacity));
  }
  index = image.TableCount++;
  image.Tables[index] = FontTable{};
  return Succeeded();
}

// ---------------------------------------------------------------------------
// Reading

Failure ReadOffsetTable(FontImage& image, const FontSource& source, uint64_t base) {
  image.Base = base;
  GASPALL_TRY(FailUnless(SourceHolds(source, base, kOffsetTableSize), kCodeShortRead,
                         "The offset table runs past the end."));
  std::memcpy(&image.Header, source.Bytes + base, kOffsetTableSize);
  return Succeeded();
}

namespace {

// The directory that the offset table read into `image` declares must lie
// in the source: checked before any slot is taken for it, so a file that
// claims many tables but ends early costs nothing.
Failure DirectoryHeld(const FontImage& image, const FontSource& source) {
  const uint64_t count = image.Header.numTables.Get();
  return FailUnless(SourceHolds(source, image.Base + kOffsetTableSize, kDirectoryEntrySize * count),
                    kCodeShortRead, "The table directory runs past the end.");
}

}  // namespace

Failure ReadDirectory(FontImage& image, const FontSource& source) {
  image.TableCount = 0;
  const uint32_t count = image.Header.numTables.Get();
  const uint64_t first = image.Base + kOffsetTableSize;
  GASPALL_TRY(DirectoryHeld(image, source));
  // Room for every entry and a gasp table, taken at once.
  GASPALL_TRY(ReserveSlots(image, static_cast<int32_t>(count) + 1));
  for (uint32_t i = 0; i < count; ++i) {
    int32_t slot = 0;
    GASPALL_TRY(AddSlot(image, slot));
    std::memcpy(&image.Tables[slot].Entry, source.Bytes + first + kDirectoryEntrySize * i,
                kDirectoryEntrySize);
  }
  return Succeeded();
}

Failure ReadTableBodies(FontImage& image, const FontSource& source) {
  for (int32_t i = 0; i < image.TableCount; ++i) {
    FontTable& table = image.Tables[i];
    const uint64_t offset = table.Entry.offset.Get();
    const uint32_t length = table.Entry.length.Get();
    if (!SourceHolds(source, offset, length)) {
      // An empty table may lie anywhere: nothing of it is read.
      GASPALL_TRY(FailUnless(length == 0, kCodeShortRead, "A table's body runs past the end."));
      table.Body = nullptr;
      continue;
    }
    table.Body = source.Bytes + offset;
  }
  return Succeeded();
}

namespace {

Failure ReadCollection(FontFile& file, const FontSource& source) {
  GASPALL_TRY(FailUnless(SourceHolds(source, 0, sizeof(TTCHeader)), kCodeShortRead,
                         "The collection header runs past the end."));
  std::memcpy(&file.Header, source.Bytes, sizeof(TTCHeader));
  file.HasDsigFields = file.Header.majorVersion.Get() == 2;
  const uint64_t members = file.Header.numFonts.Get();
  // The offsets and DSIG fields must all be there before anything is taken,
  // so a small file that claims 2^32 - 1 fonts costs nothing.
  GASPALL_TRY(FailUnless(SourceHolds(source, sizeof(TTCHeader), 4 * members), kCodeShortRead,
                         "The collection's offsets run past the end."));
  const uint8_t* offsets = source.Bytes + sizeof(TTCHeader);
  if (file.HasDsigFields) {
    const uint64_t fields = sizeof(TTCHeader) + 4 * members;
    GASPALL_TRY(FailUnless(SourceHolds(source, fields, sizeof(TTCDsigFields)), kCodeShortRead,
                           "The collection's DSIG fields run past the end."));
    std::memcpy(&file.Dsig, source.Bytes + fields, sizeof(TTCDsigFields));
    file.HasDsigBlock = file.Dsig.ulDsigTag.Get() == kDsigKey;
    file.SignedAsRead = file.Dsig.ulDsigTag.Get() != 0 || file.Dsig.ulDsigLength.Get() != 0 ||
                        file.Dsig.ulDsigOffset.Get() != 0;
  }
  if (file.HasDsigBlock) {
    const uint64_t offset = file.Dsig.ulDsigOffset.Get();
    const uint32_t length = file.Dsig.ulDsigLength.Get();
    GASPALL_TRY(FailUnless(SourceHolds(source, offset, length) || length == 0, kCodeShortRead,
                           "The collection's signature runs past the end."));
    file.DsigBlock = SourceHolds(source, offset, length) ? source.Bytes + offset : nullptr;
  }

  // Members whose directories lie at the same offset share one image.
  Owned<uint32_t> directory;
  Owned<uint64_t> pairs, first;
  GASPALL_TRY(directory.Take(members));
  GASPALL_TRY(pairs.Take(members));
  GASPALL_TRY(first.Take(members));
  for (uint64_t i = 0; i < members; ++i) directory[i] = ReadBigEndian32(offsets + 4 * i);
  FindFirstEqual(directory.Get(), members, pairs.Get(), first.Get());
  uint32_t distinct = 0;
  for (uint64_t i = 0; i < members; ++i) distinct += first[i] == i ? 1 : 0;

  GASPALL_TRY(file.CollectionMembers.Take(members));
  GASPALL_TRY(file.CollectionFonts.Take(distinct));
  file.FontCount = distinct;
  file.MemberCount = static_cast<uint32_t>(members);
  uint32_t next = 0;
  // Directories may overlap, so a small file can name many large ones: each
  // must lie in the file, and together they must leave the new file within
  // the growth bound, before any slot is taken for them.
  uint64_t front_size = HeaderSize(file);
  for (uint64_t i = 0; i < members; ++i) {
    if (first[i] != i) {
      file.CollectionMembers[i] = file.CollectionMembers[first[i]];
      continue;
    }
    file.CollectionMembers[i] = next;
    FontImage& font = file.CollectionFonts[next++];
    GASPALL_TRY(ReadOffsetTable(font, source, directory[i]));
    GASPALL_TRY(DirectoryHeld(font, source));
    front_size += BodiesStart(static_cast<int32_t>(font.Header.numTables.Get()));
  }
  GASPALL_TRY(WithinGrowthBound(front_size, source.Size));
  for (uint32_t k = 0; k < distinct; ++k) {
    GASPALL_TRY(ReadDirectory(file.CollectionFonts[k], source));
    GASPALL_TRY(ReadTableBodies(file.CollectionFonts[k], source));
  }
  return Succeeded();
}

}  // namespace

void StartSingleFont(FontFile& file, const FontSource& source) {
  file.Source = &source;
  file.IsCollection = false;
  file.FontCount = 1;
  file.MemberCount = 1;
}

Failure ReadFontFile(FontFile& file, const FontSource& source) {
  file.Source = &source;
  uint8_t first[4] = {};
  if (SourceHolds(source, 0, sizeof first)) std::memcpy(first, source.Bytes, sizeof first);
  file.IsCollection = IsCollectionTag(first);
  if (file.IsCollection) return ReadCollection(file, source);
  // A single font: one member, whose directory is at 0.
  StartSingleFont(file, source);
  FontImage& font = file.SingleFont;
  GASPALL_TRY(ReadOffsetTable(font, source, 0));
  GASPALL_TRY(ReadDirectory(font, source));
  return ReadTableBodies(font, source);
}

// ---------------------------------------------------------------------------
// Laying out

uint64_t NewFontSize(const FontImage& image) {
  uint64_t size = BodiesStart(image.TableCount);
  for (int32_t i = 0; i < image.TableCount; ++i) {
    size += PaddedLength(image.Tables[i].Entry.length.Get());
  }
  return size;
}

void SetSearchFields(FontImage& image) {
  const SearchFields fields = ComputeSearchFields(image.TableCount);
  image.Header.numTables.Set(static_cast<uint16_t>(image.TableCount));
  image.Header.searchRange.Set(fields.searchRange);
  image.Header.entrySelector.Set(fields.entrySelector);
  image.Header.rangeShift.Set(fields.rangeShift);
}

void EncodeDirectory(const FontImage& image, uint8_t* out) {
  std::memcpy(out, &image.Header, kOffsetTableSize);
  out += kOffsetTableSize;
  for (int32_t i = 0; i < image.TableCount; ++i) {
    std::memcpy(out, &image.Tables[i].Entry, kDirectoryEntrySize);
    out += kDirectoryEntrySize;
  }
}

Padding PaddingOf(uint32_t length) { return Padding{kZeros, PaddedLength(length) - length}; }

namespace {

// Sets a single font's checkSumAdjustment, in a copy of its head table, so
// that the whole file sums to kWholeFontSum; `sum` is the sum of the file's
// words with that field taken as zero.
Failure SetAdjustment(FontImage& image, int32_t head, uint32_t& sum) {
  FontTable& table = image.Tables[head];
  const uint32_t length = table.Entry.length.Get();
  // Taken before the copy it replaces goes: the body may be that copy.
  Owned<uint8_t> copy;
  GASPALL_TRY(copy.Take(length));
  std::memcpy(copy.Get(), table.Body, length);
  const uint32_t adjustment = kWholeFontSum - sum;
  reinterpret_cast<BigEndian32*>(copy.Get() + kAdjustmentOffset)->Set(adjustment);
  table.Body = copy.Get();
  image.HeadCopy = std::move(copy);
  sum += adjustment;
  return Succeeded();
}

Failure LayOutSingleFont(FontFile& file) {
  FontImage& image = file.SingleFont;
  uint64_t position = BodiesStart(image.TableCount);
  for (int32_t i = 0; i < image.TableCount; ++i) {
    FontTable& table = image.Tables[i];
    GASPALL_TRY(FailUnless(position <= UINT32_MAX, kCodeTooLarge));
    table.Entry.offset.Set(static_cast<uint32_t>(position));
    position += PaddedLength(table.Entry.length.Get());
  }
  SetSearchFields(image);
  file.FrontSize = BodiesStart(image.TableCount);
  GASPALL_TRY(file.Front.Take(file.FrontSize));
  EncodeDirectory(image, file.Front.Get());
  // Every body starts on a word and is padded with zeros, so its words sum
  // to its checksum (with OpenTypeChecksums, the head table's without its
  // checkSumAdjustment, which is set here to make up the whole font's sum).
  uint32_t sum = TableChecksum(file.Front.Get(), static_cast<uint32_t>(file.FrontSize));
  for (int32_t i = 0; i < image.TableCount; ++i) sum += image.Tables[i].Entry.checkSum.Get();
  const int32_t head = image.OpenTypeChecksums ? HeadSlot(image) : image.TableCount;
  if (head < image.TableCount) GASPALL_TRY(SetAdjustment(image, head, sum));
  file.WholeSum = sum;
  file.Size = position;
  return Succeeded();
}

Failure LayOutCollection(FontFile& file) {
  // Where each distinct directory goes: after the header, in member order.
  const uint64_t header_size = HeaderSize(file);
  uint64_t front_size = header_size;
  uint64_t slots = 0;
  for (uint32_t k = 0; k < file.FontCount; ++k) {
    FontImage& font = file.Font(k);
    SetSearchFields(font);
    front_size += BodiesStart(font.TableCount);
    slots += static_cast<uint64_t>(font.TableCount);
  }

  // Every slot of every distinct member in writing order, and for each the
  // first slot with the same bytes: only that one gets a place of its own.
  Owned<BodyKey> keys;
  Owned<uint64_t> pairs, first;
  GASPALL_TRY(keys.Take(slots));
  GASPALL_TRY(pairs.Take(slots));
  GASPALL_TRY(first.Take(slots));
  uint64_t n = 0;
  for (uint32_t k = 0; k < file.FontCount; ++k) {
    const FontImage& font = file.Font(k);
    for (int32_t i = 0; i < font.TableCount; ++i) {
      const FontTable& table = font.Tables[i];
      keys[n++] = BodyKey{table.Body, table.Entry.length.Get(),
                          table.Body == nullptr ? table.Entry.offset.Get() : 0};
    }
  }
  FindFirstEqual(keys.Get(), slots, pairs.Get(), first.Get());

  file.BodyCount = 0;
  GASPALL_TRY(file.Bodies.Take(slots));
  // `pairs` is reused for each slot's position in the new file.
  uint64_t* placed = pairs.Get();
  uint64_t position = front_size;
  // Whether some body or block would start where a 32-bit offset cannot
  // point; a failure only after the growth bound, which is the better reason.
  bool beyond = front_size > UINT32_MAX;
  n = 0;
  for (uint32_t k = 0; k < file.FontCount; ++k) {
    FontImage& font = file.Font(k);
    for (int32_t i = 0; i < font.TableCount; ++i, ++n) {
      if (first[n] == n) {
        beyond = beyond || position > UINT32_MAX;
        file.Bodies[file.BodyCount++] = PlacedBody{keys[n].Body, keys[n].Length, position};
        placed[n] = position;
        position += PaddedLength(keys[n].Length);
      } else {
        placed[n] = placed[first[n]];
      }
      font.Tables[i].Entry.offset.Set(static_cast<uint32_t>(placed[n]));
    }
  }

  if (file.HasDsigBlock) {
    beyond = beyond || position > UINT32_MAX;
    file.Dsig.ulDsigOffset.Set(static_cast<uint32_t>(position));
    position += PaddedLength(file.Dsig.ulDsigLength.Get());
  }
  GASPALL_TRY(WithinGrowthBound(position, file.Source->Size));
  GASPALL_TRY(FailUnless(!beyond, kCodeTooLarge));

  // The front: header as read, offsets recomputed, DSIG fields, directories.
  file.FrontSize = front_size;
  GASPALL_TRY(file.Front.Take(front_size));
  uint8_t* out = file.Front.Get();
  std::memcpy(out, &file.Header, sizeof(TTCHeader));
  Owned<uint32_t> directory;
  GASPALL_TRY(directory.Take(file.FontCount));
  uint64_t at = header_size;
  for (uint32_t k = 0; k < file.FontCount; ++k) {
    directory[k] = static_cast<uint32_t>(at);
    EncodeDirectory(file.Font(k), out + at);
    at += BodiesStart(file.Font(k).TableCount);
  }
  const uint64_t members = file.Header.numFonts.Get();
  auto* offsets = reinterpret_cast<BigEndian32*>(out + sizeof(TTCHeader));
  for (uint64_t i = 0; i < members; ++i) offsets[i].Set(directory[file.FontOfMember(i)]);
  if (file.HasDsigFields) {
    std::memcpy(out + sizeof(TTCHeader) + 4 * members, &file.Dsig, sizeof(TTCDsigFields));
  }
  file.Size = position;
  return Succeeded();
}

}  // namespace

Failure LayOutFontFile(FontFile& file) {
  return file.IsCollection ? LayOutCollection(file) : LayOutSingleFont(file);
}

}  // namespace gaspall
