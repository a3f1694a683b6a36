// The backup: the font is moved aside to a free name beside it before the
// new font is written under its own name.
#ifndef GASPALL_DRIVER_BACKUP_H_
#define GASPALL_DRIVER_BACKUP_H_

#include "io/platform.h"

namespace gaspall {

// The number of numbered backup names, .$00 to .$FF.
constexpr int kBackupCandidates = 256;
// Stands for the fallback name .$$$ where a candidate number is expected.
constexpr int kFallbackBackup = -1;

// `full_path` followed by ".$" and `number` (0 to 255) as two upper-case hex
// digits, or by ".$$$" for kFallbackBackup. False when it does not fit.
bool BackupCandidate(const char* full_path, int number, NameBuffer& out);

// Moves the font at `font_path`, whose full path is the platform's expansion
// of it (ExpandPath), to the lowest free candidate (a name is free
// unless an entry that is not a directory has it), or when all 256 are taken
// to the fallback name, deleting an earlier file of that name first. The
// rename uses `font_path` exactly as given and never replaces anything.
// Leaves the name used in `backup`; raises EInOutError on failure.
void MakeBackup(const char* font_path, NameBuffer& backup);

}  // namespace gaspall

#endif  // GASPALL_DRIVER_BACKUP_H_
