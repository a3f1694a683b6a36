// A font collection ('ttcf'): several fonts in one file that share tables.
//
// Each member is a FontImage read at its table directory's offset and edited
// exactly as a single font. What the members share stays shared: entries, of
// one member or several, that point at the same bytes of the source point at
// one copy in the new file, every installed gasp table is one 8-byte body,
// and members whose directories lie at the same offset share one directory.
#ifndef GASPALL_FONT_FONT_COLLECTION_H_
#define GASPALL_FONT_FONT_COLLECTION_H_

#include <cstdint>

#include "font/font_image.h"
#include "io/byte_file.h"

namespace gaspall {

// The first 12 bytes of a collection, in file byte order.
struct TTCHeader {
  uint8_t ttcTag[4];      // 'ttcf'
  uint16_t majorVersion;  // 1 or 2; 2 adds the DSIG fields after the offsets
  uint16_t minorVersion;
  uint32_t numFonts;  // the number of tableDirectoryOffsets that follow
};
static_assert(sizeof(TTCHeader) == 12, "the collection header is 12 bytes in the file");

// The fields that follow the offsets in a version 2 header, in file byte order.
struct TTCDsigFields {
  uint32_t ulDsigTag;     // 'DSIG' when the collection carries a signature, else 0
  uint32_t ulDsigLength;  // the signature block's length in bytes
  uint32_t ulDsigOffset;  // its position from the start of the file
};
static_assert(sizeof(TTCDsigFields) == 12, "the DSIG fields are 12 bytes in the file");

// One distinct body of the new file: where it lies in memory, its length,
// and where it goes.
struct PlacedBody {
  const uint8_t* Body;
  uint32_t Length;
  uint64_t Position;
};

// The blocks of a collection's working room: the keys to match (directory
// offsets, or the bodies' places), the sorted (key, index) pairs, and for each
// key the index of the first equal one.
enum ScratchRoom { kScratchKeys = 0, kScratchPairs = 1, kScratchFirst = 2 };

// A whole collection as read, edited and laid out.
struct FontCollection {
  FontCollection() = default;
  FontCollection(const FontCollection&) = delete;
  FontCollection& operator=(const FontCollection&) = delete;
  ~FontCollection();

  TTCHeader Header{};     // as read; numFonts is written back unchanged
  uint64_t SourceSize = 0;  // the size of the source, for the growth bound
  TTCDsigFields Dsig{};   // as read; only for majorVersion 2
  bool HasDsigFields = false;  // majorVersion is 2
  bool HasDsigBlock = false;   // ulDsigTag is 'DSIG': the block is carried over
  const uint8_t* DsigBlock = nullptr;  // ulDsigLength bytes in the source

  // One image per distinct directory offset, in the order members first name
  // them; MemberFont[i] is the image of member i.
  FontImage* Fonts = nullptr;
  uint32_t FontCount = 0;
  uint32_t* MemberFont = nullptr;  // numFonts entries

  // Made by LayOutCollection: the header, offsets and every distinct
  // directory as written, and the distinct bodies in the order written.
  uint8_t* Front = nullptr;
  uint64_t FrontSize = 0;
  PlacedBody* Bodies = nullptr;
  uint64_t BodyCount = 0;
  uint64_t DsigPosition = 0;

  // Working room of the reader and the layout, one block for each
  // ScratchRoom, released at the end of each and with the collection.
  uint8_t* Scratch[3] = {nullptr, nullptr, nullptr};
};

// Reads the collection header, the members' offset tables and directories
// and points every table at its bytes in the source. Anything that runs past
// the end of the source raises EInOutError with code 100; a numFonts that
// claims more offsets than the file holds fails before anything is taken.
// Directories may overlap, so before any is read into slots the header and
// all distinct directories together must be within the growth bound
// (kCodeTooMuchGrowth otherwise).
void ReadCollection(FontCollection& collection, const FontSource& source);

// Gives every distinct member the edits of a single font: InstallGasp,
// SortDirectory, ComputeChecksums. Every installed body is the edit's one.
void EditCollection(FontCollection& collection, const GaspEdit& edit = GaspEdit());

// Lays the new file out: the header (tableDirectoryOffsets recomputed), each
// distinct member's offset table and directory in member order, each
// distinct body once, padded to a multiple of 4, then the DSIG block. Sets
// every entry's offset and returns the size of the new file. A new file
// beyond the growth bound raises EInOutError with kCodeTooMuchGrowth; one in
// which a table or block would start past 4 GiB, with kCodeTooLarge.
uint64_t LayOutCollection(FontCollection& collection);

// Writes the laid-out collection from position 0 in as few writes as possible.
void WriteCollection(const FontCollection& collection, ByteFile& file);

}  // namespace gaspall

#endif  // GASPALL_FONT_FONT_COLLECTION_H_
