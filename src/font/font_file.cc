// Reading a font from its source bytes into a FontImage and writing one out.
#include <cstring>

#include "font/font_image.h"
#include "io/failure.h"

namespace gaspall {

namespace {

constexpr uint8_t kZeros[4] = {0, 0, 0, 0};

}  // namespace

bool SourceHolds(const FontSource& source, uint64_t position, uint64_t count) {
  return position <= source.Size && count <= source.Size - position;
}

bool IsCollection(const FontSource& source) {
  uint8_t first[4];
  if (!SourceHolds(source, 0, sizeof first)) return false;
  std::memcpy(first, source.Bytes, sizeof first);
  return IsCollectionTag(first);
}

namespace {

// The source is read this many bytes at a time, a multiple of kSumBlock that
// the processor's second-level cache holds, so that each piece is summed
// while it is still there. Measured on a 64 MiB font: summing each 1 MiB
// piece as it arrived took 1.0 ms, and reading in pieces 0.2 ms more than
// one read; summing the bytes from memory after one read took 2.2 to 2.5 ms.
// (Pieces of 256 KiB cost up to 0.9 ms more than one read.) A collection's
// shared tables are then summed once, not once for every member.
constexpr uint64_t kReadPiece = uint64_t{256} * kSumBlock;

// Where LanesBefore starts in the block that holds `size` bytes of a source.
uint64_t LanesOffset(uint64_t size) { return (size + 63) & ~uint64_t{63}; }

}  // namespace

void LoadSource(FontSource& source, ByteFile& file, uint64_t size) {
  source.Size = 0;
  if (size == 0) return;
  const uint64_t blocks = size / kSumBlock;
  source.Bytes = AllocateFileBlock(LanesOffset(size) + sizeof(ByteLanes) * (blocks + 1));
  source.LanesBefore = reinterpret_cast<ByteLanes*>(source.Bytes + LanesOffset(size));
  source.LanesBefore[0] = ByteLanes{};
  uint64_t got = 0;
  for (uint64_t at = 0; at < size; at += got) {
    const uint64_t piece = size - at < kReadPiece ? size - at : kReadPiece;
    CheckIo(ReadUpTo(file, at, source.Bytes + at, piece, got));
    source.Size = at + got;
    for (uint64_t b = at / kSumBlock; b < source.Size / kSumBlock; ++b) {
      source.LanesBefore[b + 1] = source.LanesBefore[b];
      AddBlockLanes(source.Bytes + b * kSumBlock, source.LanesBefore[b + 1]);
    }
    if (got < piece) break;  // the file ended early
  }
}

void ReadFont(FontImage& image, const FontSource& source) {
  ReadOffsetTable(image, source, 0);
  ReadDirectory(image, source);
  ReadTableBodies(image, source);
}

void ReadOffsetTable(FontImage& image, const FontSource& source, uint64_t base) {
  image.Base = base;
  image.Source = &source;
  CheckIo(FailUnless(SourceHolds(source, base, kOffsetTableSize), kCodeShortRead));
  std::memcpy(&image.Header, source.Bytes + base, kOffsetTableSize);
}

void ReadDirectory(FontImage& image, const FontSource& source) {
  image.TableCount = 0;
  const uint32_t count = Swap16(image.Header.numTables);
  const uint64_t first = image.Base + kOffsetTableSize;
  // A directory that runs past the end fails before any slot is taken, so a
  // file that claims many tables but ends early costs nothing.
  CheckIo(FailUnless(SourceHolds(source, first, kDirectoryEntrySize * count), kCodeShortRead));
  // Room for every entry and a gasp table, taken at once.
  ReserveSlots(image, static_cast<int32_t>(count) + 1);
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t slot = AddSlot(image);
    std::memcpy(&image.Tables[slot].Entry, source.Bytes + first + kDirectoryEntrySize * i,
                kDirectoryEntrySize);
  }
}

void ReadTableBodies(FontImage& image, const FontSource& source) {
  for (int32_t i = 0; i < image.TableCount; ++i) {
    FontTable& table = image.Tables[i];
    const uint64_t offset = Swap32(table.Entry.offset);
    const uint32_t length = Swap32(table.Entry.length);
    if (!SourceHolds(source, offset, length)) {
      // An empty table may lie anywhere: nothing of it is read.
      CheckIo(FailUnless(length == 0, kCodeShortRead));
      table.Body = nullptr;
      continue;
    }
    table.Body = source.Bytes + offset;
  }
}

void SetSearchFields(FontImage& image) {
  const SearchFields fields = ComputeSearchFields(image.TableCount);
  image.Header.numTables = Swap16(static_cast<uint16_t>(image.TableCount));
  image.Header.searchRange = Swap16(fields.searchRange);
  image.Header.entrySelector = Swap16(fields.entrySelector);
  image.Header.rangeShift = Swap16(fields.rangeShift);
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

// The font's pieces: the offset table and directory, then every body.
template <typename Put>
void ForEachPiece(const FontImage& image, Put& put) {
  put(image.Front, BodiesStart(image.TableCount));
  for (int32_t i = 0; i < image.TableCount; ++i) {
    ForEachPieceOfBody(image.Tables[i].Body, Swap32(image.Tables[i].Entry.length), put);
  }
}

}  // namespace

uint64_t LayOutFont(FontImage& image) {
  uint64_t position = BodiesStart(image.TableCount);
  for (int32_t i = 0; i < image.TableCount; ++i) {
    FontTable& table = image.Tables[i];
    CheckIo(FailUnless(position <= UINT32_MAX, kCodeTooLarge));
    table.Entry.offset = Swap32(static_cast<uint32_t>(position));
    position += PaddedLength(Swap32(table.Entry.length));
  }
  SetSearchFields(image);
  ReleaseBlock(image.Front);
  image.Front = nullptr;
  image.Front = AllocateBlock(BodiesStart(image.TableCount));
  EncodeDirectory(image, image.Front);
  // Every body starts on a word and is padded with zeros, so its words sum
  // to its checksum (with OpenTypeChecksums, the head table's without its
  // checkSumAdjustment, which is set here to make up the whole font's sum).
  uint32_t sum = TableChecksum(image.Front, static_cast<uint32_t>(BodiesStart(image.TableCount)));
  for (int32_t i = 0; i < image.TableCount; ++i) sum += Swap32(image.Tables[i].Entry.checkSum);
  const int32_t head = image.OpenTypeChecksums ? HeadSlot(image) : image.TableCount;
  if (head < image.TableCount) {
    FontTable& table = image.Tables[head];
    const uint32_t length = Swap32(table.Entry.length);
    uint8_t* copy = AllocateBlock(length);
    std::memcpy(copy, table.Body, length);
    const uint32_t adjustment = kWholeFontSum - sum;
    for (int k = 0; k < 4; ++k) {
      copy[kAdjustmentOffset + k] = static_cast<uint8_t>(adjustment >> (24 - 8 * k));
    }
    ReleaseBlock(image.HeadCopy);
    image.HeadCopy = copy;
    table.Body = copy;
    sum += adjustment;
  }
  image.WholeSum = sum;
  return position;
}

void WriteFont(const FontImage& image, ByteFile& file) {
  GatheredWrite write;
  auto queue = [&](const void* data, uint64_t size) {
    CheckIo(QueueWrite(file, write, data, size));
  };
  ForEachPiece(image, queue);
  CheckIo(FinishWrite(file, write));
}

}  // namespace gaspall
