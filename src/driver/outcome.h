// What became of one font of a run, as the library's calls return it and
// the program's lines show it.
#ifndef GASPALL_DRIVER_OUTCOME_H_
#define GASPALL_DRIVER_OUTCOME_H_

#include <cstddef>
#include <cstdint>

#include "base/failure.h"
#include "font/hinting.h"

namespace gaspall {

// What became of one font of an option run.
// kSkipped is a backup named among the fonts: it is not run.
enum class FontVerdict { kDone, kKept, kOk, kWouldChange, kFailed, kSkipped };

// The text of a verdict as lines and JSON show it: "done", "kept", "ok",
// "would change", "failed", "skipped".
const char* VerdictText(FontVerdict verdict);

// A gasp table as it stands in a font: its body and length, or none.
struct GaspView {
  bool Present = false;
  const uint8_t* Body = nullptr;
  uint32_t Length = 0;
};

// Something the run knows, does not know, or that does not apply.
enum class Known : int8_t { kNotKnown, kNo, kYes };

// One member of a collection, as its line's JSON shows it.
struct MemberState {
  FontVerdict Verdict = FontVerdict::kDone;
  GaspView OldGasp, NewGasp;  // its first gasp table before and after
  Known HeadChecksumBefore = Known::kNotKnown;  // its head checksum as OpenType defines it
  Known HeadChecksumAfter = Known::kNotKnown;
  Hinting Class = Hinting::kNotJudged;  // with --auto
};

// Where a failed font is once its run has ended.
enum class FontPlace : uint8_t {
  kNotSaid,      // the run never held a font (missing, a folder...): nothing to say
  kUnchanged,    // under its own name, as it was: nothing moved, or moved back
  kUnderBackup,  // under its backup name only (FontLine::BackupSuffix)
};

// One font's line: its verdict; for a font that would change, the first
// gasp table that would change (of the font, or the first collection member
// whose table would) before and after, or only its checksums; and for JSON
// the rest of what the run knows.
struct FontLine {
  FontVerdict Verdict = FontVerdict::kDone;
  gaspall::Failure Failure;      // why it failed
  FontPlace Place = FontPlace::kNotSaid;  // where a failed font is
  // ".$NN" or ".$$$" of the backup, only while it exists when the line is
  // written: after a run that kept it, or a failure that left the font there.
  const char* BackupSuffix = nullptr;
  // The new font could not take the original's owner (a run that is not
  // root's): it is NewOwner's, with the original's group, bits and ACL.
  bool OwnerChanged = false;
  uint32_t NewOwner = 0;
  // A skipped backup: the name of the font it was made from, the first
  // BackupOfLength bytes of the line's name.
  size_t BackupOfLength = 0;
  bool OnlyChecksums = false;    // would change, but the gasp table is right
  bool DropsDsig = false;        // changes, or would, by removing DSIG
  Hinting Class = Hinting::kNotJudged;  // a single font's, with --auto
  GaspView OldGasp, NewGasp;
  Known WholeSumBefore = Known::kNotKnown;  // a single font's words summed as OpenType asks
  Known WholeSumAfter = Known::kNotKnown;
  bool IsCollection = false;
  const MemberState* Members = nullptr;  // a collection's members, in order
  uint32_t MemberCount = 0;
};

// The hinting class of a line: a single font's, or the one every member
// of a collection shares (kNotJudged when they differ).
Hinting LineHinting(const FontLine& line);

}  // namespace gaspall

#endif  // GASPALL_DRIVER_OUTCOME_H_
