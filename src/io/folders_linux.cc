// Folders on Linux. The walk opens the folder named once, links on its path
// followed, and every folder below it relative to the folder that listed
// it, with O_NOFOLLOW: a symbolic link met on the way is an entry, never a
// way into another tree, also when it was put there after the listing.
//
// A folder is listed whole, its names sorted, before any of its entries is
// visited, so that a visit may add files to the folder (a run's new font,
// its backup) without the walk meeting them. The listing reads through a
// duplicate of the folder's descriptor, closed with the listing; the
// descriptor itself stays open while the folders below are walked, as the
// one they are opened relative to: a walk holds one descriptor for each
// level it is in, at most kMaxWalkDepth + 1, and one more while it lists.
#include "io/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/codes.h"
#include "io/folder_listing.h"
#include "io/platform.h"
#include "io/platform_linux.h"

namespace gaspall {

PathKind KindOfPath(const char* path) {
  struct stat info;
  if (stat(path, &info) == 0) return S_ISDIR(info.st_mode) ? PathKind::kFolder : PathKind::kOther;
  // A link that leads nowhere (or round in a loop) is an entry all the same.
  return lstat(path, &info) == 0 ? PathKind::kOther : PathKind::kNothing;
}

bool EntryExists(const char* path) {
  struct stat info;
  return lstat(path, &info) == 0;
}

namespace {

// A descriptor that is closed when it goes; a failed close changes nothing
// of a walk that only read.
struct Descriptor {
  explicit Descriptor(int fd) : Fd(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (Fd >= 0) close(Fd);
  }
  const int Fd;
};

bool EndsInSeparator(const char* path, size_t length) {
  return length > 0 && path[length - 1] == '/';
}

// Reads every entry of the folder open as `folder` but "." and ".." into
// `listing`, sorted; each is marked to be entered when it is a folder itself
// (a symbolic link to one is not).
Failure ListFolder(int folder, FolderListing& listing) {
  const int copy = fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return Noticed(ErrnoFailure(errno));
  DIR* const stream = fdopendir(copy);
  if (stream == nullptr) {
    const int err = errno;
    close(copy);
    return Noticed(ErrnoFailure(err));
  }
  Failure result = Succeeded();
  for (;;) {
    errno = 0;
    const dirent* const entry = readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) result = Noticed(ErrnoFailure(errno));
      break;
    }
    const char* const name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    bool enter = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      // A file system that does not say: the entry itself is looked at. One
      // that is gone by now is visited, and its run tells.
      struct stat info;
      enter = fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
    }
    result = listing.Add(name, std::strlen(name), enter);
    if (result.Failed()) break;
  }
  closedir(stream);  // closes the copy
  if (!result.Failed()) listing.Sort();
  return result;
}

struct Walk {
  WalkVisit Visit;
  void* Context;
  WalkPath Path{'/', EndsInSeparator};
};

void VisitFailure(Walk& walk, const Failure& failure) {
  walk.Visit(walk.Context, walk.Path.Text(), &failure);
}

// Walks the subfolder `name` of `parent`, `depth` levels below the folder
// named, whose path the walk is at. Fails only where memory runs out; any
// other failure is visited.
Failure WalkSubfolder(Walk& walk, int parent, const char* name, int depth) {
  if (depth > kMaxWalkDepth) {
    VisitFailure(walk, Noticed(FileFailure(kCodeTooManyOpenFiles)));
    return Succeeded();
  }
  const int fd = RetryInterrupted(
      [&] { return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP || err == ENOTDIR) {
      // No longer a folder (a link or a file took its name since the
      // listing): an entry like any other.
      walk.Visit(walk.Context, walk.Path.Text(), nullptr);
    } else {
      VisitFailure(walk, Noticed(ErrnoFailure(err)));
    }
    return Succeeded();
  }
  const Descriptor folder(fd);
  FolderListing listing;
  const Failure listed = ListFolder(folder.Fd, listing);
  if (listed.Kind == FailureKind::kMemory) return listed;
  if (listed.Failed()) {
    VisitFailure(walk, listed);
    return Succeeded();
  }
  return WalkEntries(walk, folder.Fd, listing, depth);
}

}  // namespace

Failure WalkFolder(const char* path, WalkVisit visit, void* context) {
  Walk walk{visit, context};
  if (!walk.Path.Start(path)) return Noticed(NameTooLong());
  const int fd =
      RetryInterrupted([&] { return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  // The path names a folder: a missing entry on it is a path not found.
  if (fd < 0) return Noticed(FileFailure(IoCodeFromErrno(errno, errno == ENOENT)));
  const Descriptor folder(fd);
  FolderListing listing;
  GASPALL_TRY(ListFolder(folder.Fd, listing));
  return WalkEntries(walk, folder.Fd, listing, 0);
}

// The shell has expanded the command line's patterns: what is left is a
// name like any other.
bool IsPattern(const char*) { return false; }

Failure ForEachMatch(const char* pattern, WalkVisit visit, void* context) {
  visit(context, pattern, nullptr);
  return Succeeded();
}

}  // namespace gaspall
