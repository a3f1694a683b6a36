#include "driver/backup.h"

#include <cstring>

#include "base/text.h"


namespace gaspall {

bool BackupCandidate(const char* name, int number, NameBuffer& out) {
  const size_t length = std::strlen(name);
  if (length + 4 >= kNameCapacity) return false;
  std::memcpy(out, name, length);
  out[length] = '.';
  out[length + 1] = '$';
  if (number == kFallbackBackup) {
    out[length + 2] = '$';
    out[length + 3] = '$';
  } else {
    FormatHex(static_cast<uint64_t>(number), 2, out + length + 2);
  }
  out[length + 4] = '\0';
  return true;
}

Failure ChooseBackupName(const char* font_path, const FontFolder& folder, NameBuffer& backup) {
  // Every name the run will use must fit before anything is moved; the
  // fallback name is the longest candidate.
  NameBuffer full_path;
  GASPALL_TRY(ExpandPath(font_path, full_path));
  GASPALL_TRY(BackupCandidate(folder.Name, kFallbackBackup, backup) ? Succeeded() : NameTooLong());
  GASPALL_TRY(CheckNameLimits(font_path, full_path, backup));

  int number = 0;
  while (number < kBackupCandidates) {
    BackupCandidate(folder.Name, number, backup);
    if (!NameTaken(folder, backup)) break;
    ++number;
  }
  if (number == kBackupCandidates) {
    BackupCandidate(folder.Name, kFallbackBackup, backup);
    if (NameTaken(folder, backup)) GASPALL_TRY(DeleteFile(folder, backup));
  }
  return Succeeded();
}

Failure MakeBackup(const char* font_path, const FontFolder& folder, const LookedFont& look,
                   NameBuffer& backup) {
  GASPALL_TRY(ChooseBackupName(font_path, folder, backup));
  GASPALL_TRY(MoveAside(folder, look, backup));
  return Succeeded();
}

}  // namespace gaspall
