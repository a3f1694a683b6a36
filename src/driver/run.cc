#include "driver/run.h"

#include "driver/backup.h"
#include "font/font_image.h"
#include "io/byte_file.h"
#include "io/failure.h"

namespace gaspall {

namespace {

// The run's one image: filled by the reader, edited in place, written out.
FontImage Font;

}  // namespace

const char* FontPathArgument(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '\0') return argv[i];
  }
  return "";
}

void Run(int argc, char** argv) {
  const char* font_path = FontPathArgument(argc, argv);

  NameBuffer backup_name;
  MakeBackup(font_path, backup_name);

  // The backup is opened for writing too, though only read: a font that may
  // not be written fails here, after the move, with the original intact.
  ByteFile SourceFile;
  OpenExisting(SourceFile, backup_name);
  CheckIo();
  ReadOffsetTable(Font, SourceFile);
  ReadDirectory(Font, SourceFile);
  ReadTableBodies(Font, SourceFile);
  CloseFile(SourceFile);
  CheckIo();

  InstallGasp(Font);
  SortDirectory(Font);
  ComputeChecksums(Font);

  ByteFile TargetFile;
  CreateEmpty(TargetFile, font_path);
  CheckIo();
  WriteTableBodies(Font, TargetFile);
  WriteDirectory(Font, TargetFile);
  WriteOffsetTable(Font, TargetFile);
  CloseFile(TargetFile);
  CheckIo();
}

}  // namespace gaspall
