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
// those of a font or a collection. The file stays open as `looked`: it is the
// source that the run reads, whatever its name holds later.
void LookAtFont(const char* font_path, ByteFile& looked, FileFacts& facts) {
  OpenForLooking(looked, font_path);
  CheckIo();
  ReadFileFacts(looked, facts);
  CheckIo();
  if (!facts.Regular) PendingIoCode = kCodeNotRegularFile;
  CheckIo();
  uint8_t first[4];
  const uint64_t got = ReadUpTo(looked, 0, first, sizeof first);
  CheckIo();
  // A file shorter than four bytes is no font either; the reader says so
  // after the move, as it does for any file that ends too early.
  if (got == sizeof first && !IsFontTag(first) && !IsCollectionTag(first)) {
    PendingIoCode = kCodeNotAFont;
  }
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
  ByteFile looked;
  FileFacts facts;
  LookAtFont(font_path, looked, facts);
  // The directory that will hold the new font, opened before the move.
  NewFile TargetFile;
  OpenNewFileDirectory(TargetFile, font_path);
  CheckIo();

  NameBuffer backup_name;
  MakeBackup(font_path, backup_name);

  // The file looked at is opened again for writing too, though only read: a
  // font that may not be written fails here, after the move, with the
  // original intact under the backup name.
  ByteFile SourceFile;
  bool through_proc = false;
  ReopenForWriting(looked, facts, backup_name, SourceFile, through_proc);
  CheckIo();
  CloseFile(looked);
  CheckIo();
  LoadSource(Source, SourceFile, facts.Size);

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

  // The new font is made where no one else can open it, written whole,
  // given the original's access and flushed; only then does it take the
  // font's name, in one rename, and the directory is flushed after it.
  CreateNewFile(TargetFile, through_proc);
  CheckIo();
  MatchAccess(TargetFile, SourceFile, facts);
  CheckIo();
  CloseFile(SourceFile);
  CheckIo();
  if (collection) {
    WriteCollection(Collection, TargetFile.File);
  } else {
    WriteFont(Font, TargetFile.File);
  }
  SyncNewFile(TargetFile);
  CheckIo();
  NameNewFile(TargetFile);
  CheckIo();
  PublishNewFile(TargetFile);
  CheckIo();
  SyncNewFileDirectory(TargetFile);
  CheckIo();
  CloseFile(TargetFile.File);
  CheckIo();
}

}  // namespace gaspall
