// The hinting classifier on small fonts built here, sound and damaged, and
// on the system's fonts against what fontTools reads in them.
#include "font/hinting.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/codes.h"
#include "font/font_image.h"
#include "font_test_support.h"

namespace gaspall_test {
namespace {

using gaspall::Hinting;

// ---------------------------------------------------------------------------
// Glyphs and the tables around them

// Flags of a composite glyph's component.
constexpr uint16_t kWords = 0x0001;     // ARG_1_AND_2_ARE_WORDS
constexpr uint16_t kScale = 0x0008;     // WE_HAVE_A_SCALE
constexpr uint16_t kMore = 0x0020;      // MORE_COMPONENTS
constexpr uint16_t kXyScale = 0x0040;   // WE_HAVE_AN_X_AND_Y_SCALE
constexpr uint16_t kTwoByTwo = 0x0080;  // WE_HAVE_A_TWO_BY_TWO
constexpr uint16_t kWithCode = 0x0100;  // WE_HAVE_INSTRUCTIONS

void Append16(Bytes& bytes, uint32_t value) {
  bytes.push_back(static_cast<uint8_t>(value >> 8));
  bytes.push_back(static_cast<uint8_t>(value));
}

// A glyph header: numberOfContours and a bounding box.
Bytes GlyphHeader(int16_t contours) {
  Bytes glyph;
  Append16(glyph, static_cast<uint16_t>(contours));
  for (int k = 0; k < 4; ++k) Append16(glyph, 100 * k);
  return glyph;
}

// A simple glyph of `contours` contours of three points each (their
// endPtsOfContours 2, 5, 8 ...), with `instructions` bytes of instructions,
// then its points.
Bytes SimpleGlyph(int16_t contours, uint16_t instructions) {
  Bytes glyph = GlyphHeader(contours);
  for (int c = 0; c < contours; ++c) Append16(glyph, 3 * c + 2);
  Append16(glyph, instructions);
  glyph.insert(glyph.end(), instructions, 0xB0);
  const int points = 3 * contours;
  for (int p = 0; p < points; ++p) glyph.push_back(0x01);  // on curve, 16-bit deltas
  for (int p = 0; p < 2 * points; ++p) Append16(glyph, 10);
  return glyph;
}

// One component of a composite glyph: its flags, then glyphIndex 0, then
// its arguments and transform as the flags size them, every byte `filler`.
Bytes Component(uint16_t flags, uint8_t filler = 0) {
  Bytes component;
  Append16(component, flags);
  Append16(component, 0);
  size_t tail = (flags & kWords) != 0 ? 4 : 2;
  if ((flags & kScale) != 0) tail += 2;
  if ((flags & kXyScale) != 0) tail += 4;
  if ((flags & kTwoByTwo) != 0) tail += 8;
  component.insert(component.end(), tail, filler);
  return component;
}

// A composite glyph of `components`, each as Component makes it, followed
// by `after` (an instructionLength and its instructions, or nothing).
Bytes CompositeGlyph(const std::vector<Bytes>& components, const Bytes& after = {}) {
  Bytes glyph = GlyphHeader(-1);
  for (const Bytes& component : components)
    glyph.insert(glyph.end(), component.begin(), component.end());
  glyph.insert(glyph.end(), after.begin(), after.end());
  return glyph;
}

// An instructionLength of `length` and that many instruction bytes.
Bytes Instructions(uint16_t length) {
  Bytes bytes;
  Append16(bytes, length);
  bytes.insert(bytes.end(), length, 0xB0);
  return bytes;
}

// A head table of 54 bytes with indexToLocFormat `format`.
Bytes Head(uint16_t format) {
  Bytes head(54, 0);
  Put32(head, 0, 0x00010000);
  Put32(head, 12, 0x5F0F3CF5);  // magicNumber
  Put16(head, 18, 1000);        // unitsPerEm
  Put16(head, 50, format);
  return head;
}

// A version 0.5 maxp table (as CFF fonts have) declaring `glyphs` glyphs.
Bytes Maxp(uint32_t glyphs) {
  Bytes maxp(6, 0);
  Put32(maxp, 0, 0x00005000);
  Put16(maxp, 4, glyphs);
  return maxp;
}

// glyf and loca for `glyphs`: with short offsets (stored halved) each glyph
// padded to an even length, with long offsets each glyph exactly its bytes.
struct Outlines {
  Bytes glyf;
  Bytes loca;
};

Outlines LaidOut(const std::vector<Bytes>& glyphs, bool long_offsets) {
  Outlines outlines;
  auto put_offset = [&](size_t offset) {
    if (long_offsets) {
      Append16(outlines.loca, static_cast<uint32_t>(offset >> 16));
      Append16(outlines.loca, static_cast<uint32_t>(offset & 0xFFFF));
    } else {
      Append16(outlines.loca, static_cast<uint32_t>(offset / 2));
    }
  };
  for (const Bytes& glyph : glyphs) {
    put_offset(outlines.glyf.size());
    outlines.glyf.insert(outlines.glyf.end(), glyph.begin(), glyph.end());
    if (!long_offsets && outlines.glyf.size() % 2 != 0) outlines.glyf.push_back(0);
  }
  put_offset(outlines.glyf.size());
  return outlines;
}

// The tables of a TrueType font of `glyphs`: head, maxp, loca, glyf.
std::vector<TestTable> TrueType(const std::vector<Bytes>& glyphs, bool long_offsets = false) {
  const Outlines outlines = LaidOut(glyphs, long_offsets);
  return {{"head", Head(long_offsets ? 1 : 0)},
          {"maxp", Maxp(static_cast<uint32_t>(glyphs.size()))},
          {"loca", outlines.loca},
          {"glyf", outlines.glyf}};
}

// `tables` with `more` after them.
std::vector<TestTable> With(std::vector<TestTable> tables, const std::vector<TestTable>& more) {
  tables.insert(tables.end(), more.begin(), more.end());
  return tables;
}

// Bytes `a` followed by bytes `b`.
Bytes With(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// `tables` without the ones tagged `tag`.
std::vector<TestTable> Without(std::vector<TestTable> tables, const std::string& tag) {
  std::vector<TestTable> kept;
  for (TestTable& table : tables) {
    if (table.tag != tag) kept.push_back(std::move(table));
  }
  return kept;
}

// The table tagged `tag` of `tables`.
Bytes& TableOf(std::vector<TestTable>& tables, const std::string& tag) {
  for (TestTable& table : tables) {
    if (table.tag == tag) return table.data;
  }
  throw std::invalid_argument("no table " + tag);
}

// What the classifier makes of a font.
struct Verdict {
  Hinting hinting = Hinting::kNotJudged;
  int32_t failure = 0;  // the code of its failure, 0 when it classified the font
  std::string reason;   // the failed check's reason
};

std::string Describe(const Verdict& verdict) {
  if (verdict.failure != 0) {
    return "failure " + std::to_string(verdict.failure) + " (" + verdict.reason + ")";
  }
  const char* name = gaspall::HintingName(verdict.hinting);
  return name != nullptr ? name : "not judged";
}

bool operator==(const Verdict& a, const Verdict& b) {
  return a.hinting == b.hinting && a.failure == b.failure && a.reason == b.reason;
}

const Verdict kInstructed{Hinting::kInstructed, 0, ""};
const Verdict kUninstructed{Hinting::kUninstructed, 0, ""};
const Verdict kCff{Hinting::kCff, 0, ""};

// A font that fails as a read beyond it would, in the check of `reason`.
Verdict ShortRead(const char* reason) {
  return Verdict{Hinting::kNotJudged, gaspall::kCodeShortRead, reason};
}

// The reasons of the checks, each its own sentence.
constexpr char kHeadShort[] = "The head table is too short for indexToLocFormat.";
constexpr char kMaxpShort[] = "The maxp table is too short for numGlyphs.";
constexpr char kLocaShort[] = "The loca table is too short for maxp's numGlyphs.";
constexpr char kGlyphBackwards[] = "A glyph ends before it starts in loca.";
constexpr char kGlyphOutside[] = "A glyph lies outside the glyf table.";
constexpr char kNoHeader[] = "A glyph is too short for its header.";
constexpr char kSimpleCut[] = "A simple glyph ends before its instructionLength.";
constexpr char kComponentCut[] = "A composite glyph ends inside a component's flags or glyphIndex.";
constexpr char kComponentTailCut[] =
    "A composite glyph ends inside a component's arguments or transform.";
constexpr char kCompositeCut[] = "A composite glyph ends before its instructionLength.";

// Each member of the font or collection `bytes`, classified as the reader
// leaves it.
std::vector<Verdict> ClassifyMembers(const Bytes& bytes, bool summed = true) {
  const TestSource source(bytes, summed);
  gaspall::FontFile file;
  const gaspall::Failure read = gaspall::ReadFontFile(file, source.Source());
  if (read.Failed()) throw std::runtime_error("the font cannot be read");
  std::vector<Verdict> verdicts;
  for (uint32_t i = 0; i < file.MemberCount; ++i) {
    Verdict verdict;
    verdict.hinting = Hinting::kCff;  // anything but what a failure leaves
    const gaspall::Failure failure =
        gaspall::ClassifyHinting(gaspall::Member(file, i), verdict.hinting);
    if (failure.Failed()) {
      verdict.failure = failure.Kind == gaspall::FailureKind::kFile ? failure.Code : -1;
      verdict.reason = failure.Reason != nullptr ? failure.Reason : "(none)";
      EXPECT_NE(failure.Address, 0u) << "a failure is marked with the check that noticed it";
    }
    verdicts.push_back(verdict);
  }
  return verdicts;
}

Verdict Classify(const std::vector<TestTable>& tables) {
  return ClassifyMembers(MakeFont(tables)).at(0);
}

struct Case {
  const char* what;
  std::vector<TestTable> tables;
  Verdict expected;
};

void ExpectVerdicts(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const Verdict verdict = Classify(c.tables);
    EXPECT_TRUE(verdict == c.expected)
        << c.what << ": " << Describe(verdict) << ", expected " << Describe(c.expected);
  }
}

const std::vector<TestTable> kFontPrograms = {
    {"fpgm", {0xB0, 0x01, 0x2C}}, {"prep", {0xB0, 0x00, 0x8E}}, {"cvt ", {0x00, 0x10, 0x00, 0x20}}};

// ---------------------------------------------------------------------------
// Sound fonts

TEST(ClassifyHinting, SimpleGlyphs) {
  ExpectVerdicts({
      {"one simple glyph with instructions", TrueType({SimpleGlyph(1, 4)}), kInstructed},
      {"one simple glyph without", TrueType({SimpleGlyph(1, 0)}), kUninstructed},
      {"instructions in the last glyph only",
       TrueType({SimpleGlyph(1, 0), Bytes{}, SimpleGlyph(2, 0), SimpleGlyph(1, 1)}), kInstructed},
      // endPtsOfContours (2, 5, 8) lie before instructionLength: a reader that
      // skips too few of them reads one as a length.
      {"three contours, no instructions", TrueType({SimpleGlyph(3, 0)}), kUninstructed},
      {"three contours with instructions", TrueType({SimpleGlyph(3, 2)}), kInstructed},
      {"only empty glyphs", TrueType({Bytes{}, Bytes{}, Bytes{}}), kUninstructed},
      {"no glyphs at all", TrueType({}), kUninstructed},
      // A glyph of no contours is a space to font engines: what follows its
      // header is neither read nor taken for instructions.
      {"a header-only glyph of zero contours", TrueType({GlyphHeader(0)}), kUninstructed},
      {"zero contours with an instructionLength after the header",
       TrueType({With(GlyphHeader(0), Instructions(3))}), kUninstructed},
      {"fpgm, prep and cvt do not make a font instructed",
       With(TrueType({SimpleGlyph(1, 0), SimpleGlyph(2, 0)}), kFontPrograms), kUninstructed},
      {"fpgm, prep and cvt beside an instructed glyph",
       With(TrueType({SimpleGlyph(1, 0), SimpleGlyph(2, 6)}), kFontPrograms), kInstructed},
  });
}

TEST(ClassifyHinting, CompositeGlyphs) {
  const Bytes simple = SimpleGlyph(1, 0);
  ExpectVerdicts({
      {"composite with WE_HAVE_INSTRUCTIONS and instructions",
       TrueType({simple, CompositeGlyph({Component(kWithCode)}, Instructions(5))}), kInstructed},
      {"composite with WE_HAVE_INSTRUCTIONS and zero-length instructions",
       TrueType({simple, CompositeGlyph({Component(kWithCode)}, Instructions(0))}), kUninstructed},
      {"the only instructions are in a composite",
       TrueType({simple, CompositeGlyph({Component(kMore), Component(kWithCode)}, Instructions(2)),
                 simple}),
       kInstructed},
      {"WE_HAVE_INSTRUCTIONS on the first of two components",
       TrueType({CompositeGlyph({Component(kMore | kWithCode), Component(0)}, Instructions(2))}),
       kInstructed},
      // Bytes after the last component are instructions only when a
      // component says so.
      {"no WE_HAVE_INSTRUCTIONS: what follows the components is not read",
       TrueType({CompositeGlyph({Component(kMore), Component(0)}, Instructions(7))}),
       kUninstructed},
      {"composite without instructions and nothing after it",
       TrueType({CompositeGlyph({Component(kWords)})}), kUninstructed},
  });
}

// Each way a component's arguments and transform are sized: the
// instructionLength lies right after the last component. Arguments and
// transform bytes of 0xFF (with no instructions) or 0x00 (with some) show a
// reader that steps over too few or too many of them.
TEST(ClassifyHinting, CompositeComponentSizes) {
  const uint16_t shapes[] = {0,
                             kWords,
                             kScale,
                             kXyScale,
                             kTwoByTwo,
                             kWords | kScale,
                             kWords | kXyScale,
                             kWords | kTwoByTwo,
                             kScale | kXyScale | kTwoByTwo};
  for (const uint16_t shape : shapes) {
    for (const uint16_t instructions : {uint16_t{0}, uint16_t{3}}) {
      const uint8_t filler = instructions == 0 ? 0xFF : 0x00;
      const Bytes glyph =
          CompositeGlyph({Component(kMore | shape, filler), Component(kWithCode | shape, filler)},
                         Instructions(instructions));
      const Verdict verdict = Classify(TrueType({SimpleGlyph(1, 0), glyph}));
      EXPECT_TRUE(verdict == (instructions > 0 ? kInstructed : kUninstructed))
          << "flags 0x" << std::hex << shape << std::dec << ", " << instructions
          << " bytes of instructions: " << Describe(verdict);
    }
  }
}

TEST(ClassifyHinting, LocaFormats) {
  // The instructed glyph is the third: offsets read in the wrong width, or
  // short offsets not doubled, would find other bytes or none.
  const std::vector<Bytes> glyphs = {SimpleGlyph(1, 0), SimpleGlyph(2, 0), SimpleGlyph(1, 9),
                                     SimpleGlyph(1, 0)};
  const std::vector<Bytes> plain = {SimpleGlyph(1, 0), SimpleGlyph(2, 0), SimpleGlyph(1, 0)};
  std::vector<TestTable> format_two = TrueType(glyphs, true);
  Put16(TableOf(format_two, "head"), 50, 2);
  ExpectVerdicts({
      {"short offsets, instructed", TrueType(glyphs, false), kInstructed},
      {"long offsets, instructed", TrueType(glyphs, true), kInstructed},
      {"short offsets, uninstructed", TrueType(plain, false), kUninstructed},
      {"long offsets, uninstructed", TrueType(plain, true), kUninstructed},
      {"indexToLocFormat 2 is read as long offsets", format_two, kInstructed},
  });
}

// Long offsets past what short ones can reach (131070): a glyph past it.
TEST(ClassifyHinting, LongOffsetsBeyondShortReach) {
  Bytes large = SimpleGlyph(1, 0);
  large.resize(140000, 0);  // its points, then padding
  const Outlines outlines = LaidOut({large, SimpleGlyph(1, 2)}, true);
  ASSERT_GT(Get32(outlines.loca, 4), 131070u);
  EXPECT_TRUE(Classify(TrueType({large, SimpleGlyph(1, 2)}, true)) == kInstructed);
  EXPECT_TRUE(Classify(TrueType({large, SimpleGlyph(1, 0)}, true)) == kUninstructed);
}

TEST(ClassifyHinting, OutlineFormats) {
  const std::vector<TestTable> cff_tables = {
      {"head", Head(0)}, {"maxp", Maxp(1)}, {"CFF ", Counting(40)}};
  const std::vector<TestTable> instructed = TrueType({SimpleGlyph(1, 2)});
  ExpectVerdicts({
      {"CFF", cff_tables, kCff},
      {"CFF2", {{"head", Head(0)}, {"maxp", Maxp(1)}, {"CFF2", Counting(40)}}, kCff},
      {"CFF with font programs", With(cff_tables, kFontPrograms), kCff},
      {"no outlines at all", {{"head", Head(0)}, {"cmap", Counting(12)}}, kUninstructed},
      {"no tables at all", {}, kUninstructed},
      {"tags are matched exactly: 'cff ' is no CFF table",
       {{"head", Head(0)}, {"cff ", Counting(40)}},
       kUninstructed},
      {"tags are matched exactly: 'GLYF' and 'LOCA' are no TrueType outlines",
       With(cff_tables, {{"GLYF", SimpleGlyph(1, 2)}, {"LOCA", Counting(4)}}), kCff},
      {"glyf and loca beside CFF: the glyphs decide", With(instructed, {{"CFF ", Counting(40)}}),
       kInstructed},
      {"uninstructed glyf and loca beside CFF2",
       With(TrueType({SimpleGlyph(1, 0)}), {{"CFF2", Counting(40)}}), kUninstructed},
      // Half of the TrueType outlines: the glyphs cannot be found.
      {"glyf without loca", Without(instructed, "loca"), kUninstructed},
      {"loca without glyf", Without(instructed, "glyf"), kUninstructed},
      {"glyf without loca beside CFF: a glyf table rules out cff",
       With(Without(instructed, "loca"), {{"CFF ", Counting(40)}}), kUninstructed},
      {"loca without glyf beside CFF", With(Without(instructed, "glyf"), {{"CFF ", Counting(40)}}),
       kCff},
  });
}

// The first table of each tag is the one read; later ones are ignored.
TEST(ClassifyHinting, FirstTableOfATagIsRead) {
  // A second glyf whose glyph, where loca places it, carries instructions.
  std::vector<TestTable> tables = TrueType({SimpleGlyph(1, 0)});
  tables.push_back({"glyf", LaidOut({SimpleGlyph(1, 4)}, false).glyf});
  std::vector<TestTable> reversed = TrueType({SimpleGlyph(1, 4)});
  reversed.push_back({"glyf", LaidOut({SimpleGlyph(1, 0)}, false).glyf});
  std::vector<TestTable> short_head_second = TrueType({SimpleGlyph(1, 4)});
  short_head_second.push_back({"head", Bytes(10, 0)});
  ExpectVerdicts({
      {"a second glyf with instructions", tables, kUninstructed},
      {"a second glyf without", reversed, kInstructed},
      {"a second head too short", short_head_second, kInstructed},
  });
}

// Reading stops at the first instructed glyph: damage beyond it is not read
// (this keeps a large font's scan short).
TEST(ClassifyHinting, StopsAtTheFirstInstructedGlyph) {
  std::vector<TestTable> tables = TrueType({SimpleGlyph(1, 1), SimpleGlyph(1, 0)});
  Put16(TableOf(tables, "loca"), 4, 0xFFFF);  // the second glyph ends far past glyf
  EXPECT_TRUE(Classify(tables) == kInstructed);
  // The same damage before any instructed glyph is seen.
  std::vector<TestTable> plain = TrueType({SimpleGlyph(1, 0), SimpleGlyph(1, 1)});
  Put16(TableOf(plain, "loca"), 4, 0xFFFF);
  EXPECT_TRUE(Classify(plain) == ShortRead(kGlyphOutside)) << Describe(Classify(plain));
}

// ---------------------------------------------------------------------------
// Damaged fonts: each fails as a read beyond the font would

// loca one offset short, with what follows it in the file a plausible last
// offset: the table's own length must bound the offsets read.
TEST(ClassifyHinting, LocaOneOffsetShort) {
  std::vector<TestTable> tables = TrueType({SimpleGlyph(1, 0), SimpleGlyph(2, 0)});
  Bytes& loca = TableOf(tables, "loca");
  const Bytes last(loca.end() - 2, loca.end());
  loca.resize(4);  // a multiple of 4: the next body follows right after it
  // The next table in the file begins with the offset loca lacks.
  tables.insert(tables.begin() + 3, TestTable{"zzzz", With(last, Counting(6))});
  const Bytes font = MakeFont(tables);
  ASSERT_EQ(TagAt(font, 12 + 16 * 3), "zzzz");
  ASSERT_EQ(Get32(font, 12 + 16 * 3 + 8), Get32(font, 12 + 16 * 2 + 8) + 4);
  const Verdict verdict = ClassifyMembers(font).at(0);
  EXPECT_TRUE(verdict == ShortRead(kLocaShort)) << Describe(verdict);
}

TEST(ClassifyHinting, DamagedFonts) {
  const std::vector<Bytes> glyphs = {SimpleGlyph(1, 0), SimpleGlyph(2, 0)};
  const std::vector<TestTable> sound = TrueType(glyphs);
  auto damaged = [&](auto change) {
    std::vector<TestTable> tables = sound;
    change(tables);
    return tables;
  };
  ASSERT_TRUE(Classify(sound) == kUninstructed);
  ExpectVerdicts({
      {"loca too short for numGlyphs", damaged([](auto& t) { TableOf(t, "loca").resize(4); }),
       ShortRead(kLocaShort)},
      {"numGlyphs beyond loca", damaged([](auto& t) { Put16(TableOf(t, "maxp"), 4, 3); }),
       ShortRead(kLocaShort)},
      {"long loca format over short offsets",  // 3 entries of 2 bytes read as 4-byte ones
       damaged([](auto& t) { Put16(TableOf(t, "head"), 50, 1); }), ShortRead(kLocaShort)},
      {"a glyph past glyf's end", damaged([](auto& t) {
         Put16(TableOf(t, "loca"), 4, static_cast<uint32_t>(TableOf(t, "glyf").size() / 2 + 1));
       }),
       ShortRead(kGlyphOutside)},
      {"a glyph whose start lies past its end", damaged([](auto& t) {
         Bytes& loca = TableOf(t, "loca");
         Put16(loca, 4, Get16(loca, 2) - 5);  // glyph 1 ends 10 bytes before its start
       }),
       ShortRead(kGlyphBackwards)},
      {"glyf shorter than loca says",
       damaged([](auto& t) { TableOf(t, "glyf").resize(TableOf(t, "glyf").size() - 2); }),
       ShortRead(kGlyphOutside)},
      {"head too short for indexToLocFormat",
       damaged([](auto& t) { TableOf(t, "head").resize(51); }), ShortRead(kHeadShort)},
      {"no head", Without(sound, "head"), ShortRead(kHeadShort)},
      {"maxp too short for numGlyphs", damaged([](auto& t) { TableOf(t, "maxp").resize(5); }),
       ShortRead(kMaxpShort)},
      {"no maxp", Without(sound, "maxp"), ShortRead(kMaxpShort)},
      {"empty loca", damaged([](auto& t) { TableOf(t, "loca").clear(); }), ShortRead(kLocaShort)},
  });
}

// A glyph cut short inside: the glyph's loca range ends early, whatever the
// glyf table holds after it.
TEST(ClassifyHinting, GlyphsCutShort) {
  // The glyph's first `length` bytes as glyph 0 (long offsets: no padding
  // after it), and a sound instructed glyph after it (so that reading on
  // into it would find instructions).
  auto cut = [](const Bytes& glyph, size_t length) {
    Bytes part(glyph.begin(), glyph.begin() + static_cast<long>(length));
    return TrueType({part, SimpleGlyph(1, 4)}, true);
  };
  const Bytes simple = SimpleGlyph(2, 3);  // header 10, endPts 4, instructionLength at 14
  const Bytes composite = CompositeGlyph(
      {Component(kMore | kWords), Component(kWithCode | kTwoByTwo)}, Instructions(2));
  // components at 10 (8 bytes) and 18 (4 + 2 + 8 bytes), instructionLength at 32
  ExpectVerdicts({
      {"a glyph cut inside its header", cut(simple, 8), ShortRead(kNoHeader)},
      {"zero contours cut inside the header", cut(GlyphHeader(0), 6), ShortRead(kNoHeader)},
      {"a simple glyph cut inside endPtsOfContours", cut(simple, 12), ShortRead(kSimpleCut)},
      {"a simple glyph cut before instructionLength", cut(simple, 14), ShortRead(kSimpleCut)},
      {"a simple glyph cut inside instructionLength", cut(simple, 15), ShortRead(kSimpleCut)},
      {"a simple glyph that holds just its instructionLength", cut(simple, 16), kInstructed},
      {"a composite of a header alone", cut(composite, 10), ShortRead(kComponentCut)},
      {"a composite cut inside flags", cut(composite, 11), ShortRead(kComponentCut)},
      {"a composite cut inside glyphIndex", cut(composite, 13), ShortRead(kComponentCut)},
      {"a composite cut inside word arguments", cut(composite, 16), ShortRead(kComponentTailCut)},
      {"a composite cut inside the second component's transform", cut(composite, 30),
       ShortRead(kComponentTailCut)},
      {"a composite cut before instructionLength", cut(composite, 32), ShortRead(kCompositeCut)},
      {"a composite cut inside instructionLength", cut(composite, 33), ShortRead(kCompositeCut)},
      {"a composite that holds its instructionLength", cut(composite, 34), kInstructed},
      // With no instructions to find, only the component's own size shows
      // that it is cut.
      {"a composite without instructions cut inside its last component's arguments",
       cut(CompositeGlyph({Component(kWords)}), 16), ShortRead(kComponentTailCut)},
      {"a composite without instructions cut inside its last component's transform",
       cut(CompositeGlyph({Component(kMore), Component(kTwoByTwo)}), 28),
       ShortRead(kComponentTailCut)},
      {"MORE_COMPONENTS on the last component",
       TrueType({CompositeGlyph({Component(kMore)}), SimpleGlyph(1, 4)}), ShortRead(kComponentCut)},
  });
}

// Each member of a collection is classified on its own tables.
TEST(ClassifyHinting, CollectionMembers) {
  const std::vector<TestTable> instructed = TrueType({SimpleGlyph(1, 2)});
  const std::vector<TestTable> plain = TrueType({SimpleGlyph(1, 0)});
  TestCollection plan;
  for (const auto* tables : {&instructed, &plain}) {
    for (const TestTable& table : *tables) plan.bodies.push_back(table.data);
  }
  plan.bodies.push_back(Counting(40));
  // Member 0: instructed glyf; member 1: plain glyf sharing member 0's head
  // and maxp; member 2: CFF.
  plan.directories = {
      {0x00010000, {{"head", 0}, {"maxp", 1}, {"loca", 2}, {"glyf", 3}}},
      {0x00010000, {{"head", 0}, {"maxp", 1}, {"loca", 6}, {"glyf", 7}}},
      {0x4F54544F, {{"head", 0}, {"maxp", 1}, {"CFF ", 8}}},
  };
  const std::vector<Verdict> verdicts = ClassifyMembers(MakeCollection(plan));
  ASSERT_EQ(verdicts.size(), 3u);
  EXPECT_TRUE(verdicts[0] == kInstructed) << Describe(verdicts[0]);
  EXPECT_TRUE(verdicts[1] == kUninstructed) << Describe(verdicts[1]);
  EXPECT_TRUE(verdicts[2] == kCff) << Describe(verdicts[2]);
}

TEST(HintingName, NamesEachClass) {
  EXPECT_STREQ(gaspall::HintingName(Hinting::kInstructed), "instructed");
  EXPECT_STREQ(gaspall::HintingName(Hinting::kUninstructed), "uninstructed");
  EXPECT_STREQ(gaspall::HintingName(Hinting::kCff), "cff");
  EXPECT_EQ(gaspall::HintingName(Hinting::kNotJudged), nullptr);
}

// ---------------------------------------------------------------------------
// The system's fonts, where installed. Each expected class is what fontTools
// reads in the font: whether any glyph's program has bytecode, over all of
// its glyphs (DejaVuSerif-Italic and DejaVuSansCondensed carry fpgm, prep
// and cvt and not one instructed glyph; the AR PL collections are large CJK
// fonts read through to the end).
TEST(ClassifyHinting, SystemFonts) {
  const struct {
    const char* path;
    Verdict expected;  // every member's
    size_t members;
  } fonts[] = {
      {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", kInstructed, 1},
      {"/usr/share/fonts/truetype/dejavu/DejaVuSerif-Italic.ttf", kUninstructed, 1},
      {"/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed.ttf", kUninstructed, 1},
      {"/usr/share/fonts/truetype/dejavu/DejaVuMathTeXGyre.ttf", kInstructed, 1},
      {"/usr/share/fonts/truetype/arphic/uming.ttc", kUninstructed, 4},
      {"/usr/share/fonts/truetype/arphic/ukai.ttc", kUninstructed, 4},
      {"/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc", kInstructed, 3},
      {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", kCff, 10},
  };
  int found = 0;
  for (const auto& font : fonts) {
    if (!Exists(font.path)) continue;
    ++found;
    const std::vector<Verdict> verdicts = ClassifyMembers(ReadWholeFile(font.path), false);
    EXPECT_EQ(verdicts.size(), font.members) << font.path;
    for (size_t i = 0; i < verdicts.size(); ++i) {
      EXPECT_TRUE(verdicts[i] == font.expected)
          << font.path << " member " << i << ": " << Describe(verdicts[i]) << ", expected "
          << Describe(font.expected);
    }
  }
  if (found == 0) GTEST_SKIP() << "none of the system fonts is installed";
}

}  // namespace
}  // namespace gaspall_test
