// Reading, editing and writing a font collection; each member goes through
// the single-font reader, edits and directory encoder.
#include "font/font_collection.h"

#include <algorithm>
#include <functional>
#include <cstring>
#include <new>

#include "io/failure.h"

namespace gaspall {

namespace {

constexpr uint32_t kDsigKey = 0x44534947;  // 'DSIG'

template <typename T>
T* AllocateArray(uint64_t count) {
  return reinterpret_cast<T*>(AllocateBlock(sizeof(T) * count));
}

// Working room of `count` items in the collection's scratch block `which`,
// replacing what that block held. The collection owns it, so it is released
// with the collection also when a failure unwinds (in tests; the tool ends
// where it stands), and no function here needs a cleanup of its own.
template <typename T>
T* Scratch(FontCollection& collection, ScratchRoom which, uint64_t count) {
  ReleaseBlock(collection.Scratch[which]);
  collection.Scratch[which] = nullptr;
  collection.Scratch[which] = AllocateBlock(sizeof(T) * count);
  return reinterpret_cast<T*>(collection.Scratch[which]);
}

// Releases every scratch block.
void ReleaseScratch(FontCollection& collection) {
  for (uint8_t*& block : collection.Scratch) {
    ReleaseBlock(block);
    block = nullptr;
  }
}

// The size of the header: its 12 bytes, the offsets and the DSIG fields.
uint64_t HeaderSize(const FontCollection& collection) {
  return sizeof(TTCHeader) + 4 * uint64_t{Swap32(collection.Header.numFonts)} +
         (collection.HasDsigFields ? sizeof(TTCDsigFields) : 0);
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

FontCollection::~FontCollection() {
  for (uint32_t k = 0; k < FontCount; ++k) Fonts[k].~FontImage();
  ReleaseBlock(reinterpret_cast<uint8_t*>(Fonts));
  ReleaseBlock(reinterpret_cast<uint8_t*>(MemberFont));
  ReleaseBlock(Front);
  ReleaseBlock(reinterpret_cast<uint8_t*>(Bodies));
  ReleaseScratch(*this);
}

void ReadCollection(FontCollection& collection, const FontSource& source) {
  CheckIo(FailUnless(SourceHolds(source, 0, sizeof(TTCHeader)), kCodeShortRead));
  std::memcpy(&collection.Header, source.Bytes, sizeof(TTCHeader));
  collection.SourceSize = source.Size;
  collection.HasDsigFields = Swap16(collection.Header.majorVersion) == 2;
  const uint64_t members = Swap32(collection.Header.numFonts);
  // The offsets (and DSIG fields) must all be there before anything is
  // taken, so a small file that claims 2^32 - 1 fonts costs nothing.
  CheckIo(FailUnless(
      SourceHolds(source, sizeof(TTCHeader), HeaderSize(collection) - sizeof(TTCHeader)),
      kCodeShortRead));
  const uint8_t* offsets = source.Bytes + sizeof(TTCHeader);
  if (collection.HasDsigFields) {
    std::memcpy(&collection.Dsig, offsets + 4 * members, sizeof(TTCDsigFields));
    collection.HasDsigBlock = Swap32(collection.Dsig.ulDsigTag) == kDsigKey;
  }
  if (collection.HasDsigBlock) {
    const uint64_t offset = Swap32(collection.Dsig.ulDsigOffset);
    const uint32_t length = Swap32(collection.Dsig.ulDsigLength);
    CheckIo(FailUnless(SourceHolds(source, offset, length) || length == 0, kCodeShortRead));
    collection.DsigBlock = SourceHolds(source, offset, length) ? source.Bytes + offset : nullptr;
  }

  // Members whose directories lie at the same offset share one image.
  auto* directory = Scratch<uint32_t>(collection, kScratchKeys, members);
  auto* pairs = Scratch<uint64_t>(collection, kScratchPairs, members);
  auto* first = Scratch<uint64_t>(collection, kScratchFirst, members);
  for (uint64_t i = 0; i < members; ++i) {
    uint32_t value;
    std::memcpy(&value, offsets + 4 * i, 4);
    directory[i] = Swap32(value);
  }
  FindFirstEqual(directory, members, pairs, first);
  uint32_t distinct = 0;
  for (uint64_t i = 0; i < members; ++i) distinct += first[i] == i ? 1 : 0;

  collection.MemberFont = AllocateArray<uint32_t>(members);
  collection.Fonts = AllocateArray<FontImage>(distinct);
  for (uint32_t k = 0; k < distinct; ++k) new (&collection.Fonts[k]) FontImage();
  collection.FontCount = distinct;
  uint32_t next = 0;
  // Directories may overlap, so a small file can name many large ones: each
  // must lie in the file, and together they must leave the new file within
  // the growth bound, before any slot is taken for them.
  uint64_t front_size = HeaderSize(collection);
  for (uint64_t i = 0; i < members; ++i) {
    if (first[i] != i) {
      collection.MemberFont[i] = collection.MemberFont[first[i]];
      continue;
    }
    collection.MemberFont[i] = next;
    FontImage& font = collection.Fonts[next++];
    ReadOffsetTable(font, source, directory[i]);
    const uint32_t count = Swap16(font.Header.numTables);
    CheckIo(FailUnless(
        SourceHolds(source, font.Base + kOffsetTableSize, kDirectoryEntrySize * count),
        kCodeShortRead));
    front_size += BodiesStart(static_cast<int32_t>(count));
  }
  ReleaseScratch(collection);
  CheckIo(WithinGrowthBound(front_size, source.Size));
  for (uint32_t k = 0; k < distinct; ++k) {
    ReadDirectory(collection.Fonts[k], source);
    ReadTableBodies(collection.Fonts[k], source);
  }
}

void EditCollection(FontCollection& collection, const GaspEdit& edit) {
  for (uint32_t k = 0; k < collection.FontCount; ++k) EditMember(collection.Fonts[k], edit);
}

uint64_t LayOutCollection(FontCollection& collection) {
  // Where each distinct directory goes: after the header, in member order.
  const uint64_t header_size = HeaderSize(collection);
  uint64_t front_size = header_size;
  uint64_t slots = 0;
  for (uint32_t k = 0; k < collection.FontCount; ++k) {
    SetSearchFields(collection.Fonts[k]);
    front_size += BodiesStart(collection.Fonts[k].TableCount);
    slots += static_cast<uint64_t>(collection.Fonts[k].TableCount);
  }

  // Every slot of every distinct member in writing order, and for each the
  // first slot with the same bytes: only that one gets a place of its own.
  auto* keys = Scratch<BodyKey>(collection, kScratchKeys, slots);
  auto* pairs = Scratch<uint64_t>(collection, kScratchPairs, slots);
  auto* first = Scratch<uint64_t>(collection, kScratchFirst, slots);
  uint64_t n = 0;
  for (uint32_t k = 0; k < collection.FontCount; ++k) {
    const FontImage& font = collection.Fonts[k];
    for (int32_t i = 0; i < font.TableCount; ++i) {
      const FontTable& table = font.Tables[i];
      keys[n++] = BodyKey{table.Body, Swap32(table.Entry.length),
                          table.Body == nullptr ? Swap32(table.Entry.offset) : 0};
    }
  }
  FindFirstEqual(keys, slots, pairs, first);

  ReleaseBlock(reinterpret_cast<uint8_t*>(collection.Bodies));
  collection.Bodies = nullptr;
  collection.Bodies = AllocateArray<PlacedBody>(slots);
  collection.BodyCount = 0;
  // `pairs` is reused for each slot's position in the new file.
  uint64_t* placed = pairs;
  uint64_t position = front_size;
  // Whether some body or block would start where a 32-bit offset cannot
  // point; raised only after the growth bound, which is the better reason.
  bool beyond = front_size > UINT32_MAX;
  n = 0;
  for (uint32_t k = 0; k < collection.FontCount; ++k) {
    FontImage& font = collection.Fonts[k];
    for (int32_t i = 0; i < font.TableCount; ++i, ++n) {
      if (first[n] == n) {
        beyond = beyond || position > UINT32_MAX;
        collection.Bodies[collection.BodyCount++] =
            PlacedBody{keys[n].Body, keys[n].Length, position};
        placed[n] = position;
        position += PaddedLength(keys[n].Length);
      } else {
        placed[n] = placed[first[n]];
      }
      font.Tables[i].Entry.offset = Swap32(static_cast<uint32_t>(placed[n]));
    }
  }

  if (collection.HasDsigBlock) {
    beyond = beyond || position > UINT32_MAX;
    collection.DsigPosition = position;
    collection.Dsig.ulDsigOffset = Swap32(static_cast<uint32_t>(position));
    position += PaddedLength(Swap32(collection.Dsig.ulDsigLength));
  }
  CheckIo(WithinGrowthBound(position, collection.SourceSize));
  CheckIo(FailUnless(!beyond, kCodeTooLarge));

  // The front: header as read, offsets recomputed, DSIG fields, directories.
  ReleaseBlock(collection.Front);
  collection.Front = nullptr;
  collection.Front = AllocateBlock(front_size);
  collection.FrontSize = front_size;
  uint8_t* out = collection.Front;
  std::memcpy(out, &collection.Header, sizeof(TTCHeader));
  auto* directory = Scratch<uint32_t>(collection, kScratchKeys, collection.FontCount);
  uint64_t at = header_size;
  for (uint32_t k = 0; k < collection.FontCount; ++k) {
    directory[k] = static_cast<uint32_t>(at);
    EncodeDirectory(collection.Fonts[k], out + at);
    at += BodiesStart(collection.Fonts[k].TableCount);
  }
  const uint64_t members = Swap32(collection.Header.numFonts);
  for (uint64_t i = 0; i < members; ++i) {
    const uint32_t value = Swap32(directory[collection.MemberFont[i]]);
    std::memcpy(out + sizeof(TTCHeader) + 4 * i, &value, 4);
  }
  if (collection.HasDsigFields) {
    std::memcpy(out + sizeof(TTCHeader) + 4 * members, &collection.Dsig, sizeof(TTCDsigFields));
  }
  ReleaseScratch(collection);
  return position;
}

namespace {

// The collection's pieces: the front, every distinct body, the DSIG block.
template <typename Put>
void ForEachPiece(const FontCollection& collection, Put& put) {
  put(collection.Front, collection.FrontSize);
  for (uint64_t b = 0; b < collection.BodyCount; ++b) {
    ForEachPieceOfBody(collection.Bodies[b].Body, collection.Bodies[b].Length, put);
  }
  if (collection.HasDsigBlock) {
    ForEachPieceOfBody(collection.DsigBlock, Swap32(collection.Dsig.ulDsigLength), put);
  }
}

}  // namespace

void WriteCollection(const FontCollection& collection, ByteFile& file) {
  GatheredWrite write;
  auto queue = [&](const void* data, uint64_t size) {
    CheckIo(QueueWrite(file, write, data, size));
  };
  ForEachPiece(collection, queue);
  CheckIo(FinishWrite(file, write));
}

}  // namespace gaspall
