// Folders on Windows. The walk opens the folder named once by its path
// (CreateFileW, reparse points on the path followed), and every folder
// below it by its bare name relative to the handle of the folder that
// listed it (NtCreateFile with that handle as the root), opening a reparse
// point itself rather than what it leads to: a junction or symbolic link
// met on the way is an entry, never a way into another tree, also when it
// was put there after the listing. Folders are listed through their handles
// (GetFileInformationByHandleEx), so no path is resolved again below the
// folder named and no path length limit applies on the way down.
//
// A folder is listed whole, its names converted to UTF-8 and sorted by
// their bytes, before any of its entries is visited, so that a visit may add
// files to the folder (a run's new font, its backup) without the walk
// meeting them. A folder's handle stays open while the folders below it are
// walked: a walk holds one handle for each level it is in, at most
// kMaxWalkDepth + 1.
//
// A pattern of an option run's command line is matched here too, since no
// Windows shell expands one: its folder is opened and listed as a walk's,
// and the program itself compares each long name with the pattern, as
// Windows' own matching would also take a name whose 8.3 short name
// matches.
#include "io/folders.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX  // the C++ library's configuration may have set it
#define NOMINMAX
#endif
#include <windows.h>
#undef DeleteFile  // windows.h makes it a macro; the tool has a function of that name

#include <winternl.h>  // the native calls of ntdll

// How Windows upper-cases a UTF-16 unit to compare names (ntdll; the
// toolchain's user-mode headers leave it out).
extern "C" NTSYSAPI WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR unit);

#include <cstdint>
#include <cstring>

#include "base/codes.h"
#include "base/memory.h"
#include "io/command_line.h"
#include "io/folder_listing.h"
#include "io/platform.h"
#include "io/platform_windows.h"

namespace gaspall {

namespace {

// Others may read, write, rename and delete what the walk has open.
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The bytes of one listing call's answer.
constexpr size_t kListingBytes = 64 << 10;

// A UTF-16 text of up to kNameCapacity units, its NUL included.
struct WideText {
  wchar_t Text[kNameCapacity];
  size_t Length = 0;
};

// `text` (UTF-8) as Windows takes it: NO_ERROR, or the error of a name that
// is too long or is no text.
DWORD Widen(const char* text, WideText& out) {
  const long length = Utf16FromUtf8(text, out.Text, kNameCapacity);
  if (length == kTextDoesNotFit) return ERROR_FILENAME_EXCED_RANGE;
  if (length < 0) return ERROR_INVALID_NAME;
  out.Length = static_cast<size_t>(length);
  return NO_ERROR;
}

// A handle that is closed when it goes.
struct HeldHandle {
  explicit HeldHandle(HANDLE handle) : Handle(handle) {}
  HeldHandle(const HeldHandle&) = delete;
  HeldHandle& operator=(const HeldHandle&) = delete;
  ~HeldHandle() { CloseHandle(Handle); }
  const HANDLE Handle;
};

}  // namespace

PathKind KindOfPath(const char* path) {
  WideText wide;
  if (Widen(path, wide) != NO_ERROR) return PathKind::kNothing;
  // Opened to read its attributes only, which no sharing mode refuses.
  const HANDLE handle = CreateFileW(wide.Text, FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    BY_HANDLE_FILE_INFORMATION info;
    const bool folder = GetFileInformationByHandle(handle, &info) &&
                        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    CloseHandle(handle);
    return folder ? PathKind::kFolder : PathKind::kOther;
  }
  // What cannot be opened may still be seen in its folder's listing: a link
  // that leads nowhere is an entry, a folder that refuses its attributes a
  // folder all the same.
  const DWORD attributes = GetFileAttributesW(wide.Text);
  if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::kNothing;
  const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  return folder ? PathKind::kFolder : PathKind::kOther;
}

bool EntryExists(const char* path) {
  WideText wide;
  if (Widen(path, wide) != NO_ERROR) return false;
  // The entry itself: GetFileAttributesW does not follow a reparse point.
  return GetFileAttributesW(wide.Text) != INVALID_FILE_ATTRIBUTES;
}

namespace {

// True when a name may follow `path` without a separator: it ends in one,
// or is a drive's working folder ("C:"), whose entries are "C:name".
bool EndsFolder(const char* path, size_t length) {
  if (length == 0) return false;
  const char last = path[length - 1];
  if (last == '\\' || last == '/') return true;
  const char drive = path[0];
  return length == 2 && last == ':' &&
         ((drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z'));
}

struct Walk {
  WalkVisit Visit;
  void* Context;
  WalkPath Path{'\\', EndsFolder};
  uint64_t* Answer = nullptr;  // kListingBytes, for the listing calls
  WideText Wide{};             // a name on its way to a call
  char Utf8[kNameCapacity] = {};  // a name on its way to the listing
};

void VisitFailure(Walk& walk, const Failure& failure) {
  walk.Visit(walk.Context, walk.Path.Text(), &failure);
}

// The character that starts at `name[at]` of a name of `length` units: 2
// units for a surrogate pair, else 1.
size_t CharacterUnits(const wchar_t* name, size_t length, size_t at) {
  const bool pair = name[at] >= 0xD800 && name[at] <= 0xDBFF && at + 1 < length &&
                    name[at + 1] >= 0xDC00 && name[at + 1] <= 0xDFFF;
  return pair ? 2 : 1;
}

// True when the name of `length` units matches `pattern` (NUL-terminated,
// upper-cased): '*' any run of characters, '?' any one character, each other
// unit the same as the name's upper-cased. The last '*' met takes one more
// character at a time when what follows it does not match.
bool MatchesPattern(const wchar_t* name, size_t length, const wchar_t* pattern) {
  size_t n = 0;
  size_t p = 0;
  bool starred = false;
  size_t star_p = 0;  // the pattern after the last '*'
  size_t star_n = 0;  // where that '*' stopped taking the name
  while (n < length) {
    const wchar_t unit = pattern[p];
    if (unit == L'*') {
      starred = true;
      star_p = ++p;
      star_n = n;
    } else if (unit == L'?') {
      n += CharacterUnits(name, length, n);
      ++p;
    } else if (unit != L'\0' && unit == RtlUpcaseUnicodeChar(name[n])) {
      ++n;
      ++p;
    } else if (starred) {
      star_n += CharacterUnits(name, length, star_n);
      n = star_n;
      p = star_p;
    } else {
      return false;
    }
  }
  while (pattern[p] == L'*') ++p;
  return pattern[p] == L'\0';
}

// Reads every entry of the folder open as `folder` but "." and ".." into
// `listing`, sorted; each is marked to be entered when it is a folder and
// not a reparse point. With a `pattern` (upper-cased), only the entries
// whose names match it and that are neither hidden nor system files.
Failure ListFolder(Walk& walk, HANDLE folder, FolderListing& listing,
                   const wchar_t* pattern = nullptr) {
  for (;;) {
    if (!GetFileInformationByHandleEx(folder, FileIdBothDirectoryInfo, walk.Answer,
                                      kListingBytes)) {
      const DWORD error = GetLastError();
      if (error == ERROR_NO_MORE_FILES) break;
      return Noticed(FailWindows(error));
    }
    const auto* at = reinterpret_cast<const uint8_t*>(walk.Answer);
    for (;;) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
      const size_t units = entry->FileNameLength / sizeof(wchar_t);
      const DWORD attributes = entry->FileAttributes;
      // With a pattern, the entries it does not take are passed over.
      const bool taken =
          pattern == nullptr ||
          ((attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) == 0 &&
           MatchesPattern(entry->FileName, units, pattern));
      if (taken) {
        // A name no file system makes (above 4095 units, or no text) cannot
        // be named in a path: the folder cannot be walked whole.
        if (units >= kNameCapacity) return Noticed(FailWindows(ERROR_FILENAME_EXCED_RANGE));
        std::memcpy(walk.Wide.Text, entry->FileName, units * sizeof(wchar_t));
        walk.Wide.Text[units] = L'\0';
        const long length = Utf8FromUtf16(walk.Wide.Text, walk.Utf8, sizeof walk.Utf8);
        if (length < 0) return Noticed(FailWindows(ERROR_FILENAME_EXCED_RANGE));
        const bool dots = std::strcmp(walk.Utf8, ".") == 0 || std::strcmp(walk.Utf8, "..") == 0;
        if (!dots && units > 0) {
          const bool enter = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                             (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
          GASPALL_TRY(listing.Add(walk.Utf8, static_cast<size_t>(length), enter));
        }
      }
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
  listing.Sort();
  return Succeeded();
}

// Walks the subfolder `name` of `parent`, `depth` levels below the folder
// named, whose path the walk is at. Fails only where memory runs out; any
// other failure is visited.
Failure WalkSubfolder(Walk& walk, HANDLE parent, const char* name, int depth) {
  if (depth > kMaxWalkDepth) {
    VisitFailure(walk, Noticed(FileFailure(kCodeTooManyOpenFiles)));
    return Succeeded();
  }
  const DWORD widened = Widen(name, walk.Wide);
  if (widened != NO_ERROR) {
    VisitFailure(walk, Noticed(FailWindows(widened)));
    return Succeeded();
  }
  // The name exactly as listed: no case folding where the folder tells
  // names apart by case.
  UNICODE_STRING text;
  text.Buffer = walk.Wide.Text;
  text.Length = static_cast<USHORT>(walk.Wide.Length * sizeof(wchar_t));
  text.MaximumLength = text.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, 0, parent, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE handle = nullptr;
  const NTSTATUS status = NtCreateFile(
      &handle, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, &attributes, &io, nullptr,
      FILE_ATTRIBUTE_NORMAL, kShareAll, FILE_OPEN,
      FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT |
          FILE_SYNCHRONOUS_IO_NONALERT,
      nullptr, 0);
  if (!NT_SUCCESS(status)) {
    const DWORD error = RtlNtStatusToDosError(status);
    if (error == ERROR_DIRECTORY) {
      // No longer a folder (a file took its name since the listing): an
      // entry like any other.
      walk.Visit(walk.Context, walk.Path.Text(), nullptr);
    } else {
      VisitFailure(walk, Noticed(FailWindows(error)));
    }
    return Succeeded();
  }
  const HeldHandle folder(handle);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(folder.Handle, &info)) {
    VisitFailure(walk, Noticed(FailWindows(GetLastError())));
    return Succeeded();
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // A junction or link that took the folder's name since the listing: it
    // was opened itself, and is not entered.
    walk.Visit(walk.Context, walk.Path.Text(), nullptr);
    return Succeeded();
  }
  FolderListing listing;
  const Failure listed = ListFolder(walk, folder.Handle, listing);
  if (listed.Kind == FailureKind::kMemory) return listed;
  if (listed.Failed()) {
    VisitFailure(walk, listed);
    return Succeeded();
  }
  return WalkEntries(walk, folder.Handle, listing, depth);
}

// The walk's answer block, given back when it goes.
struct AnswerBlock {
  explicit AnswerBlock(uint64_t*& block) : Block(block) {}
  AnswerBlock(const AnswerBlock&) = delete;
  AnswerBlock& operator=(const AnswerBlock&) = delete;
  ~AnswerBlock() { Release(Block); }
  uint64_t*& Block;
};

// Makes the walk's answer block and opens the folder `path` names (reparse
// points on the path followed) to be listed, in `handle`. A missing entry
// on the path is a path not found, and so is a file.
Failure OpenNamedFolder(Walk& walk, const char* path, HANDLE& handle) {
  GASPALL_TRY(AllocateArray(kListingBytes / sizeof(uint64_t), walk.Answer));
  const DWORD widened = Widen(path, walk.Wide);
  if (widened != NO_ERROR) return Noticed(FailWindows(widened));
  handle = CreateFileW(walk.Wide.Text, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                       kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return Noticed(FailWindows(error == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : error));
  }
  BY_HANDLE_FILE_INFORMATION info;
  DWORD error = NO_ERROR;
  if (!GetFileInformationByHandle(handle, &info)) {
    error = GetLastError();
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    error = ERROR_PATH_NOT_FOUND;
  }
  if (error != NO_ERROR) {
    CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
    return Noticed(FailWindows(error));
  }
  return Succeeded();
}

// Where the last part of `argument` (`length` bytes) starts: after its last
// separator, else after a drive's "X:", else at 0.
size_t LastPartStart(const char* argument, size_t length) {
  for (size_t i = length; i > 0; --i) {
    if (argument[i - 1] == '\\' || argument[i - 1] == '/') return i;
  }
  return length >= 2 && EndsFolder(argument, 2) ? 2 : 0;
}

}  // namespace

Failure WalkFolder(const char* path, WalkVisit visit, void* context) {
  Walk walk{visit, context};
  if (!walk.Path.Start(path)) return Noticed(NameTooLong());
  const AnswerBlock answer(walk.Answer);
  HANDLE handle = INVALID_HANDLE_VALUE;
  GASPALL_TRY(OpenNamedFolder(walk, path, handle));
  const HeldHandle folder(handle);
  FolderListing listing;
  GASPALL_TRY(ListFolder(walk, folder.Handle, listing));
  return WalkEntries(walk, folder.Handle, listing, 0);
}

bool IsPattern(const char* argument) {
  const size_t length = std::strlen(argument);
  const char* const last = argument + LastPartStart(argument, length);
  return std::strpbrk(last, "*?") != nullptr;
}

Failure ForEachMatch(const char* pattern, WalkVisit visit, void* context) {
  Walk walk{visit, context};
  const size_t length = std::strlen(pattern);
  const size_t folder_length = LastPartStart(pattern, length);
  // The folder part as given, and the name Windows opens it by: the working
  // folder for none, a drive's working folder for "X:".
  NameBuffer path;
  if (folder_length + 2 > kNameCapacity) return Noticed(NameTooLong());
  std::memcpy(path, pattern, folder_length);
  const bool working = folder_length == 0 || pattern[folder_length - 1] == ':';
  path[folder_length] = working ? '.' : '\0';
  path[folder_length + 1] = '\0';
  WideText last;
  const DWORD widened = Widen(pattern + folder_length, last);
  if (widened != NO_ERROR) return Noticed(FailWindows(widened));
  for (size_t i = 0; i < last.Length; ++i) last.Text[i] = RtlUpcaseUnicodeChar(last.Text[i]);
  const AnswerBlock answer(walk.Answer);
  HANDLE handle = INVALID_HANDLE_VALUE;
  GASPALL_TRY(OpenNamedFolder(walk, path, handle));
  FolderListing listing;
  {
    const HeldHandle folder(handle);
    GASPALL_TRY(ListFolder(walk, folder.Handle, listing, last.Text));
  }
  if (listing.Count() == 0) return Noticed(FileFailure(kCodeFileNotFound));
  bool too_long_told = false;
  for (size_t i = 0; i < listing.Count(); ++i) {
    const char* const name = listing.Name(i);
    const size_t name_length = std::strlen(name);
    if (folder_length + name_length + 1 > kNameCapacity) {
      if (!too_long_told) {
        const Failure too_long = Noticed(NameTooLong());
        visit(context, pattern, &too_long);
      }
      too_long_told = true;
      continue;
    }
    std::memcpy(path + folder_length, name, name_length + 1);
    visit(context, path, nullptr);
  }
  return Succeeded();
}

}  // namespace gaspall
