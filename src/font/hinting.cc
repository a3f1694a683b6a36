// The hinting class of a font: read from 'glyf' through 'head', 'maxp' and
// 'loca', glyph by glyph until the first that carries instructions, with
// every read checked against the glyph's own bytes.
#include "font/hinting.h"

#include "base/big_endian.h"
#include "base/codes.h"
#include "font/font_image.h"
#include "font/sfnt.h"

namespace gaspall {

const char* HintingName(Hinting hinting) {
  switch (hinting) {
    case Hinting::kInstructed:
      return "instructed";
    case Hinting::kUninstructed:
      return "uninstructed";
    case Hinting::kCff:
      return "cff";
    case Hinting::kNotJudged:
      break;
  }
  return nullptr;
}

namespace {

constexpr uint8_t kGlyfTag[4] = {'g', 'l', 'y', 'f'};
constexpr uint8_t kLocaTag[4] = {'l', 'o', 'c', 'a'};
constexpr uint8_t kMaxpTag[4] = {'m', 'a', 'x', 'p'};
constexpr uint8_t kCffTag[4] = {'C', 'F', 'F', ' '};
constexpr uint8_t kCff2Tag[4] = {'C', 'F', 'F', '2'};

// Where the fields this code reads lie in their tables.
constexpr uint64_t kIndexToLocFormatOffset = 50;  // head: int16, 0 for short offsets
constexpr uint64_t kNumGlyphsOffset = 4;          // maxp: uint16

// A glyph's header: numberOfContours, then xMin, yMin, xMax, yMax.
constexpr uint64_t kGlyphHeaderSize = 10;

// The flags of a composite glyph's component.
constexpr uint16_t kArg1And2AreWords = 0x0001;
constexpr uint16_t kWeHaveAScale = 0x0008;
constexpr uint16_t kMoreComponents = 0x0020;
constexpr uint16_t kWeHaveAnXAndYScale = 0x0040;
constexpr uint16_t kWeHaveATwoByTwo = 0x0080;
constexpr uint16_t kWeHaveInstructions = 0x0100;

// One table's bytes, found by its tag.
struct TableBytes {
  bool Present = false;
  const uint8_t* Bytes = nullptr;  // nullptr when Length is 0
  uint64_t Length = 0;
};

// The first slot tagged exactly `tag`.
TableBytes FindTable(const FontImage& image, const uint8_t (&tag)[4]) {
  const int32_t slot = FirstSlotTagged(image, tag);
  TableBytes table;
  if (slot < image.TableCount) {
    table.Present = true;
    table.Bytes = image.Tables[slot].Body;
    table.Length = image.Tables[slot].Entry.length.Get();
  }
  return table;
}

// The bytes of one component after its flags and glyphIndex: its two
// arguments and its transform.
uint64_t ComponentTail(uint16_t flags) {
  uint64_t size = (flags & kArg1And2AreWords) != 0 ? 4 : 2;
  if ((flags & kWeHaveAScale) != 0) size += 2;
  if ((flags & kWeHaveAnXAndYScale) != 0) size += 4;
  if ((flags & kWeHaveATwoByTwo) != 0) size += 8;
  return size;
}

// Whether the glyph of `length` bytes at `glyph` carries instructions:
// instructionLength above 0. Every field read, and each component of a
// composite glyph in full, must lie within the glyph.
Failure GlyphInstructed(const uint8_t* glyph, uint64_t length, bool& instructed) {
  instructed = false;
  if (length == 0) return Succeeded();  // an empty glyph: no outline, no instructions
  GASPALL_TRY(FailUnless(length >= kGlyphHeaderSize, kCodeShortRead,
                         "A glyph is too short for its header."));
  const auto contours = static_cast<int16_t>(ReadBigEndian16(glyph));
  // A glyph of no contours has nothing for instructions to move: font
  // engines skip what may follow its header, so it is not read.
  if (contours == 0) return Succeeded();
  uint64_t at = kGlyphHeaderSize;
  if (contours > 0) {
    at += 2 * static_cast<uint64_t>(contours);  // endPtsOfContours
    GASPALL_TRY(FailUnless(at + 2 <= length, kCodeShortRead,
                           "A simple glyph ends before its instructionLength."));
    instructed = ReadBigEndian16(glyph + at) > 0;
    return Succeeded();
  }
  // A composite glyph: its components, then instructions if any component
  // says so. Each component takes at least 6 bytes, so the walk ends.
  bool has_instructions = false;
  uint16_t flags = 0;
  do {
    GASPALL_TRY(FailUnless(at + 4 <= length, kCodeShortRead,
                           "A composite glyph ends inside a component's flags or glyphIndex."));
    flags = ReadBigEndian16(glyph + at);
    at += 4 + ComponentTail(flags);
    GASPALL_TRY(FailUnless(at <= length, kCodeShortRead,
                           "A composite glyph ends inside a component's arguments or transform."));
    has_instructions = has_instructions || (flags & kWeHaveInstructions) != 0;
  } while ((flags & kMoreComponents) != 0);
  if (!has_instructions) return Succeeded();
  GASPALL_TRY(FailUnless(at + 2 <= length, kCodeShortRead,
                         "A composite glyph ends before its instructionLength."));
  instructed = ReadBigEndian16(glyph + at) > 0;
  return Succeeded();
}

// Whether any glyph of the TrueType outlines in `glyf` carries
// instructions, reading the glyphs in order up to the first that does.
Failure AnyGlyphInstructed(const FontImage& image, const TableBytes& glyf, const TableBytes& loca,
                           bool& instructed) {
  instructed = false;
  const TableBytes head = FindTable(image, kHeadTag);
  const TableBytes maxp = FindTable(image, kMaxpTag);
  GASPALL_TRY(FailUnless(head.Length >= kIndexToLocFormatOffset + 2, kCodeShortRead,
                         "The head table is too short for indexToLocFormat."));
  GASPALL_TRY(FailUnless(maxp.Length >= kNumGlyphsOffset + 2, kCodeShortRead,
                         "The maxp table is too short for numGlyphs."));
  // Short offsets (format 0) are stored halved; any other format is read as
  // long offsets, as font engines do.
  const bool long_offsets = ReadBigEndian16(head.Bytes + kIndexToLocFormatOffset) != 0;
  const uint64_t glyphs = ReadBigEndian16(maxp.Bytes + kNumGlyphsOffset);
  const uint64_t entry_size = long_offsets ? 4 : 2;
  GASPALL_TRY(FailUnless(loca.Length >= (glyphs + 1) * entry_size, kCodeShortRead,
                         "The loca table is too short for maxp's numGlyphs."));

  const uint8_t* entry = loca.Bytes;
  auto next_offset = [&]() -> uint64_t {
    const uint64_t offset =
        long_offsets ? ReadBigEndian32(entry) : uint64_t{ReadBigEndian16(entry)} * 2;
    entry += entry_size;
    return offset;
  };
  uint64_t start = next_offset();
  for (uint64_t g = 0; g < glyphs; ++g) {
    const uint64_t end = next_offset();
    GASPALL_TRY(FailUnless(start <= end, kCodeShortRead, "A glyph ends before it starts in loca."));
    GASPALL_TRY(FailUnless(end <= glyf.Length, kCodeShortRead,
                           "A glyph lies outside the glyf table."));
    GASPALL_TRY(GlyphInstructed(glyf.Bytes + start, end - start, instructed));
    if (instructed) return Succeeded();
    start = end;
  }
  return Succeeded();
}

}  // namespace

Failure ClassifyHinting(const FontImage& image, Hinting& hinting) {
  hinting = Hinting::kNotJudged;
  const TableBytes glyf = FindTable(image, kGlyfTag);
  const TableBytes loca = FindTable(image, kLocaTag);
  if (glyf.Present && loca.Present) {
    bool instructed = false;
    GASPALL_TRY(AnyGlyphInstructed(image, glyf, loca, instructed));
    hinting = instructed ? Hinting::kInstructed : Hinting::kUninstructed;
    return Succeeded();
  }
  const bool cff = FindTable(image, kCffTag).Present || FindTable(image, kCff2Tag).Present;
  hinting = !glyf.Present && cff ? Hinting::kCff : Hinting::kUninstructed;
  return Succeeded();
}

}  // namespace gaspall
