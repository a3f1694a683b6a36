#include "driver/run.h"

#include <cstring>

#include "driver/backup.h"
#include "font/font_collection.h"
#include "font/font_image.h"
#include "io/byte_file.h"
#include "io/failure.h"

namespace gaspall {

namespace {

// The run's source bytes and its one image, or its collection of images:
// filled by the reader, edited in place, written out.
FontSource Source;
FontImage Font;
FontCollection Collection;

// The first four bytes of the source say whether it is a collection.
bool SourceIsCollection() {
  uint8_t first[4];
  if (!SourceHolds(Source, 0, sizeof first)) return false;
  std::memcpy(first, Source.Bytes, sizeof first);
  return IsCollectionTag(first);
}

// Before anything is moved: the font path must name a regular file (a
// symbolic link to one will do) whose first four bytes, if it has four, are
// those of a font or a collection. A file that another run is still writing
// is waited for: that run holds its lock until the file is complete.
void LookAtFont(const char* font_path) {
  ByteFile file;
  OpenForLooking(file, font_path);
  CheckIo();
  LockFile(file, false);
  CheckIo();
  FileFacts facts;
  ReadFileFacts(file, facts);
  CheckIo();
  if (!facts.Regular) PendingIoCode = kCodeNotRegularFile;
  CheckIo();
  uint8_t first[4];
  const uint64_t got = ReadUpTo(file, 0, first, sizeof first);
  CheckIo();
  // A file shorter than four bytes is no font either; the reader says so
  // after the move, as it does for any file that ends too early.
  if (got == sizeof first && !IsFontTag(first) && !IsCollectionTag(first)) {
    PendingIoCode = kCodeNotAFont;
  }
  CheckIo();
  CloseFile(file);
  CheckIo();
}

}  // namespace

const char* FontPathArgument(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '\0') return argv[i];
  }
  return "";
}

void Run(int argc, char** argv) {
  const char* font_path = FontPathArgument(argc, argv);
  LookAtFont(font_path);

  NameBuffer backup_name;
  MakeBackup(font_path, backup_name);

  // The backup is opened for writing too, though only read: a font that may
  // not be written fails here, after the move, with the original intact. Its
  // lock waits for a run that is still writing it.
  ByteFile SourceFile;
  OpenExisting(SourceFile, backup_name);
  CheckIo();
  LockFile(SourceFile, false);
  CheckIo();
  FileFacts source_facts;
  ReadFileFacts(SourceFile, source_facts);
  CheckIo();
  if (!source_facts.Regular) PendingIoCode = kCodeNotRegularFile;
  CheckIo();
  LoadSource(Source, SourceFile, source_facts.Size);
  CloseFile(SourceFile);
  CheckIo();

  // A new file that would grow far beyond its source is refused before it
  // is laid out: for a single font as soon as its size is known, for a
  // collection once its shared bodies are counted, in the layout.
  const bool collection = SourceIsCollection();
  if (collection) {
    ReadCollection(Collection, Source);
    EditCollection(Collection);
    LayOutCollection(Collection);
  } else {
    ReadOffsetTable(Font, Source, 0);
    ReadDirectory(Font, Source);
    ReadTableBodies(Font, Source);
    InstallGasp(Font);
    CheckGrowth(NewFontSize(Font), Source.Size);
    SortDirectory(Font);
    ComputeChecksums(Font);
    LayOutFont(Font);
  }

  // The new font is locked from before it has its name until it is
  // complete, so that a run that looks at it or moves it aside meanwhile
  // waits before reading it.
  ByteFile TargetFile;
  CreateLocked(TargetFile, font_path);
  CheckIo();
  MatchOwnerAndMode(TargetFile, source_facts);
  CheckIo();
  if (collection) {
    WriteCollection(Collection, TargetFile);
  } else {
    WriteFont(Font, TargetFile);
  }
  CloseFile(TargetFile);
  CheckIo();
}

}  // namespace gaspall
