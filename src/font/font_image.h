// The in-memory image of a TrueType (sfnt) font, its reader and writer, and
// the table edits that give it a gasp table.
//
// The offset table and the directory entries are held exactly as they stand
// in the file, in big-endian file byte order; every numeric read or write of
// one of their fields goes through Swap16 or Swap32. Table bodies are copied
// whole and never interpreted. The only file this code touches is the open
// ByteFile it is handed.
#ifndef GASPALL_FONT_FONT_IMAGE_H_
#define GASPALL_FONT_FONT_IMAGE_H_

#include <cstdint>

#include "io/byte_file.h"

namespace gaspall {

// ---------------------------------------------------------------------------
// Byte order

// Converts a 16-bit value between file byte order (big-endian) and the host's.
constexpr uint16_t Swap16(uint16_t value) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return static_cast<uint16_t>((value >> 8) | (value << 8));
#else
  return value;
#endif
}

// Converts a 32-bit value between file byte order (big-endian) and the host's.
constexpr uint32_t Swap32(uint32_t value) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return __builtin_bswap32(value);
#else
  return value;
#endif
}

// ---------------------------------------------------------------------------
// File layout

// The first 12 bytes of the file.
struct OffsetTable {
  uint8_t sfntVersion[4];  // 0x00010000 or 'true'; held and written back as read
  uint16_t numTables;      // number of directory entries that follow
  uint16_t searchRange;    // (maximum power of 2 <= numTables) x 16
  uint16_t entrySelector;  // log2(maximum power of 2 <= numTables)
  uint16_t rangeShift;     // numTables x 16 - searchRange
};
static_assert(sizeof(OffsetTable) == 12, "the offset table is 12 bytes in the file");

// One record of the table directory, which starts at byte 12.
struct DirectoryEntry {
  uint8_t tag[4];     // table identifier, four bytes compared as they stand
  uint32_t checkSum;  // sum of the table's big-endian 32-bit words, modulo 2^32
  uint32_t offset;    // byte position of the table from the start of the file
  uint32_t length;    // length of the table in bytes, without padding
};
static_assert(sizeof(DirectoryEntry) == 16, "a directory entry is 16 bytes in the file");

constexpr uint64_t kOffsetTableSize = sizeof(OffsetTable);
constexpr uint64_t kDirectoryEntrySize = sizeof(DirectoryEntry);

// The largest number of tables a font can declare: numTables is 16 bits.
constexpr int32_t kMaxTableCount = 65535;

// The number of slots a FontImage built slot by slot holds before its slot
// list first grows; the reader takes room for exactly the tables it reads.
constexpr int32_t MaxTables = 257;

// A table's length rounded up to the next multiple of 4: the size of its Body
// and of its place in the written file. 0 gives 0; 1 to 4 give 4; 5 gives 8.
constexpr uint64_t PaddedLength(uint32_t length) {
  return (uint64_t{length} + 3) & ~uint64_t{3};
}

// Where the first table body goes: right after the directory of `count`
// entries.
constexpr uint64_t BodiesStart(int32_t count) {
  return kOffsetTableSize + kDirectoryEntrySize * static_cast<uint64_t>(count);
}

// The binary-search fields of the offset table for `count` tables, each an
// unsigned 16-bit value (so rangeShift wraps to 65520 for 0 tables).
struct SearchFields {
  uint16_t searchRange;
  uint16_t entrySelector;
  uint16_t rangeShift;
};
SearchFields ComputeSearchFields(int32_t count);

// The sum of the big-endian 32-bit words that `length` reaches into, modulo
// 2^32, the last word padded with zero bytes. Only the `length` bytes at
// `body` are read, whatever follows them.
uint32_t TableChecksum(const uint8_t* body, uint32_t length);

// The source is summed in blocks of this many bytes as it is read.
constexpr uint32_t kSumBlock = 4096;

// Sums of bytes by their position modulo 4: Lane[j] is the sum, modulo 2^32,
// of the bytes at positions p with p % 4 == j. The checksum of any body
// follows from the lanes of its bytes and the position it starts at.
struct ByteLanes {
  uint32_t Lane[4];
};

// Adds to `lanes` the bytes of the kSumBlock-byte block at `block`, which
// lies at a position that is a multiple of 4 (positions taken from its
// start), in the widest vectors the processor has (VectorBytes).
void AddBlockLanes(const uint8_t* block, ByteLanes& lanes);

// AddBlockLanes in vectors of `vector_bytes` (16, 32 or 64), for its tests;
// nullptr where the build has no such form. Only a form no wider than
// VectorBytes() may be called.
using BlockLanesForm = void (*)(const uint8_t* block, ByteLanes& lanes);
BlockLanesForm AddBlockLanesIn(uint32_t vector_bytes);

// A new file may be at most this many times the size of its source, plus
// kGrowthAllowance bytes: entries that all point at one large body are each
// written in full, and a small file must not make the tool write gigabytes.
constexpr uint64_t kGrowthFactor = 16;
constexpr uint64_t kGrowthAllowance = uint64_t{1} << 20;

// Fails with kCodeTooMuchGrowth when a new file of `new_size` bytes would
// exceed the bound for a source of `source_size`; each caller checks it
// where it applies the bound, so the report tells which bound it was.
IoResult WithinGrowthBound(uint64_t new_size, uint64_t source_size);

// ---------------------------------------------------------------------------
// Tags

// A tag as a big-endian unsigned 32-bit number: ordering these numbers orders
// the tags byte by byte in file order.
inline uint32_t TagKey(const uint8_t (&tag)[4]) {
  return (uint32_t{tag[0]} << 24) | (uint32_t{tag[1]} << 16) | (uint32_t{tag[2]} << 8) |
         uint32_t{tag[3]};
}

// Orders two tags as four unsigned bytes in file order, no case folding:
// negative when a < b, 0 when all four bytes are equal, positive when a > b.
inline int CompareTags(const uint8_t (&a)[4], const uint8_t (&b)[4]) {
  const uint32_t ka = TagKey(a);
  const uint32_t kb = TagKey(b);
  return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

// The tag of the table that is installed: 'gasp'.
constexpr uint8_t kGaspTag[4] = {0x67, 0x61, 0x73, 0x70};

// The font header's tag, where its checkSumAdjustment lies in it, and the
// sum that the words of a whole font have once that field is set as the
// OpenType format defines it. A head table shorter than the field's end
// has no adjustment to set.
constexpr uint8_t kHeadTag[4] = {'h', 'e', 'a', 'd'};
constexpr uint32_t kAdjustmentOffset = 8;
constexpr uint32_t kWholeFontSum = 0xB1B0AFBA;

// The first four bytes of a file that this tool takes for one font: the
// sfntVersion values that font engines accept (0x00010000, 0x00020000,
// 'true', 'typ1', 'OTTO', and Apple's 0xA5 'kbd' and 0xA5 'lst').
bool IsFontTag(const uint8_t (&first)[4]);

// The first four bytes of a font collection: 'ttcf'.
bool IsCollectionTag(const uint8_t (&first)[4]);

// The whole body of the installed gasp table (version 0, numRanges 1,
// rangeMaxPPEM 0xFFFF, rangeGaspBehavior GASP_GRIDFIT | GASP_DOGRAY).
constexpr uint8_t GaspBody[8] = {0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0x00, 0x03};

// What the gasp edit does: the body it installs (GaspBody unless an option
// asks for another), whether a font that has a gasp table keeps it as read,
// and how the head table's checksums are written. The body must stay
// unchanged while the image is in use.
//
// With OpenTypeChecksums the head table's directory checksum is summed
// with its checkSumAdjustment taken as zero, and a single font's
// checkSumAdjustment is set so that the whole new font sums to
// kWholeFontSum, as the OpenType format defines both. Without it every
// table, head included, is summed as its bytes stand and checkSumAdjustment
// is written as read.
struct GaspEdit {
  const uint8_t* Body = GaspBody;
  uint32_t Length = sizeof GaspBody;
  bool KeepExisting = false;
  bool OpenTypeChecksums = false;
};

// ---------------------------------------------------------------------------
// The source

// The bytes of the source file, read whole. Table bodies are used where
// they lie in it, so each byte is held once however many directory entries
// point at it.
struct FontSource {
  FontSource() = default;
  FontSource(const FontSource&) = delete;
  FontSource& operator=(const FontSource&) = delete;
  ~FontSource();

  uint8_t* Bytes = nullptr;  // Size bytes; nullptr when Size is 0
  uint64_t Size = 0;
  // LanesBefore[b] holds the lanes of the first b * kSumBlock bytes, for b
  // from 0 to Size / kSumBlock, summed by LoadSource while each block was
  // fresh in the cache; it lives in the block of Bytes. nullptr when the
  // bytes were not summed, and then every checksum is taken from the bytes.
  ByteLanes* LanesBefore = nullptr;
};

// TableChecksum of the `length` bytes at `position` in the source, which
// must hold them. The whole blocks that the body covers are taken from
// LanesBefore; only the bytes around them are read.
uint32_t SourceChecksum(const FontSource& source, uint64_t position, uint32_t length);

// True when `count` bytes from `position` lie inside the source.
bool SourceHolds(const FontSource& source, uint64_t position, uint64_t count);

// True when the source begins like a font collection ('ttcf'); such a source
// goes through font_collection.h, any other through ReadFont.
bool IsCollection(const FontSource& source);

// Reads the open file from position 0 into `source`, `size` bytes (the size
// the file had when it was opened) or fewer where the file ends earlier, and
// sums its whole blocks into LanesBefore as they arrive. Raises EOutOfMemory
// when the bytes cannot be held.
void LoadSource(FontSource& source, ByteFile& file, uint64_t size);

// ---------------------------------------------------------------------------
// The image

// What a font as read already holds, against what an edit would give it.
struct Judgement {
  // Its first gasp table is byte for byte the edit's body; with
  // KeepExisting, it has a gasp table at all.
  bool GaspRight = false;
  // Its head table's directory checksum is summed with checkSumAdjustment
  // taken as zero (true where the font has no head table that holds the
  // field). Only asked for with OpenTypeChecksums.
  bool HeadChecksumRight = false;
};

// One table: its directory entry and its bytes.
struct FontTable {
  DirectoryEntry Entry;  // in file byte order
  // The table's Entry.length bytes: in the source, or GaspBody for the
  // installed table; nullptr when the table is empty and lies past the end
  // of the source. Whatever follows them in memory is never written: the
  // writer and TableChecksum pad with zero bytes.
  const uint8_t* Body;
};

// A whole font: the offset table as read and the tables in slot order. The
// slot order is the order in which the writer places entries and bodies.
struct FontImage {
  FontImage() = default;
  FontImage(const FontImage&) = delete;
  FontImage& operator=(const FontImage&) = delete;
  ~FontImage();

  OffsetTable Header{};                // in file byte order
  uint64_t Base = 0;                   // where the offset table lies in the source
  const FontSource* Source = nullptr;  // what it was read from: the growth bound, checksums
  FontTable* Tables = nullptr;         // slots 0 to TableCount - 1 are in use
  int32_t TableCount = 0;
  int32_t Capacity = 0;   // slots allocated; grows past MaxTables when needed
  bool KeptGasp = false;  // InstallGasp kept the font's own gasp table
  // The head table's body as read (the first slot tagged head), nullptr
  // when there is none; with OpenTypeChecksums its checksums are written as
  // that format defines them (EditFont, LayOutFont).
  const uint8_t* HeadBody = nullptr;
  bool OpenTypeChecksums = false;
  // The head table as written by a single font with OpenTypeChecksums: a
  // copy with the new checkSumAdjustment (LayOutFont).
  uint8_t* HeadCopy = nullptr;
  // The sum of the new file's words, once laid out (LayOutFont).
  uint32_t WholeSum = 0;
  // What JudgeFont found in the font as read: its first gasp table (its
  // body and length; HasGasp false when it has none) and the judgement.
  bool HasGasp = false;
  const uint8_t* FirstGaspBody = nullptr;
  uint32_t FirstGaspLength = 0;
  Judgement AsRead;
  // Working room for SortDirectory, one word per allocated slot, taken with
  // the slots so that sorting itself needs no memory and cannot fail.
  uint64_t* SortOrder = nullptr;
  // The offset table and directory as they are written, made by LayOutFont.
  uint8_t* Front = nullptr;
};

// Makes room for `capacity` slots (and the sort's working room) in one
// allocation each, keeping the slots in use; does nothing when there is room
// already. Raises EOutOfMemory when the memory cannot be had.
void ReserveSlots(FontImage& image, int32_t capacity);

// Appends an empty slot (zero entry, no body) and returns its index, growing
// the slot list when it is full. Raises EOutOfMemory when it cannot grow.
int32_t AddSlot(FontImage& image);

// ---------------------------------------------------------------------------
// A single font, in four steps that match a collection's: ReadFont,
// EditFont, LayOutFont, WriteFont.

// Reads the whole font from the source: the offset table at 0, the
// directory and every table's place (ReadOffsetTable, ReadDirectory,
// ReadTableBodies).
void ReadFont(FontImage& image, const FontSource& source);

// Gives the font its gasp table (InstallGasp), refuses a new file beyond the
// growth bound (kCodeTooMuchGrowth), then sorts the directory
// (SortDirectory) and sets every checksum (ComputeChecksums).
void EditFont(FontImage& image, const GaspEdit& edit = GaspEdit());

// The same edits for a member of a collection, whose growth bound is the
// whole collection's (LayOutCollection).
void EditMember(FontImage& image, const GaspEdit& edit);

// ---------------------------------------------------------------------------
// Reading, from the source's bytes. A structure that runs past the end of the
// source raises EInOutError with code 100, as a read that delivered fewer
// bytes than asked would. Nothing is validated.

// Reads the 12 bytes at `base` into Header: 0 for a font, the offset of a
// member's offset table in a collection. Notes the source's size.
void ReadOffsetTable(FontImage& image, const FontSource& source, uint64_t base);

// Reads numTables entries from right after the offset table, one slot each.
void ReadDirectory(FontImage& image, const FontSource& source);

// Points each slot's Body at its `length` bytes from `offset` in the source.
void ReadTableBodies(FontImage& image, const FontSource& source);

// ---------------------------------------------------------------------------
// Table edits

// Gives the first slot tagged exactly 'gasp' the edit's body (GaspBody, of
// length 8, unless asked otherwise), or adds such a slot after the last one.
// With KeepExisting a found slot keeps its table as read, and KeptGasp is
// set. A font that already declares 65535 tables has no room for another:
// EInOutError with kCodeTooLarge.
void InstallGasp(FontImage& image, const GaspEdit& edit = GaspEdit());

// The first slot tagged exactly 'gasp', or TableCount when there is none.
int32_t FirstGaspSlot(const FontImage& image);

// The first slot tagged exactly `tag`, or TableCount when there is none.
int32_t FirstSlotTagged(const FontImage& image, const uint8_t (&tag)[4]);

// The slot of the head table (HeadBody), or TableCount when the font has no
// head table or one too short to hold checkSumAdjustment.
int32_t HeadSlot(const FontImage& image);

// Judges `image` as read (before any edit) into AsRead, notes its head
// table and its first gasp table (FirstGaspBody), and returns the judgement.
Judgement JudgeFont(FontImage& image, const GaspEdit& edit);

// True when the head table's directory checksum, as the edits of `image`
// have set it, is the one the OpenType format defines (or there is no head
// table that holds checkSumAdjustment).
bool HeadChecksumRightAsEdited(const FontImage& image);

// True when the source's words sum to kWholeFontSum.
bool WholeFontSumRight(const FontSource& source);

// Puts the slots in non-decreasing tag order with an exchange sort that
// makes TableCount x (TableCount - 1) / 2 comparisons. Not stable: equal
// tags end in the order this exact procedure leaves.
void SortDirectory(FontImage& image);

// Sets every entry's checkSum to TableChecksum of its body; with
// OpenTypeChecksums the head table's is summed with checkSumAdjustment
// taken as zero.
void ComputeChecksums(FontImage& image);

// ---------------------------------------------------------------------------
// Writing

// The size of the file LayOutFont makes of the image as it stands: the
// offset table, the directory and every body padded to a multiple of 4. The
// slot order plays no part, so once InstallGasp has run it is exact, and
// EditFont checks the growth bound before the sort.
uint64_t NewFontSize(const FontImage& image);

// Sets numTables and the search fields of Header from TableCount.
void SetSearchFields(FontImage& image);

// Writes the offset table and the directory, 12 + 16 x TableCount bytes in
// file byte order, to `out`.
void EncodeDirectory(const FontImage& image, uint8_t* out);

// The zero bytes that pad a table of `length` bytes to its padded length: at
// most 3, from a block of zeros.
struct Padding {
  const uint8_t* Zeros;
  uint64_t Size;
};
Padding PaddingOf(uint32_t length);

// Hands `put` the new file's bytes in the order they stand in it, as pieces
// of memory. Writing and comparing go through it, so both see one layout.
template <typename Put>
void ForEachPieceOfBody(const uint8_t* body, uint32_t length, Put& put) {
  put(body, length);
  const Padding padding = PaddingOf(length);
  put(padding.Zeros, padding.Size);
}

// Lays the new font out: every entry's offset (the bodies back to back from
// BodiesStart(TableCount) on, in slot order, each padded to a multiple of 4),
// the search fields, and the offset table and directory in Front; with
// OpenTypeChecksums, a copy of the head table with checkSumAdjustment set;
// and WholeSum. Returns the size of the new file. A table that would start
// past 4 GiB raises EInOutError with kCodeTooLarge; no memory for Front or
// the copy raises EOutOfMemory.
uint64_t LayOutFont(FontImage& image);

// Writes the laid-out font from position 0: offset table, directory, then
// every body with its padding, gathered into as few writes as possible.
void WriteFont(const FontImage& image, ByteFile& file);

}  // namespace gaspall

#endif  // GASPALL_FONT_FONT_IMAGE_H_
