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

// Chooses the backup's name in `folder`, made from folder.Name: the lowest
// free candidate (a name is free unless an entry that is not a directory
// has it), or when all 256 are taken the fallback name, deleting an earlier
// file of that name first. Before anything else, every name the run will
// use must be within the platform's limits, judged on `font_path` and its
// full form. Leaves the name in `backup`.
Failure ChooseBackupName(const char* font_path, const FontFolder& folder, NameBuffer& backup);

// Moves the font that `look` holds, under folder.Name in `folder`, to the
// name ChooseBackupName chooses, in the same folder. The move never
// replaces anything, and moves only the entry looked at. Leaves the
// backup's name in its folder in `backup`.
Failure MakeBackup(const char* font_path, const FontFolder& folder, const LookedFont& look,
                   NameBuffer& backup);

}  // namespace gaspall

#endif  // GASPALL_DRIVER_BACKUP_H_
