// Folders given to an option run: what a path names, and a walk through a
// folder's tree. Each side of the platform implements these
// (folders_linux.cc, folders_windows.cc); names are UTF-8 text.
#ifndef GASPALL_IO_FOLDERS_H_
#define GASPALL_IO_FOLDERS_H_

#include "base/failure.h"

namespace gaspall {

// What a path names, links followed.
enum class PathKind : uint8_t {
  kNothing,  // no entry there, or one that cannot be looked at
  kFolder,   // a folder (or a link to one)
  kOther,    // anything else: a file, a link to one, a dangling link...
};
PathKind KindOfPath(const char* path);

// True when an entry named `path` exists, itself judged (a symbolic link
// counts, wherever it leads).
bool EntryExists(const char* path);

// Called by WalkFolder for each entry found: `path` (live during the call
// only) is the folder's path as given, a separator unless it ends in one
// (Windows: '\\' or '/', or is a drive's working folder "X:"), and the
// entry's path below it, the names joined by the platform's separator ('/';
// Windows: '\\'). `failure` is nullptr for an entry to run; otherwise the
// path is a folder's, whose tree (or part of it) is skipped:
//   - the subfolder `path` could not be opened or listed: the failure of
//     that call, its tree skipped;
//   - the subfolder `path` lies more than 512 levels (kMaxWalkDepth) below
//     the folder named: code kCodeTooManyOpenFiles, since each level holds
//     its folder open; its tree skipped;
//   - an entry of the folder `path` has a name that makes its path longer
//     than the tool's names hold (kNameCapacity): NameTooLong(), visited
//     once for the folder, at the first such entry; the entries whose paths
//     fit are walked.
using WalkVisit = void (*)(void* context, const char* path, const Failure* failure);

// Walks the tree of the folder `path` (links on `path` itself followed),
// depth first, each folder's entries in the order of their names' bytes
// (UTF-8), calling `visit` for every entry that is not a folder: files,
// links to files, dangling links and anything else. A symbolic link to a
// folder is visited as an entry and never entered; so is a Windows junction
// or other reparse point. Each subfolder is opened relative to the folder
// that listed it, never through a link. Each folder is listed whole before
// its first entry is visited, so that what a visit adds to the folder (a
// new font, a backup) is not met. Fails only where `path` itself cannot be
// opened or listed (a missing folder is kCodePathNotFound, as is a file),
// or memory runs out (after the entries visited so far).
Failure WalkFolder(const char* path, WalkVisit visit, void* context);

// True when the program expands `argument` itself as a pattern: on Windows,
// where no shell expands wildcards, an argument whose last part (after the
// last '\\' or '/', else after a drive's "X:") holds '*' or '?'. A
// wildcard in a folder part makes no pattern. Never on Linux, where the
// shell has expanded what it would.
bool IsPattern(const char* argument);

// Calls `visit` for each entry that the pattern `pattern` matches, in the
// order of their names' bytes (UTF-8), as WalkFolder orders a folder's
// entries. `path` is the entry's name as if typed: the pattern's folder part
// as given (nothing for the working folder), then the entry's name. On
// Windows the pattern's folder (a drive's working folder for "X:") is listed
// whole, and each entry's long name, never its 8.3 short name, is matched
// against the last part case-insensitively (each UTF-16 unit upper-cased,
// as Windows compares names): '*' matches any run of characters, '?' any
// one character, every other character itself. "." and ".." never match,
// nor does an entry that is hidden or a system file (as cmd's `for` and
// `dir` leave them out). A match whose path is longer than the tool's names
// hold (kNameCapacity) is visited once, as the pattern with NameTooLong().
// On Linux `pattern` is a name, visited as it is.
// Fails, visiting nothing, where the folder cannot be opened or listed (a
// missing folder is kCodePathNotFound, as is a file) or memory runs out;
// and with kCodeFileNotFound, as a missing font does, when nothing matches.
Failure ForEachMatch(const char* pattern, WalkVisit visit, void* context);

}  // namespace gaspall

#endif  // GASPALL_IO_FOLDERS_H_
