#include "driver/backup.h"

#include <cerrno>
#include <cstring>

#include "io/failure.h"

namespace gaspall {

namespace {

// Appends the components of `text` to the normalised path out[0..*used).
bool AbsorbComponents(const char* text, NameBuffer& out, size_t* used) {
  while (*text != '\0') {
    while (*text == '/') ++text;
    const char* start = text;
    while (*text != '\0' && *text != '/') ++text;
    const size_t length = static_cast<size_t>(text - start);
    if (length == 0 || (length == 1 && start[0] == '.')) continue;
    if (length == 2 && start[0] == '.' && start[1] == '.') {
      // Up one level; above the root stays at the root.
      while (*used > 0 && out[*used - 1] != '/') --*used;
      if (*used > 0) --*used;
      continue;
    }
    if (*used + 1 + length >= kNameCapacity) return false;
    out[(*used)++] = '/';
    std::memcpy(out + *used, start, length);
    *used += length;
  }
  return true;
}

// The part of `path` after its last '/'.
const char* LastComponent(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

}  // namespace

bool FullPath(const char* path, const char* working_directory, NameBuffer& out) {
  size_t used = 0;
  out[0] = '\0';
  if (path[0] == '\0') return true;
  if (path[0] != '/' && !AbsorbComponents(working_directory, out, &used)) return false;
  if (!AbsorbComponents(path, out, &used)) return false;
  if (used == 0) out[used++] = '/';
  out[used] = '\0';
  return true;
}

bool BackupCandidate(const char* full_path, int number, NameBuffer& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const size_t length = std::strlen(full_path);
  if (length + 4 >= kNameCapacity) return false;
  std::memcpy(out, full_path, length);
  out[length] = '.';
  out[length + 1] = '$';
  out[length + 2] = number == kFallbackBackup ? '$' : kHex[(number >> 4) & 0xF];
  out[length + 3] = number == kFallbackBackup ? '$' : kHex[number & 0xF];
  out[length + 4] = '\0';
  return true;
}

void MakeBackup(const char* font_path, NameBuffer& backup) {
  // The working directory is held in `backup` until the full path is made.
  NameBuffer& working_directory = backup;
  working_directory[0] = '\0';
  if (font_path[0] != '\0' && font_path[0] != '/') {
    CheckIo(WorkingDirectory(working_directory));
  }
  // A name that the file system could not take fails here, before anything
  // is moved; checking the fallback name covers every candidate's length.
  NameBuffer full_path;
  const bool names_fit = FullPath(font_path, working_directory, full_path) &&
                         BackupCandidate(full_path, kFallbackBackup, backup) &&
                         std::strlen(LastComponent(backup)) <= kMaxNameComponent;
  CheckIo(FailUnless(names_fit, IoCodeFromErrno(ENAMETOOLONG, false)));

  int number = 0;
  while (number < kBackupCandidates) {
    BackupCandidate(full_path, number, backup);
    if (!NameTaken(backup)) break;
    ++number;
  }
  if (number == kBackupCandidates) {
    BackupCandidate(full_path, kFallbackBackup, backup);
    if (NameTaken(backup)) CheckIo(DeleteFile(backup));
  }
  bool renamed = false;
  CheckIo(RenameNoReplace(font_path, backup, renamed));
  if (!renamed) {
    // The file system cannot rename without replacing; a link never
    // replaces, and the old name goes once the new one holds the font.
    CheckIo(LinkName(font_path, backup));
    CheckIo(DeleteFile(font_path));
  }
}

}  // namespace gaspall
