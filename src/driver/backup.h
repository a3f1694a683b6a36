// The backup: a free name beside the font, in its own folder, that the font
// is moved to (or, where it can, linked under) before the new font takes
// the font's name.
#ifndef GASPALL_DRIVER_BACKUP_H_
#define GASPALL_DRIVER_BACKUP_H_

#include "base/failure.h"
#include "io/platform.h"

namespace gaspall {

// The number of numbered backup names, .$00 to .$FF.
constexpr int kBackupCandidates = 256;
// Stands for the fallback name .$$$ where a candidate number is expected.
constexpr int kFallbackBackup = -1;

// `name` followed by ".$" and `number` (0 to 255) as two upper-case hex
// digits, or by ".$$$" for kFallbackBackup. False when it does not fit.
bool BackupCandidate(const char* name, int number, NameBuffer& out);

// Fails, before anything is moved, when a name the run will use is beyond
// the platform's limits: `font_path`, its full form where the platform
// limits full paths (FullPathLimited), and the longest backup name made
// from folder.Name.
Failure CheckBackupNames(const char* font_path, const FontFolder& folder);

// Puts the backup at the lowest free candidate name in `folder`, made from
// folder.Name, and leaves that name in `backup`. A name is free unless an
// entry that is not a directory has it. Each candidate is tried in turn by
// `place(name)`, a move or a link that never replaces anything (Failure
// place(const char*)), so its refusal says whether the name is taken
// (NameTakenFailure): nothing is looked up before a try. A name taken by a
// file gives way to the next; one taken by a directory is free, so place's
// refusal there is the run's failure, as any other failure of place is.
// When all 256 are taken by files, the fallback name, an earlier file of
// that name deleted first. CheckBackupNames must have passed. Place's
// failures are returned for the caller's check to mark.
template <typename Place>
Failure PlaceBackup(const FontFolder& folder, NameBuffer& backup, Place place) {
  auto taken_by_file = [&](const Failure& placed) {
    return NameTakenFailure(placed) && NameTaken(folder, backup);
  };
  for (int number = 0; number < kBackupCandidates; ++number) {
    BackupCandidate(folder.Name, number, backup);
    const Failure placed = place(static_cast<const char*>(backup));
    if (!taken_by_file(placed)) return placed;
  }
  BackupCandidate(folder.Name, kFallbackBackup, backup);
  const Failure placed = place(static_cast<const char*>(backup));
  if (!taken_by_file(placed)) return placed;
  GASPALL_TRY(DeleteFile(folder, backup));
  return place(static_cast<const char*>(backup));
}

// Moves the font that `look` holds, under folder.Name in `folder`, to the
// backup name (CheckBackupNames, then PlaceBackup), in the same folder.
// The move never replaces anything, and moves only the entry looked at.
// Leaves the backup's name in its folder in `backup`.
Failure MakeBackup(const char* font_path, const FontFolder& folder, const LookedFont& look,
                   NameBuffer& backup);

}  // namespace gaspall

#endif  // GASPALL_DRIVER_BACKUP_H_
