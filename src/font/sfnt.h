// The sfnt layout shared by TrueType and OpenType fonts and collections,
// with every derived value in one place: padded lengths, search fields,
// checksums, tags, the installed gasp body and the growth bound. Every
// number of the file is a big-endian field type (base/big_endian.h).
#ifndef GASPALL_FONT_SFNT_H_
#define GASPALL_FONT_SFNT_H_

#include <cstdint>

#include "base/big_endian.h"
#include "base/failure.h"

namespace gaspall {

// ---------------------------------------------------------------------------
// File layout

// The first 12 bytes of a font, or of a collection member's directory.
struct OffsetTable {
  uint8_t sfntVersion[4];     // 0x00010000 or 'true'; held and written back as read
  BigEndian16 numTables;      // number of directory entries that follow
  BigEndian16 searchRange;    // (maximum power of 2 <= numTables) x 16
  BigEndian16 entrySelector;  // log2(maximum power of 2 <= numTables)
  BigEndian16 rangeShift;     // numTables x 16 - searchRange
};
static_assert(sizeof(OffsetTable) == 12, "the offset table is 12 bytes in the file");

// One record of the table directory, which follows the offset table.
struct DirectoryEntry {
  uint8_t tag[4];        // table identifier, four bytes compared as they stand
  BigEndian32 checkSum;  // sum of the table's big-endian 32-bit words, modulo 2^32
  BigEndian32 offset;    // byte position of the table from the start of the file
  BigEndian32 length;    // length of the table in bytes, without padding
};
static_assert(sizeof(DirectoryEntry) == 16, "a directory entry is 16 bytes in the file");

// The first 12 bytes of a collection.
struct TTCHeader {
  uint8_t ttcTag[4];         // 'ttcf'
  BigEndian16 majorVersion;  // 1 or 2; 2 adds the DSIG fields after the offsets
  BigEndian16 minorVersion;
  BigEndian32 numFonts;      // the number of tableDirectoryOffsets that follow
};
static_assert(sizeof(TTCHeader) == 12, "the collection header is 12 bytes in the file");

// The fields that follow the offsets in a version 2 collection header.
struct TTCDsigFields {
  BigEndian32 ulDsigTag;     // 'DSIG' when the collection carries a signature, else 0
  BigEndian32 ulDsigLength;  // the signature block's length in bytes
  BigEndian32 ulDsigOffset;  // its position from the start of the file
};
static_assert(sizeof(TTCDsigFields) == 12, "the DSIG fields are 12 bytes in the file");

constexpr uint64_t kOffsetTableSize = sizeof(OffsetTable);
constexpr uint64_t kDirectoryEntrySize = sizeof(DirectoryEntry);

// The largest number of tables a font can declare: numTables is 16 bits.
constexpr int32_t kMaxTableCount = 65535;

// The number of slots an image built slot by slot holds before its slot
// list first grows; the reader takes room for exactly the tables it reads.
constexpr int32_t kFirstSlotCapacity = 257;

// A table's length rounded up to the next multiple of 4: the size of its
// place in the written file. 0 gives 0; 1 to 4 give 4; 5 gives 8.
constexpr uint64_t PaddedLength(uint32_t length) { return (uint64_t{length} + 3) & ~uint64_t{3}; }

// Where the first table body goes: right after a directory of `count`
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

// A new file may be at most this many times the size of its source, plus
// kGrowthAllowance bytes: entries that all point at one large body are each
// written in full in a single font, and a small file must not make the tool
// write gigabytes.
constexpr uint64_t kGrowthFactor = 16;
constexpr uint64_t kGrowthAllowance = uint64_t{1} << 20;

// Fails with kCodeTooMuchGrowth when a new file of `new_size` bytes would
// exceed the bound for a source of `source_size`.
Failure WithinGrowthBound(uint64_t new_size, uint64_t source_size);

// ---------------------------------------------------------------------------
// Tags

// A tag as a big-endian unsigned 32-bit number: ordering these numbers orders
// the tags byte by byte in file order.
constexpr uint32_t TagKey(const uint8_t (&tag)[4]) { return ReadBigEndian32(tag); }

// Orders two tags as four unsigned bytes in file order, no case folding:
// negative when a < b, 0 when all four bytes are equal, positive when a > b.
// Greater is asked first, so that a sort's CompareTags(a, b) > 0 compiles
// to one comparison of the keys.
constexpr int CompareTags(const uint8_t (&a)[4], const uint8_t (&b)[4]) {
  return TagKey(a) > TagKey(b) ? 1 : (TagKey(a) < TagKey(b) ? -1 : 0);
}

// The tag of the table that is installed: 'gasp'.
constexpr uint8_t kGaspTag[4] = {0x67, 0x61, 0x73, 0x70};

// The font header's tag, where its checkSumAdjustment lies in it, and the
// sum that the words of a whole font have once that field is set as the
// OpenType format defines it. A head table shorter than the field's end has
// no adjustment to set.
constexpr uint8_t kHeadTag[4] = {'h', 'e', 'a', 'd'};
constexpr uint32_t kAdjustmentOffset = 8;
constexpr uint32_t kWholeFontSum = 0xB1B0AFBA;

// The DSIG block's tag in a version 2 collection header.
constexpr uint32_t kDsigKey = 0x44534947;

// The first four bytes of a file that this tool takes for one font: the
// sfntVersion values that font engines accept (0x00010000, 0x00020000,
// 'true', 'typ1', 'OTTO', and Apple's 0xA5 'kbd' and 0xA5 'lst').
bool IsFontTag(const uint8_t (&first)[4]);

// The first four bytes of a font collection: 'ttcf'.
bool IsCollectionTag(const uint8_t (&first)[4]);

// ---------------------------------------------------------------------------
// The gasp edit

// The whole body of the plain run's gasp table (version 0, numRanges 1,
// rangeMaxPPEM 0xFFFF, rangeGaspBehavior GASP_GRIDFIT | GASP_DOGRAY).
constexpr uint8_t kDefaultGaspBody[8] = {0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0x00, 0x03};

// What the gasp edit does: the body it installs, whether a font that has a
// gasp table keeps it as read, and how the head table's checksums are
// written. The body must stay unchanged while the font is in use.
//
// With OpenTypeChecksums the head table's directory checksum is summed with
// its checkSumAdjustment taken as zero, and a single font's
// checkSumAdjustment is set so that the whole new font sums to
// kWholeFontSum, as the OpenType format defines both. Without it every
// table, head included, is summed as its bytes stand and checkSumAdjustment
// is written as read.
//
// With Auto each font gets the table of its hinting class (GaspTarget in
// font_image.h) instead of Body: kInstructedGaspBody, or UnhintedBody for a
// font whose glyphs carry no instructions. With DropDsig every DSIG table
// goes, and a collection's signature block.
struct GaspEdit {
  const uint8_t* Body = kDefaultGaspBody;
  uint32_t Length = sizeof kDefaultGaspBody;
  bool KeepExisting = false;
  bool OpenTypeChecksums = false;
  bool Auto = false;
  const uint8_t* UnhintedBody = nullptr;  // kAutoGaspLength bytes, with Auto
  bool DropDsig = false;
};

// The tables Auto installs: version 1, one range up to 65535 ppem. An
// instructed font gets grid-fitting, grayscale, symmetric grid-fitting and
// symmetric smoothing (0x000F); an uninstructed one the flags given, by
// default symmetric smoothing and grayscale without grid-fitting (0x000A),
// since it has no instructions to fit the grid with.
constexpr uint32_t kAutoGaspLength = 8;
constexpr uint8_t kInstructedGaspBody[kAutoGaspLength] = {0x00, 0x01, 0x00, 0x01,
                                                         0xFF, 0xFF, 0x00, 0x0F};
constexpr uint16_t kUnhintedFlags = 0x000A;

// Fills `body` with the version 1 table of one range up to 65535 ppem with
// `flags`.
inline void MakeOneRangeBody(uint16_t flags, uint8_t (&body)[kAutoGaspLength]) {
  const uint8_t one[kAutoGaspLength] = {0x00, 0x01, 0x00, 0x01, 0xFF, 0xFF,
                                        static_cast<uint8_t>(flags >> 8),
                                        static_cast<uint8_t>(flags)};
  for (uint32_t i = 0; i < kAutoGaspLength; ++i) body[i] = one[i];
}

// The layout of a gasp table's body: a header, then numRanges ranges.
struct GaspHeader {
  BigEndian16 version;    // 0, or 1 when the flags above 0x0003 count
  BigEndian16 numRanges;
};
struct GaspRange {
  BigEndian16 rangeMaxPPEM;       // the range's upper limit, in pixels per em
  BigEndian16 rangeGaspBehavior;  // its flags
};
static_assert(sizeof(GaspHeader) == 4 && sizeof(GaspRange) == 4, "gasp fields are 16 bits");

// A gasp table's body as it stands, read through its field types: every
// reader of the table (the lines, JSON, the C result, the edits) goes
// through it. Damaged when the header or the ranges it declares do not fit
// the length; a damaged table has no version or ranges to show.
class GaspBody {
 public:
  GaspBody(const uint8_t* body, uint32_t length) : body_(body), length_(length) {}

  bool Damaged() const {
    return length_ < sizeof(GaspHeader) ||
           length_ - sizeof(GaspHeader) < uint64_t{Header().numRanges.Get()} * sizeof(GaspRange);
  }
  // For a table that is not damaged:
  uint16_t Version() const { return Header().version.Get(); }
  uint32_t RangeCount() const { return Header().numRanges.Get(); }
  const GaspRange& Range(uint32_t i) const {
    return reinterpret_cast<const GaspRange*>(body_ + sizeof(GaspHeader))[i];
  }
  uint32_t Length() const { return length_; }

 private:
  const GaspHeader& Header() const { return *reinterpret_cast<const GaspHeader*>(body_); }
  const uint8_t* body_;
  uint32_t length_;
};

// The DSIG table's tag.
constexpr uint8_t kDsigTag[4] = {'D', 'S', 'I', 'G'};

// ---------------------------------------------------------------------------
// Checksums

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
// start). One form for each vector width the build has.
using BlockLanesForm = void (*)(const uint8_t* block, ByteLanes& lanes);

// The form in vectors of `vector_bytes` (16, 32 or 64), or nullptr where the
// build has no such form; only a form no wider than the processor's vectors
// may be called. The 16-byte form runs on every processor.
BlockLanesForm AddBlockLanesIn(uint32_t vector_bytes);

// The widest form for vectors of `vector_bytes` at most.
BlockLanesForm WidestBlockLanes(uint32_t vector_bytes);

}  // namespace gaspall

#endif  // GASPALL_FONT_SFNT_H_
