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

// Everything one font's run holds from one step to the next: its files, its
// bytes and its image. Owning all of it here lets an option run release a
// failed font's files and memory before the next font.
struct FontWork {
  FontWork() = default;
  FontWork(const FontWork&) = delete;
  FontWork& operator=(const FontWork&) = delete;
  ~FontWork();

  FontFolder Folder;   // the font's folder, opened first; every name is in it
  LookedFont Look;     // the font's entry and its bytes, held before the move
  NameBuffer BackupName = {};  // in Folder
  ByteFile SourceFile;  // the same file, opened again for reading and writing
  bool ThroughProc = false;
  FontSource Source;    // its bytes
  bool IsCollection = false;
  FontImage Font;
  FontCollection Collection;
  uint64_t NewSize = 0;  // the size of the new file as laid out
  bool EveryGaspKept = false;
  GaspView OldGasp, NewGasp;  // the first gasp table before and after the edit
  NewFile Target;       // the new font, until it takes the font's name
};

// The font path: the first non-empty argument, or "" when there is none.
// Later arguments are never looked at.
const char* FontPathArgument(const Arguments& arguments);

// One font's run: opens the font's folder, looks at the font there, moves it
// to its backup name in that folder, reads it,
// installs the gasp table, sorts the directory, recomputes the checksums
// and writes the font anew under its name, as `options` ask (the plain run
// passes none). With --check or --keep-existing the font is read before
// anything is moved, and a check moves and writes nothing. Raises on the
// first failure; nothing is caught or undone here.
FontVerdict RunFont(const char* font_path, const RunOptions& options, FontWork& work);

// True when the new file laid out in `work`, `new_size` bytes, is byte for
// byte the source.
bool SameAsSource(const FontWork& work, uint64_t new_size);

// The plain run: RunFont with no options, ending with the report where a
// failure stands.
void Run(const char* font_path);

// A command line that starts with an option: --help or --version print and
// give 0, a usage error prints it and the usage and gives 2, anything else
// is RunMany. Returns the exit status.
int RunWithOptions(const Arguments& arguments);

// An option run: every font from options.FirstFont on, one line each on
// standard output; a failed font does not end the run. Returns the exit
// status: with --check 2 if any failed, else 1 if any would change, else 0;
// without it 1 if any failed, else 0.
int RunMany(const Arguments& arguments, const RunOptions& options);

}  // namespace gaspall

#endif  // GASPALL_DRIVER_RUN_H_
