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

Failure CheckBackupNames(const char* font_path, const FontFolder& folder) {
  // Every name the run will use must fit before anything is moved; the
  // fallback name is the longest candidate.
  NameBuffer full_path;
  full_path[0] = '\0';
  if (FullPathLimited()) GASPALL_TRY(ExpandPath(font_path, full_path));
  NameBuffer longest;
  GASPALL_TRY(BackupCandidate(folder.Name, kFallbackBackup, longest) ? Succeeded() : NameTooLong());
  GASPALL_TRY(CheckNameLimits(font_path, full_path, longest));
  return Succeeded();
}

Failure MakeBackup(const char* font_path, const FontFolder& folder, const LookedFont& look,
                   NameBuffer& backup) {
  GASPALL_TRY(CheckBackupNames(font_path, folder));
  auto move = [&](const char* to) { return MoveAside(folder, look, to); };
  GASPALL_TRY(PlaceBackup(folder, backup, move));  // a MoveAside failure, marked here
  return Succeeded();
}

}  // namespace gaspall
