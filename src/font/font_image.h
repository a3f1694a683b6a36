// A font file in memory: a single font or a collection, read from its
// source bytes, judged, edited and laid out by one pipeline. A single font
// is read as a file of one member at position 0; it keeps its own rules:
// each directory entry is written with its own copy of its body, and its
// growth bound is checked as soon as its gasp table is in. A collection's
// members share what they share in the source.
//
// This code knows no operating system: it takes the source's bytes and
// hands out the pieces of the new file. Every step that can fail returns
// its Failure; a failed step leaves the file to be released, nothing else.
#ifndef GASPALL_FONT_FONT_IMAGE_H_
#define GASPALL_FONT_FONT_IMAGE_H_

#include <cstdint>

#include "base/failure.h"
#include "base/memory.h"
#include "font/hinting.h"
#include "font/sfnt.h"

namespace gaspall {

// ---------------------------------------------------------------------------
// The source

// The bytes of the source file, read whole, and maybe their block sums.
// Table bodies are used where they lie in it, so each byte is held once
// however many directory entries point at it. Whoever made it owns the
// bytes; they must outlive every FontFile read from them.
struct FontSource {
  const uint8_t* Bytes = nullptr;  // Size bytes; nullptr when Size is 0
  uint64_t Size = 0;
  // LanesBefore[b] holds the lanes of the first b * kSumBlock bytes, for b
  // from 0 to Size / kSumBlock; nullptr when the bytes were not summed, and
  // then every checksum is taken from the bytes themselves.
  const ByteLanes* LanesBefore = nullptr;
};

// Room for the block sums of a source of `size` bytes: LanesRoom(size)
// ByteLanes.
constexpr uint64_t LanesRoom(uint64_t size) { return size / kSumBlock + 1; }

// Sums the whole blocks of `bytes` from block `from` (whose running sum
// lanes[from] holds) up to the last whole block of the first `size` bytes,
// into lanes[from + 1] on, with `form`. Called as each piece of a source is
// read, while it is in the cache; lanes[0] must be zero before the first.
void SumBlocks(const uint8_t* bytes, uint64_t size, uint64_t from, ByteLanes* lanes,
               BlockLanesForm form);

// TableChecksum of the `length` bytes at `position` in the source, which
// must hold them. The whole blocks that the body covers are taken from
// LanesBefore; only the bytes around them are read.
uint32_t SourceChecksum(const FontSource& source, uint64_t position, uint32_t length);

// True when `count` bytes from `position` lie inside the source.
bool SourceHolds(const FontSource& source, uint64_t position, uint64_t count);

// True when the source's words sum to kWholeFontSum.
bool WholeFontSumRight(const FontSource& source);

// ---------------------------------------------------------------------------
// One font: an offset table and its directory

// One table: its directory entry and its bytes.
struct FontTable {
  DirectoryEntry Entry;
  // The table's Entry.length bytes: in the source, or the edit's gasp body,
  // or a head table's copy; nullptr when the table is empty and lies past
  // the end of the source. Whatever follows them in memory is never written.
  const uint8_t* Body;
  // This slot is the font's head table (HeadSlot): the flag moves with the
  // slot when the directory is sorted, whatever other entries share its tag
  // or its bytes.
  bool IsHead;
};

// What a font as read already holds, against what an edit would give it.
struct Judgement {
  // Its first gasp table is byte for byte the edit's body; with
  // KeepExisting, it has a gasp table at all.
  bool GaspRight = false;
  // Its head table's directory checksum is summed with checkSumAdjustment
  // taken as zero (true where the font has no head table that holds it).
  bool HeadChecksumRight = false;
};

// A font's directory and tables, in slot order: the order in which the
// layout places entries and bodies.
struct FontImage {
  FontImage() = default;
  FontImage(const FontImage&) = delete;
  FontImage& operator=(const FontImage&) = delete;

  OffsetTable Header{};  // as read; the layout sets numTables and the search fields
  uint64_t Base = 0;     // where the offset table lies in the source
  Owned<FontTable> Tables;  // slots 0 to TableCount - 1 are in use
  int32_t TableCount = 0;
  int32_t Capacity = 0;  // slots allocated; grows past kFirstSlotCapacity when needed
  // Working room for the sort, one word per allocated slot, taken with the
  // slots so that sorting itself needs no memory and cannot fail.
  Owned<uint64_t> SortOrder;

  // As read (noted by JudgeFont or the edits): the first gasp table and the
  // judgement. The head table is the first slot tagged head as read, if it
  // holds checkSumAdjustment; its slot is marked IsHead.
  bool HasGasp = false;
  const uint8_t* FirstGaspBody = nullptr;
  uint32_t FirstGaspLength = 0;
  bool HasDsig = false;  // some slot is tagged DSIG
  Judgement AsRead;
  // Its hinting class, classified by ClassifyFontFile for an Auto edit.
  Hinting Class = Hinting::kNotJudged;

  // Set by the edits.
  bool OpenTypeChecksums = false;  // the head table's checksums as OpenType's
  // A single font's head table as written with OpenTypeChecksums: a copy
  // with the new checkSumAdjustment (the layout's).
  Owned<uint8_t> HeadCopy;
};

// ---------------------------------------------------------------------------
// A font file: a single font, or a collection of them

// One distinct body of a collection's new file: where it lies in memory, its
// length, and where it goes.
struct PlacedBody {
  const uint8_t* Body;
  uint32_t Length;
  uint64_t Position;
};

struct FontFile {
  FontFile() = default;
  FontFile(const FontFile&) = delete;
  FontFile& operator=(const FontFile&) = delete;

  const FontSource* Source = nullptr;
  bool IsCollection = false;

  // A collection's header, as read; numFonts is written back unchanged.
  TTCHeader Header{};
  TTCDsigFields Dsig{};        // only for majorVersion 2
  bool HasDsigFields = false;  // majorVersion is 2
  bool HasDsigBlock = false;   // ulDsigTag is 'DSIG': the block is carried over
  bool SignedAsRead = false;   // some DSIG field was set as read
  const uint8_t* DsigBlock = nullptr;  // ulDsigLength bytes in the source

  // One image per distinct directory offset, in the order members first
  // name them: Font(k) for k below FontCount; member i is
  // Font(FontOfMember(i)). A single font is one member with one image, its
  // SingleFont, which takes no memory of its own (StartSingleFont cannot
  // fail); a collection's images and member map are CollectionFonts and
  // CollectionMembers.
  uint32_t MemberCount = 0;
  uint32_t FontCount = 0;
  FontImage& Font(uint32_t k) { return IsCollection ? CollectionFonts[k] : SingleFont; }
  const FontImage& Font(uint32_t k) const {
    return IsCollection ? CollectionFonts[k] : SingleFont;
  }
  uint32_t FontOfMember(uint32_t i) const { return IsCollection ? CollectionMembers[i] : 0; }
  FontImage SingleFont;
  Owned<FontImage> CollectionFonts;
  Owned<uint32_t> CollectionMembers;

  // Made by the layout: the header (a collection's), offsets and every
  // distinct directory as written; a collection's distinct bodies in the
  // order written; the new file's size, and a single font's sum of words.
  Owned<uint8_t> Front;
  uint64_t FrontSize = 0;
  Owned<PlacedBody> Bodies;
  uint64_t BodyCount = 0;
  uint64_t Size = 0;
  uint32_t WholeSum = 0;
};

// The member `i`'s image.
inline const FontImage& Member(const FontFile& file, uint32_t i) {
  return file.Font(file.FontOfMember(i));
}

// Reads the font or collection from `source`, which must outlive `file`:
// the offset tables and directories, and every table's place. Anything that
// runs past the end of the source fails with kCodeShortRead, as a read that
// delivered fewer bytes than asked would, with the check's reason (each
// part of the file its own sentence); a directory or a collection's
// offsets fail before anything is taken for them. A collection's distinct
// directories may overlap, so together with its header they must leave the
// new file within the growth bound before any slot is taken
// (kCodeTooMuchGrowth). Nothing else is validated.
Failure ReadFontFile(FontFile& file, const FontSource& source);

// Makes `file`, read from nothing, a single font with no tables yet, for
// building one slot by slot (AddSlot on its Font(0)).
void StartSingleFont(FontFile& file, const FontSource& source);

// Judges every distinct font of `file` as read against `edit` (before any
// edit), noting each font's first gasp table and head table. True when the
// file already has what the edit would give it: every font has the gasp
// table the edit would install (with KeepExisting, any gasp table) and,
// where the edit writes OpenType checksums and keeps no table, every head
// checksum is right, and a single font that has a head table sums as
// OpenType asks.
bool JudgeFontFile(FontFile& file, const GaspEdit& edit);

// Classifies every distinct font of `file` (ClassifyHinting) for an Auto
// edit; nothing for any other. Call before JudgeFontFile.
Failure ClassifyFontFile(FontFile& file, const GaspEdit& edit);

// The gasp table an edit gives a font as read: its own, kept (Keep), or
// Body's Length bytes.
struct GaspTarget {
  bool Keep;
  const uint8_t* Body;
  uint32_t Length;
};

// The target of `edit` for `image` as read (its first gasp table noted by
// JudgeFont, and its class by ClassifyFontFile), before or after the edits: with
// KeepExisting a font that has a gasp table keeps it; with Auto a CFF font
// keeps what it has (a table or none), an instructed font keeps a well-formed
// version 1 table of more than one range (hand-tuned) and otherwise gets
// kInstructedGaspBody, and an uninstructed font gets UnhintedBody; otherwise
// Body.
GaspTarget TargetOf(const FontImage& image, const GaspEdit& edit);

// True when `edit` leaves `image` as it is, checksums and all: a font that
// had a gasp table as read under KeepExisting, or a CFF font under Auto,
// unless DropDsig has a DSIG table (as read) to remove from it.
bool LeftAlone(const FontImage& image, const GaspEdit& edit);

// True when a DropDsig edit has something to remove from `file` as read: a
// DSIG table in some font, or a collection's signature (its DSIG fields set).
bool DropsDsig(const FontFile& file, const GaspEdit& edit);

// Gives every distinct font its gasp table (InstallGasp), sorts its
// directory (SortDirectory) and sets every checksum (ComputeChecksums). A
// single font is refused beyond the growth bound as soon as its gasp table
// is in, before the sort (kCodeTooMuchGrowth); a collection in the layout.
// A font that already declares 65535 tables and has no gasp table fails
// with kCodeTooLarge.
Failure EditFontFile(FontFile& file, const GaspEdit& edit);

// Lays the new file out: the header (a collection's, its offsets
// recomputed), each distinct font's offset table and directory (numTables
// and the search fields recomputed), then the bodies, each padded to a
// multiple of 4: a single font's in slot order, every entry its own copy; a
// collection's each distinct body once, then its DSIG block. Sets every
// entry's offset, Size and a single font's WholeSum; with OpenTypeChecksums a single font's
// head table becomes a copy with checkSumAdjustment set. A collection
// beyond the growth bound fails with kCodeTooMuchGrowth; a table or block
// that would start past 4 GiB with kCodeTooLarge.
Failure LayOutFontFile(FontFile& file);

// The zero bytes that pad a table of `length` bytes to its padded length.
struct Padding {
  const uint8_t* Zeros;
  uint64_t Size;
};
Padding PaddingOf(uint32_t length);

// Hands `put` (which returns a Failure) the laid-out file's bytes in the
// order they stand in it, as pieces of memory; the first failure ends it.
template <typename Put>
Failure ForEachPiece(const FontFile& file, Put& put) {
  GASPALL_TRY(put(file.Front.Get(), file.FrontSize));
  auto body = [&](const uint8_t* bytes, uint32_t length) -> Failure {
    GASPALL_TRY(put(bytes, length));
    const Padding padding = PaddingOf(length);
    return put(padding.Zeros, padding.Size);
  };
  if (!file.IsCollection) {
    const FontImage& font = file.SingleFont;
    for (int32_t i = 0; i < font.TableCount; ++i) {
      GASPALL_TRY(body(font.Tables[i].Body, font.Tables[i].Entry.length.Get()));
    }
    return Succeeded();
  }
  for (uint64_t b = 0; b < file.BodyCount; ++b) {
    GASPALL_TRY(body(file.Bodies[b].Body, file.Bodies[b].Length));
  }
  if (file.HasDsigBlock) GASPALL_TRY(body(file.DsigBlock, file.Dsig.ulDsigLength.Get()));
  return Succeeded();
}

// ---------------------------------------------------------------------------
// The steps of one font, for the pipeline and its tests

// Reads the 12 bytes at `base` into Header: 0 for a font, the offset of a
// member's offset table in a collection.
Failure ReadOffsetTable(FontImage& image, const FontSource& source, uint64_t base);

// Reads numTables entries from right after the offset table, one slot each.
Failure ReadDirectory(FontImage& image, const FontSource& source);

// Points each slot's Body at its `length` bytes from `offset` in the source.
Failure ReadTableBodies(FontImage& image, const FontSource& source);

// Makes room for `capacity` slots (and the sort's working room), keeping the
// slots in use; does nothing when there is room already.
Failure ReserveSlots(FontImage& image, int32_t capacity);

// Appends an empty slot (zero entry, no body) as `index`, growing the slot
// list when it is full.
Failure AddSlot(FontImage& image, int32_t& index);

// The first slot tagged exactly `tag`, or TableCount when there is none.
int32_t FirstSlotTagged(const FontImage& image, const uint8_t (&tag)[4]);

// The slot of the head table (the slot marked IsHead), or TableCount when
// the font has no head table or one too short to hold checkSumAdjustment.
int32_t HeadSlot(const FontImage& image);

// Judges `image` as read into AsRead, and notes its first gasp table and
// head table.
Judgement JudgeFont(FontImage& image, const GaspEdit& edit, const FontSource& source);

// True when the head table's directory checksum, as the edits have set it,
// is the one OpenType defines (or there is no head table that holds
// checkSumAdjustment).
bool HeadChecksumRightAsEdited(const FontImage& image);

// Gives the first slot tagged exactly 'gasp' the body of TargetOf, or adds
// such a slot after the last one; a target that keeps the table keeps a
// found slot's table as read, and adds none. A font that already declares
// 65535 tables has no room for another: kCodeTooLarge.
Failure InstallGasp(FontImage& image, const GaspEdit& edit);

// Removes every slot tagged exactly 'DSIG', keeping the others in order.
void RemoveDsig(FontImage& image);

// Puts the slots in non-decreasing tag order with an exchange sort that
// makes TableCount x (TableCount - 1) / 2 comparisons. Not stable: equal
// tags end in the order this exact procedure leaves.
void SortDirectory(FontImage& image);

// Sets every entry's checkSum to the checksum of its body; with
// OpenTypeChecksums the head table's is summed with checkSumAdjustment taken
// as zero.
void ComputeChecksums(FontImage& image, const FontSource& source);

// The size of the single font the layout makes of `image` as it stands:
// the offset table, the directory and every body padded.
uint64_t NewFontSize(const FontImage& image);

// Sets numTables and the search fields of Header from TableCount.
void SetSearchFields(FontImage& image);

// Writes the offset table and the directory, 12 + 16 x TableCount bytes in
// file byte order, to `out`.
void EncodeDirectory(const FontImage& image, uint8_t* out);

}  // namespace gaspall

#endif  // GASPALL_FONT_FONT_IMAGE_H_
