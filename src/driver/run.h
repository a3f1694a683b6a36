// The run: one straight sequence from the command line to the new font, for
// the plain run's one font and for each font of an option run.
#ifndef GASPALL_DRIVER_RUN_H_
#define GASPALL_DRIVER_RUN_H_

#include <cstdint>

#include "driver/options.h"
#include "driver/report.h"
#include "font/font_collection.h"
#include "font/font_image.h"
#include "io/platform.h"

namespace gaspall {

// Everything one font's run holds from one step to the next: its folder and
// files, its bytes, its image and what its line will say. Owning all of it
// here lets an option run release a failed font's files and memory before
// the next font.
struct FontWork {
  FontWork() = default;
  FontWork(const FontWork&) = delete;
  FontWork& operator=(const FontWork&) = delete;
  ~FontWork();

  FontFolder Folder;   // the font's folder, opened first; every name is in it
  LookedFont Look;     // the font's entry and its bytes, held before the move
  NameBuffer BackupName = {};  // in Folder; empty until the font is moved
  ByteFile SourceFile;  // the same file, opened again for reading and writing
  bool ThroughProc = false;
  FontSource Source;    // its bytes
  bool IsCollection = false;
  FontImage Font;
  FontCollection Collection;
  uint64_t NewSize = 0;  // the size of the new file as laid out
  bool Built = false;    // the new file is laid out
  // Option runs: whether the font as read already has what the edit would
  // give it (AlreadyRight), and whether its words summed as the OpenType
  // format asks (a single font).
  bool AlreadyRight = false;
  bool WholeSumRight = false;
  MemberState* Members = nullptr;  // a collection's members, for the line
  NewFile Target;       // the new font, until it takes the font's name
};

// The font path of the plain run: the first non-empty argument, or "" when
// there is none.
const char* FontPathArgument(const Arguments& arguments);

// The plain run of one font: opens the font's folder, looks at the font
// there, moves it to its backup name in that folder, reads it, installs the
// gasp table, sorts the directory, recomputes the checksums and writes the
// font anew under its name. Raises on the first failure; nothing is caught
// or undone here.
void Run(const char* font_path);

// One font of an option run: looks at it, reads it whole and judges it
// before anything is moved. A font that already has what the options would
// give it is left alone (kOk, or kKept with --keep-existing); --check builds
// the new font in memory and moves nothing. Otherwise the new font is built,
// the font must be writable and its folder must take a new file, and only
// then is the font moved to its backup name and the new font written.
// Raises on the first failure.
FontVerdict RunFont(const char* font_path, const RunOptions& options, FontWork& work);

// Fills `line` with what became of the font of `work` (`verdict`).
void DescribeRun(const FontWork& work, const RunOptions& options, FontVerdict verdict,
                 FontLine& line);

// A command line that is not the plain run: --help or --version print and
// give 0, a usage error prints it and the usage and gives 2, anything else
// is RunMany. Returns the exit status.
int RunWithOptions(const Arguments& arguments);

// An option run: every font named, one line each on standard output; a
// failed font does not end the run. Returns the exit status: with --check 2
// if any failed, else 1 if any would change, else 0; without it 1 if any
// failed, else 0.
int RunMany(const Arguments& arguments, const RunOptions& options, const bool* is_font);

}  // namespace gaspall

#endif  // GASPALL_DRIVER_RUN_H_
