// How a font's outlines are hinted, read from its own tables: the class
// that decides which gasp table the font should have.
#ifndef GASPALL_FONT_HINTING_H_
#define GASPALL_FONT_HINTING_H_

#include <cstdint>

#include "base/failure.h"

namespace gaspall {

struct FontImage;

// The hinting class of one font (one collection member).
enum class Hinting : uint8_t {
  kNotJudged,     // not classified (a run without --auto)
  kInstructed,    // TrueType outlines, at least one glyph with instructions
  kUninstructed,  // TrueType outlines and no glyph with instructions, or no outlines
  kCff,           // CFF or CFF2 outlines (a 'CFF ' or 'CFF2' table and no 'glyf')
};

// The class's name as lines and JSON show it: "instructed", "uninstructed",
// "cff"; nullptr for kNotJudged.
const char* HintingName(Hinting hinting);

// Classifies `image` by its tables as read (the first slot of each tag). A
// font with 'glyf' and 'loca' is instructed when some glyph, simple or
// composite, carries instructions (instructionLength above 0); 'fpgm',
// 'prep' and 'cvt ' alone do not count. The glyphs are read through 'head'
// (indexToLocFormat: 0 for short offsets, any other value long) and 'maxp'
// (numGlyphs), which must hold those fields (a missing table holds
// nothing), and 'loca', which must hold numGlyphs + 1 offsets; then glyph
// by glyph in order, stopping at the first instructed one, so damage past
// it goes unseen. Each glyph must lie within 'glyf', its start not past its
// end. An empty glyph carries no instructions; any other must hold its
// 10-byte header, and one of zero contours then carries none either (font
// engines load no more of it and run nothing for it). A simple glyph must
// hold endPtsOfContours and instructionLength; a composite glyph each
// component whole (flags, glyphIndex, arguments, transform) and, when any
// component sets WE_HAVE_INSTRUCTIONS, the instructionLength after the last. The
// instructions themselves are not read: their length decides. A table or
// glyph too short for what these declare fails with kCodeShortRead, as any
// read beyond the font does, with the reason of the check that failed (each
// its own sentence), and leaves `hinting` kNotJudged.
//
// A font with no 'glyf' but a 'CFF ' or 'CFF2' table is kCff. Any other
// font is kUninstructed: one with no outlines, and one with 'glyf' or
// 'loca' without the other, whose glyphs cannot be found (so 'glyf'
// without 'loca' is kUninstructed even beside a CFF table).
Failure ClassifyHinting(const FontImage& image, Hinting& hinting);

}  // namespace gaspall

#endif  // GASPALL_FONT_HINTING_H_
