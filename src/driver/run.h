// One font's run, owned by one object: its folder and files, its bytes, its
// font file, the new file and what its line will say, all released when the
// run goes. The plain run and each font of an option run are a FontRun; the
// program, the library's entry points and the tests are its callers. Every
// step returns its Failure; nothing here ends the process.
#ifndef GASPALL_DRIVER_RUN_H_
#define GASPALL_DRIVER_RUN_H_

#include <cstdint>

#include "base/failure.h"
#include "base/memory.h"
#include "driver/outcome.h"
#include "driver/run_options.h"
#include "font/font_image.h"
#include "io/platform.h"

namespace gaspall {

// ---------------------------------------------------------------------------
// One font's job: its steps from the source's bytes to the new font's
// pieces, the same for every run. A run that judges (a font of an option
// run, the in-memory run) checks the font's type, then PrepareFont; the
// plain run checks its type, then ReadFont and BuildFont, and never judges.

// What the job holds, and leaves for the font's line.
struct FontJob {
  // How far the job came: its font read; edited (gasp table installed,
  // directory sorted, checksums set); laid out, its pieces ready to write.
  enum class Stage : uint8_t { kNothing, kRead, kEdited, kLaidOut };

  FontFile File;
  Owned<MemberState> Members;  // a collection's, for its line
  Stage Reached = Stage::kNothing;
  bool WholeSumRight = false;  // a single font's words summed as OpenType asks, as read
};

// The type check, before anything else: the first `got` bytes of the file
// (at most four) must be those of a font or a collection (kCodeNotAFont).
// A file shorter than four bytes is no font either, but the reader says so
// once it reads the font, as it does for any file that ends too early.
Failure CheckFontType(const uint8_t* first, uint64_t got);

// Reads the font or collection in `source`, which must outlive the job.
Failure ReadFont(FontJob& job, const FontSource& source);

// Edits the font as read with `edit` (EditFontFile) and lays the new file
// out (LayOutFontFile).
Failure BuildFont(FontJob& job, const GaspEdit& edit);

// The steps of a run that judges, on `source`, whose type is checked: reads
// the font, takes room for a collection's member states, classifies it
// (--auto) and judges it against `options`. A font that already has what
// the options would give it is left as read, with kOk or kKept (with
// --check always kOk); any other is built, with kWouldChange under --check,
// else kDone: its new file is laid out, for the caller to write. Leaves
// kFailed on failure.
Failure PrepareFont(FontJob& job, const FontSource& source, const RunOptions& options,
                    FontVerdict& verdict);

// Fills `line`, and a collection's member states, with what became of the
// job's font: `verdict` and `failure` as the run returned them. The line
// points into the job's member states, into the source and into the
// options.
void DescribeFont(FontJob& job, const RunOptions& options, FontVerdict verdict,
                  const Failure& failure, FontLine& line);

// ---------------------------------------------------------------------------
// A run on a font file

class FontRun {
 public:
  // A run on the font at `path` (which must outlive it) with `options`.
  FontRun(const char* path, const RunOptions& options);
  // The same, with the font's bytes in `memory`, a block the caller keeps
  // from one run to the next (the fonts of an option run), which must
  // outlive the run: one that is large enough is filled again.
  FontRun(const char* path, const RunOptions& options, FileMemory& memory);
  FontRun(const FontRun&) = delete;
  FontRun& operator=(const FontRun&) = delete;

  // The plain run: opens the font's folder, looks at the font there, moves
  // it to its backup name in that folder, reads it, installs the gasp table,
  // sorts the directory, recomputes the checksums and writes the font anew,
  // giving it its name once it is complete. Nothing is undone after a
  // failure: the original stays under its backup name.
  Failure RewriteMovingFirst();

  // One font of an option run: looks at it, reads it whole and judges it
  // before anything is moved. A font that already has what the options
  // would give it is left alone (kOk, or kKept with --keep-existing);
  // --check builds the new font in memory and moves nothing. Otherwise the
  // font must be writable, and the new font is written in full in its
  // folder, given the original's access (or, where its owner cannot be
  // given, the group, bits and ACL, or the run fails) and flushed; only
  // then does the font get its backup name and the new font its name. Where
  // that naming fails, the font goes back to its name. Leaves the verdict
  // in `verdict` (kFailed on failure).
  //
  // With options.Output the new font goes to that path instead, by the
  // same steps in its folder, with the font's access; the font is neither
  // opened for writing nor moved, and one already right is copied there as
  // it is. An output that leads to the font itself fails (kCodeOutputIsFont)
  // before anything is written.
  Failure Rewrite(FontVerdict& verdict);

  // What became of the font, for its line: `verdict` and `failure` as the
  // run returned them. The line points into the run's memory, so it must be
  // written before the run goes.
  void Describe(FontVerdict verdict, const Failure& failure, FontLine& line);

 private:
  // Where the original stands besides its own name.
  enum class BackupState : uint8_t {
    kNone,    // nowhere: no backup made, or made and taken back or removed
    kLinked,  // also under backup_, a second name
    kMoved,   // under backup_ instead of its own name
  };

  Failure OpenAndLook();
  Failure WriteNewFont();
  Failure ReplaceFont();
  Failure BackUpAndName();
  Failure WriteToOutput();

  const char* path_;
  const RunOptions& options_;
  FontFolder folder_;     // the font's folder, opened first; every name is in it
  FontFolder output_folder_;  // with options.Output, its folder
  LookedFont look_;       // the font's entry and its bytes, held before the move
  NameBuffer backup_ = {};
  ByteFile source_file_;  // the same file, for reading and writing: the look's own
                          // descriptor where it opened the font so, else opened again
  FileMemory own_memory_;  // the run's own block, unless the caller lends one
  FileMemory& memory_;     // its bytes and their block sums
  FontSource source_;
  FontJob job_;
  bool looked_ = false;    // the look found a file to read
  BackupState backup_state_ = BackupState::kNone;
  GivenAccess access_;    // what the new font was given besides the original's access
  // The new font, until it takes its name: made in the output's folder
  // with options.Output, else in the font's, either of which outlives it.
  NewFile target_;
};

// Reads `file` from position 0 into `memory` and `source`: `size` bytes (the
// size it had when it was looked at) or fewer where it ends earlier, in
// pieces, each summed by blocks while it is fresh in the cache.
Failure LoadFontSource(const ByteFile& file, uint64_t size, FileMemory& memory,
                       FontSource& source);

// What the in-memory run gives: the new font's bytes (only when it is
// done), what became of the font as a run's line describes it, and the
// collection members that the line points into, owned with it. The line
// also points into the input and the options, which must outlive it.
struct Transformed {
  Failure Result;
  FontVerdict Verdict = FontVerdict::kFailed;
  Owned<uint8_t> Bytes;
  uint64_t Size = 0;
  Owned<MemberState> Members;
  FontLine Line;
};

// A font's bytes in, the new font's bytes out, with no file: the type
// check and PrepareFont, then the new font copied out. As an option run
// judges a font: one that is already right gives kOk (or kKept) and no
// bytes; with `options.Check`, kWouldChange and no bytes. Fills `out` (a
// fresh Transformed).
void TransformBytes(const uint8_t* input, uint64_t size, const RunOptions& options,
                    Transformed& out);

}  // namespace gaspall

#endif  // GASPALL_DRIVER_RUN_H_
