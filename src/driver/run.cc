#include "driver/run.h"

#include "driver/backup.h"
#include "font/font_collection.h"
#include "font/font_image.h"
#include "io/failure.h"
#include "io/platform.h"

namespace gaspall {

namespace {

// What the run holds from one step to the next.
struct RunFiles {
  ByteFile Looked;     // the font as opened by the look, before the move
  FileFacts Facts;     // what the look found: identity, type, access, size
  NameBuffer BackupName;
  ByteFile SourceFile;  // the same file, opened again for reading and writing
  bool ThroughProc = false;
  FontSource Source;    // its bytes
  NewFile TargetFile;   // the new font, until it takes the font's name
};

// Before anything is moved: the font path must name a regular file (a
// symbolic link to one will do) whose first four bytes, if it has four, are
// those of a font or a collection. The file stays open: it is the source
// that the run reads, whatever its name holds later.
void LookAtFont(const char* font_path, RunFiles& run) {
  CheckIo(OpenForLooking(run.Looked, font_path));
  CheckIo(ReadFileFacts(run.Looked, run.Facts));
  CheckIo(FailUnless(run.Facts.Regular, kCodeNotRegularFile));
  uint8_t first[4];
  uint64_t got = 0;
  CheckIo(ReadUpTo(run.Looked, 0, first, sizeof first, got));
  // A file shorter than four bytes is no font either; the reader says so
  // after the move, as it does for any file that ends too early.
  CheckIo(FailUnless(got < sizeof first || IsFontTag(first) || IsCollectionTag(first),
                     kCodeNotAFont));
}

// After the move: the file looked at is opened again for writing too, though
// only read, so a font that may not be written fails here with the original
// intact under the backup name; then it is read whole.
void ReadSource(RunFiles& run) {
  CheckIo(ReopenForWriting(run.Looked, run.Facts, run.BackupName, run.SourceFile,
                           run.ThroughProc));
  CheckIo(CloseFile(run.Looked));
  LoadSource(run.Source, run.SourceFile, run.Facts.Size);
}

// The new font is made where no one else can open it and given the
// original's access before anything is written to it.
void CreateTarget(RunFiles& run) {
  CheckIo(CreateNewFile(run.TargetFile, run.ThroughProc));
  CheckIo(MatchAccess(run.TargetFile, run.SourceFile, run.Facts));
  CheckIo(CloseFile(run.SourceFile));
}

// The written font is flushed, then takes the font's name in one rename, and
// the directory is flushed after it.
void PublishTarget(RunFiles& run) {
  CheckIo(SyncNewFile(run.TargetFile));
  CheckIo(NameNewFile(run.TargetFile));
  CheckIo(PublishNewFile(run.TargetFile));
  CheckIo(SyncNewFileDirectory(run.TargetFile));
  CheckIo(CloseFile(run.TargetFile.File));
}

}  // namespace

const char* FontPathArgument(const Arguments& arguments) {
  for (int i = 0; i < arguments.Count; ++i) {
    if (arguments.Values[i][0] != '\0') return arguments.Values[i];
  }
  return "";
}

void Run(const char* font_path) {
  RunFiles run;
  LookAtFont(font_path, run);
  // The directory that will hold the new font, opened before the move.
  CheckIo(OpenNewFileDirectory(run.TargetFile, font_path));
  MakeBackup(font_path, run.BackupName);
  ReadSource(run);

  // A font or a collection: read, edited (within the growth bound), laid
  // out, then written to the new file.
  if (IsCollection(run.Source)) {
    FontCollection collection;
    ReadCollection(collection, run.Source);
    EditCollection(collection);
    LayOutCollection(collection);
    CreateTarget(run);
    WriteCollection(collection, run.TargetFile.File);
  } else {
    FontImage font;
    ReadFont(font, run.Source);
    EditFont(font);
    LayOutFont(font);
    CreateTarget(run);
    WriteFont(font, run.TargetFile.File);
  }
  PublishTarget(run);
}

}  // namespace gaspall
