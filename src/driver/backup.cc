#include "driver/backup.h"

#include <cstring>

#include "io/failure.h"

namespace gaspall {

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
  // Every name the run will use must fit before anything is moved; the
  // fallback name is the longest candidate.
  NameBuffer full_path;
  CheckIo(ExpandPath(font_path, full_path));
  CheckIo(BackupCandidate(full_path, kFallbackBackup, backup) ? Succeeded() : FailNameTooLong());
  CheckIo(CheckNameLimits(font_path, backup));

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
