// The platform layer on Windows.
//
// Names arrive as UTF-8 and are handed to the wide calls. A run opens the
// font's folder once, by the folder part of the font path's full form
// (GetFullPathNameW), and from then on every name it uses is a bare name
// looked up in that open folder: the native calls take a folder's handle as
// the root of a name (NtCreateFile for every open and create,
// NtSetInformationFile's rename for the move aside, the move back and the
// new font's name), so a folder on the path that someone renames or swaps
// for a junction meanwhile changes nothing. The Win32 calls would resolve a
// full path again each time. Every name the run uses is checked against
// Windows' classic 260-unit limit before anything is moved
// (CheckNameLimits), so the tool behaves the same on systems with and
// without long paths.
#include "io/platform_windows.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX  // the C++ library's configuration may have set it
#define NOMINMAX
#endif
#include <windows.h>
// windows.h names a function of its own DeleteFile; here it is the tool's.
#undef DeleteFile

#include <bcrypt.h>
#include <winternl.h>  // the native calls of ntdll

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "base/codes.h"
#include "base/memory.h"
#include "io/command_line.h"
#include "io/platform.h"

// For tests: the operation or step `call` fails here when the platform gate
// says so (platform.h), as a call that failed with ERROR_GEN_FAILURE, left
// for the caller's check to mark.
#define GASPALL_GATE(call)                                                  \
  do {                                                                      \
    if (!PlatformCallAllowed(call)) return FailWindows(ERROR_GEN_FAILURE); \
  } while (false)

namespace gaspall {

Failure FailWindows(uint32_t error) { return FileFailure(IoCodeFromWindowsError(error)); }
Failure FailWithLastError() { return FailWindows(GetLastError()); }

namespace {

// Large transfers go in pieces that one ReadFile or WriteFile takes.
constexpr uint64_t kMaxTransfer = uint64_t{1} << 30;

// Others may read, write, rename and delete what the run has open, unless a
// call says otherwise.
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE Handle(const ByteFile& file) { return reinterpret_cast<HANDLE>(file.Handle); }
HANDLE FolderHandle(const FontFolder& folder) { return reinterpret_cast<HANDLE>(folder.Handle); }

// The failure of a call that left `error` (GetLastError()).

// The Windows error that a native call's status stands for, as the Win32
// call that makes the same native call would report it: the failure codes
// are those of the Win32 calls (2, 3, 5, 32, 183...).
DWORD ErrorOfStatus(NTSTATUS status) { return RtlNtStatusToDosError(status); }
Failure FailStatus(NTSTATUS status) { return FailWindows(ErrorOfStatus(status)); }

// A name as Windows takes it: UTF-16, NUL-terminated, and its length.
struct WideName {
  wchar_t Text[kNameCapacity];
  size_t Length = 0;
};

// `name` as Windows takes it: 0, or the Windows error of a name that is too
// long or is no text.
DWORD ConvertName(const char* name, WideName& out) {
  const long length = Utf16FromUtf8(name, out.Text, kNameCapacity);
  if (length == kTextDoesNotFit) return ERROR_FILENAME_EXCED_RANGE;
  if (length < 0) return ERROR_INVALID_NAME;
  out.Length = static_cast<size_t>(length);
  return NO_ERROR;
}

// The same as a file operation: fails as Windows would for such a name.
Failure Widen(const char* name, WideName& out) {
  const DWORD error = ConvertName(name, out);
  return error == NO_ERROR ? Succeeded() : FailWindows(error);
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The full form of `path` (GetFullPathNameW: made absolute from the working
// directory, "." and ".." resolved, '/' turned into '\'), and where its last
// component begins.
Failure FullWidePath(const char* path, WideName& full, size_t& name_start) {
  WideName wide;
  const Failure widened = Widen(path, wide);
  if (widened.Failed()) return widened;
  const DWORD length = GetFullPathNameW(wide.Text, kNameCapacity, full.Text, nullptr);
  if (length == 0) return FailWithLastError();
  if (length >= kNameCapacity) return FailWindows(ERROR_FILENAME_EXCED_RANGE);
  full.Length = length;
  name_start = length;
  while (name_start > 0 && !IsSeparator(full.Text[name_start - 1])) --name_start;
  return Succeeded();
}

// Opens `length` units of `name`, a bare name (or none, for `root` itself),
// in what `root` has open: a folder, or a file that is opened once more.
// The name is looked up in the very folder the handle holds, whatever its
// path is now. Synchronous, so that positioned ReadFile and WriteFile work
// on the handle.
NTSTATUS OpenRelative(HANDLE root, const wchar_t* name, size_t length, ACCESS_MASK access,
                      ULONG share, ULONG disposition, ULONG options, HANDLE& out) {
  UNICODE_STRING text;
  text.Buffer = const_cast<wchar_t*>(name);
  text.Length = static_cast<USHORT>(length * sizeof(wchar_t));
  text.MaximumLength = text.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, root, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE handle = nullptr;
  const NTSTATUS status =
      NtCreateFile(&handle, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                   share, disposition, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  out = NT_SUCCESS(status) ? handle : INVALID_HANDLE_VALUE;
  return status;
}

// OpenRelative for the entry `name` of `folder`, as `file`.
NTSTATUS OpenInFolder(const FontFolder& folder, const WideName& name, ACCESS_MASK access,
                      ULONG share, ULONG disposition, ULONG options, ByteFile& file) {
  HANDLE handle;
  const NTSTATUS status = OpenRelative(FolderHandle(folder), name.Text, name.Length, access, share,
                                       disposition, options, handle);
  if (NT_SUCCESS(status)) file.Handle = reinterpret_cast<intptr_t>(handle);
  return status;
}

// Opens the file that `held` has open once more, as `file`, with `access`:
// no name is looked up.
NTSTATUS Reopen(const ByteFile& held, ACCESS_MASK access, ULONG share, ULONG options,
                ByteFile& file) {
  HANDLE handle;
  const NTSTATUS status =
      OpenRelative(Handle(held), L"", 0, access, share, FILE_OPEN, options, handle);
  if (NT_SUCCESS(status)) file.Handle = reinterpret_cast<intptr_t>(handle);
  return status;
}

// Closes a handle whose close can fail the run no more.
void CloseQuietly(ByteFile& file) {
  if (file.IsOpen()) CloseHandle(Handle(file));
  file.Handle = -1;
}

// Renames the file or entry that `file` has open (with DELETE access) to
// the bare name `to` in `folder`, replacing a file of that name only when
// `replace`. The rename goes through the handle, so it moves exactly that
// entry, and into the folder the folder's handle holds.
NTSTATUS RenameInFolder(const ByteFile& file, const FontFolder& folder, const WideName& to,
                        bool replace) {
  alignas(FILE_RENAME_INFORMATION)
      uint8_t buffer[sizeof(FILE_RENAME_INFORMATION) + sizeof(wchar_t) * kNameCapacity];
  std::memset(buffer, 0, sizeof(FILE_RENAME_INFORMATION));
  auto* rename = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer);
  rename->ReplaceIfExists = replace ? TRUE : FALSE;
  rename->RootDirectory = FolderHandle(folder);
  rename->FileNameLength = static_cast<ULONG>(to.Length * sizeof(wchar_t));
  std::memcpy(rename->FileName, to.Text, to.Length * sizeof(wchar_t));
  IO_STATUS_BLOCK io{};
  return NtSetInformationFile(Handle(file), &io, rename,
                              static_cast<ULONG>(sizeof(FILE_RENAME_INFORMATION) +
                                                 to.Length * sizeof(wchar_t)),
                              FileRenameInformation);
}

// A position for a positioned ReadFile or WriteFile.
OVERLAPPED At(uint64_t position) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(position);
  at.OffsetHigh = static_cast<DWORD>(position >> 32);
  return at;
}

}  // namespace

// ---------------------------------------------------------------------------
// Files

ByteFile::~ByteFile() {
  if (IsOpen()) CloseHandle(reinterpret_cast<HANDLE>(Handle));
}

Failure ReadFileFacts(const ByteFile& file, FileFacts& facts) {
  facts = FileFacts{};
  GASPALL_GATE("ReadFileFacts");
  SetLastError(NO_ERROR);
  const DWORD type = GetFileType(Handle(file));
  if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return FailWithLastError();
  // A console, printer port, pipe or socket: nothing more to know of it.
  if (type != FILE_TYPE_DISK) return Succeeded();
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(Handle(file), &info)) return FailWithLastError();
  // A reparse point that is a file (a symbolic link to a file, or a file
  // that a filter keeps elsewhere) is a regular file too; Link tells it.
  facts.Regular = (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
  facts.Link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  // Windows has no permission bits, owner or group of this kind: they stay 0.
  facts.Size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  facts.Device = info.dwVolumeSerialNumber;
  facts.Inode = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  return Succeeded();
}

Failure CloseFile(ByteFile& file) {
  const HANDLE handle = Handle(file);
  file.Handle = -1;
  if (!CloseHandle(handle)) return FailWithLastError();
  GASPALL_GATE("CloseFile");
  return Succeeded();
}

Failure ReadUpTo(const ByteFile& file, uint64_t position, void* buffer, uint64_t count,
                  uint64_t& got) {
  got = 0;
  GASPALL_GATE("ReadUpTo");
  auto* bytes = static_cast<uint8_t*>(buffer);
  while (got < count) {
    const uint64_t piece = count - got < kMaxTransfer ? count - got : kMaxTransfer;
    OVERLAPPED at = At(position + got);
    DWORD read_now = 0;
    if (!ReadFile(Handle(file), bytes + got, static_cast<DWORD>(piece), &read_now, &at)) {
      const DWORD error = GetLastError();
      if (error == ERROR_HANDLE_EOF) break;  // a position at or past the end
      return FailWindows(error);
    }
    if (read_now == 0) break;  // the end of the file
    got += read_now;
  }
  return Succeeded();
}

Failure WritePieces(const ByteFile& file, const WritePiece* pieces, int count, uint64_t position,
                     uint64_t& written) {
  written = 0;
  GASPALL_GATE("WritePieces");
  for (int i = 0; i < count; ++i) {
    const auto* data = static_cast<const uint8_t*>(pieces[i].Data);
    uint64_t left = pieces[i].Size;
    while (left > 0) {
      const uint64_t piece = left < kMaxTransfer ? left : kMaxTransfer;
      OVERLAPPED at = At(position + written);
      DWORD put = 0;
      if (!WriteFile(Handle(file), data, static_cast<DWORD>(piece), &put, &at)) {
        return FailWithLastError();
      }
      if (put == 0) return FileFailure(kCodeDiskFull);
      written += put;
      data += put;
      left -= put;
    }
  }
  return Succeeded();
}

// ---------------------------------------------------------------------------
// The font's folder

namespace {

// The part of `path` after its last separator; after "X:" for a path on a
// drive's working folder ("C:face.ttf").
const char* LastComponent(const char* path) {
  const char* name = path;
  if (((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
      path[1] == ':') {
    name = path + 2;
  }
  for (const char* at = name; *at != '\0'; ++at) {
    if (*at == '\\' || *at == '/') name = at + 1;
  }
  return name;
}

// The facts of the entry `name` in `folder`, the entry itself judged (a
// reparse point is not followed).
Failure EntryFacts(const FontFolder& folder, const WideName& name, FileFacts& facts) {
  ByteFile entry;
  const NTSTATUS status = OpenInFolder(folder, name, FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN,
                                       FILE_OPEN_REPARSE_POINT, entry);
  if (!NT_SUCCESS(status)) return FailStatus(status);
  const Failure looked_at = ReadFileFacts(entry, facts);
  CloseQuietly(entry);
  return looked_at;
}

}  // namespace

Failure OpenFontFolder(const char* path, FontFolder& folder) {
  folder.Syncable = false;  // Windows has no call that flushes a folder's entries
  folder.Name = LastComponent(path);
  GASPALL_GATE("OpenFontFolder");
  // No path at all names no folder.
  if (path[0] == '\0') return FailWindows(ERROR_PATH_NOT_FOUND);
  WideName full;
  size_t name_start = 0;
  const Failure expanded = FullWidePath(path, full, name_start);
  if (expanded.Failed()) return expanded;
  // A name that Windows reads as a device (NUL, CON, COM1...) stands in no
  // folder: its full form is \\.\ and the device's name.
  if (full.Length > 4 && std::wcsncmp(full.Text, L"\\\\.\\", 4) == 0 && name_start == 4) {
    return FileFailure(kCodeNotRegularFile);
  }
  if (folder.Name[0] == '\0' || std::strcmp(folder.Name, ".") == 0 ||
      std::strcmp(folder.Name, "..") == 0) {
    // "x\", "x\.", "x\.." and "C:" name a folder, which the full form holds
    // whole: that folder is opened itself, and the name left empty (the end
    // of `path`).
    folder.Name += std::strlen(folder.Name);
  } else {
    full.Text[name_start] = L'\0';  // the folder part
    full.Length = name_start;
  }
  // Without a separator at its end, but for a drive's root ("Z:\"): where
  // the folder part names a file, it is opened, and refused below, rather
  // than failing as an invalid name.
  if (full.Length > 1 && IsSeparator(full.Text[full.Length - 1]) &&
      full.Text[full.Length - 2] != L':') {
    full.Text[--full.Length] = L'\0';
  }
  // Sharing everything: others may go on using and renaming the folder. The
  // handle needs no access of its own for the names opened and renamed in
  // it, whose access is checked on the folder and the entries themselves;
  // its attributes tell that it is a folder.
  const HANDLE handle =
      CreateFileW(full.Text, FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    // A folder on the way that is missing is a path not found.
    const DWORD error = GetLastError();
    return FailWindows(error == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : error);
  }
  BY_HANDLE_FILE_INFORMATION info;
  const bool is_folder = GetFileInformationByHandle(handle, &info) &&
                         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (!is_folder) {
    // A file where the folder should be: no such path either.
    CloseHandle(handle);
    return FailWindows(ERROR_PATH_NOT_FOUND);
  }
  folder.Handle = reinterpret_cast<intptr_t>(handle);
  return Succeeded();
}

FontFolder::~FontFolder() {
  if (IsOpen()) CloseHandle(FolderHandle(*this));
}

// The file is opened for reading only, whether or not the run may write it:
// the run opens it for writing by itself (OpenForWriting), so that nobody
// else may write it from then on.
Failure LookAtFont(const FontFolder& folder, LookedFont& look, bool) {
  GASPALL_GATE("LookAtFont");
  WideName name;
  Failure result = Widen(folder.Name, name);
  if (result.Failed()) return result;
  // The entry itself (a reparse point not followed), with the right to move
  // it. Where that right is refused, or another program's handle does not
  // let the font be renamed, it is held without it (EntryMovable false): a
  // run that only reads the font (--check) goes on, and MoveAside then asks
  // for the right itself and fails, before anything moves, as Windows says.
  NTSTATUS status = OpenInFolder(folder, name, DELETE | FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN,
                                 FILE_OPEN_REPARSE_POINT, look.Entry);
  look.EntryMovable = NT_SUCCESS(status);
  if (!NT_SUCCESS(status) && (ErrorOfStatus(status) == ERROR_ACCESS_DENIED ||
                              ErrorOfStatus(status) == ERROR_SHARING_VIOLATION)) {
    status = OpenInFolder(folder, name, FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN,
                          FILE_OPEN_REPARSE_POINT, look.Entry);
  }
  if (!NT_SUCCESS(status)) return FailStatus(status);
  result = ReadFileFacts(look.Entry, look.EntryFacts);
  if (result.Failed()) return result;
  // What the bytes come from: the entry, or, for a reparse point, the file
  // it leads to, opened through it from the folder without access to its
  // bytes, to be judged before it is opened for reading.
  look.Facts = look.EntryFacts;
  look.Reopenable = false;  // Windows has no unnamed files to name later
  if (look.EntryFacts.Link) {
    ByteFile target;
    status = OpenInFolder(folder, name, FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, 0, target);
    if (!NT_SUCCESS(status)) return FailStatus(status);
    result = ReadFileFacts(target, look.Facts);
    CloseQuietly(target);
    if (result.Failed()) return result;
  }
  result = FailUnless(look.Facts.Regular, kCodeNotRegularFile);
  if (result.Failed()) return result;
  // Opened for reading by its name in the folder once more (a reparse point
  // followed only if the entry was one), sharing everything: others may go
  // on reading, writing and renaming it. It must be the file judged.
  // (Opening the held handle once more would look up no name on Windows,
  // but Wine opens it again by the path it was opened under, which need not
  // lead into this folder any more.)
  const ULONG follow = look.EntryFacts.Link ? 0 : FILE_OPEN_REPARSE_POINT;
  status = OpenInFolder(folder, name, GENERIC_READ, kShareAll, FILE_OPEN,
                        FILE_NON_DIRECTORY_FILE | follow, look.Content);
  if (!NT_SUCCESS(status)) return FailStatus(status);
  FileFacts now;
  result = ReadFileFacts(look.Content, now);
  if (result.Failed()) return result;
  return FailUnless(SameFile(now, look.Facts), kCodeFileReplaced);
}

bool NameTaken(const FontFolder& folder, const char* name) {
  if (!PlatformCallAllowed("NameTaken")) return false;
  WideName wide;
  if (ConvertName(name, wide) != NO_ERROR) return false;  // no such name can exist
  ByteFile entry;
  if (!NT_SUCCESS(OpenInFolder(folder, wide, FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN,
                               FILE_OPEN_REPARSE_POINT, entry))) {
    return false;
  }
  // Its attributes alone (which Wine gives also for a folder that has been
  // renamed since it was opened).
  FILE_BASIC_INFO info;
  const bool taken =
      GetFileInformationByHandleEx(Handle(entry), FileBasicInfo, &info, sizeof info) &&
      (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  CloseQuietly(entry);
  return taken;
}

bool NameTakenFailure(const Failure& failure) {
  return failure.Kind == FailureKind::kFile &&
         (failure.Code == IoCodeFromWindowsError(ERROR_ALREADY_EXISTS) ||
          failure.Code == IoCodeFromWindowsError(ERROR_FILE_EXISTS));
}

Failure LookAtOutput(const FontFolder& folder, bool& exists, FileFacts& facts) {
  exists = false;
  GASPALL_GATE("LookAtOutput");
  WideName wide;
  const Failure widened = Widen(folder.Name, wide);
  if (widened.Failed()) return widened;
  ByteFile file;
  const NTSTATUS status =
      OpenInFolder(folder, wide, FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, 0, file);
  if (!NT_SUCCESS(status)) {
    const DWORD error = ErrorOfStatus(status);
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return Succeeded();
    return FailStatus(status);
  }
  exists = true;
  const Failure facts_read = ReadFileFacts(file, facts);
  CloseQuietly(file);
  return facts_read;
}

Failure DeleteFile(const FontFolder& folder, const char* name) {
  GASPALL_GATE("DeleteFile");
  WideName wide;
  const Failure widened = Widen(name, wide);
  if (widened.Failed()) return widened;
  // The entry itself, never a folder, deleted through its handle as
  // DeleteFileW does.
  ByteFile entry;
  NTSTATUS status = OpenInFolder(folder, wide, DELETE, kShareAll, FILE_OPEN,
                                 FILE_OPEN_REPARSE_POINT | FILE_NON_DIRECTORY_FILE, entry);
  if (!NT_SUCCESS(status)) return FailStatus(status);
  FILE_DISPOSITION_INFORMATION disposition{TRUE};
  IO_STATUS_BLOCK io{};
  status = NtSetInformationFile(Handle(entry), &io, &disposition, sizeof disposition,
                                FileDispositionInformation);
  CloseQuietly(entry);  // the entry goes as its last handle is closed
  if (!NT_SUCCESS(status)) return FailStatus(status);
  return Succeeded();
}

namespace {

// Renames the entry that `mover` has open with DELETE, the entry `entry`
// describes, to `to` in `folder`, never replacing anything (a file or a
// folder of that name fails it with ERROR_ALREADY_EXISTS), then checks that
// `to` holds that entry. Should it not (Wine renames by the path the handle
// was opened under, which may hold another file by now; or someone renamed
// it again meanwhile), what was moved goes back to `from` where that
// replaces nothing, and the move fails with kCodeFileReplaced; so it does,
// with the check's failure, where `to` cannot be checked. `moved` says
// whether the entry may be under `to` after all.
Failure MoveEntry(const ByteFile& mover, const FileFacts& entry, const FontFolder& folder,
                  const WideName& to, const WideName& from, bool& moved) {
  moved = false;
  const NTSTATUS status = RenameInFolder(mover, folder, to, false);
  if (!NT_SUCCESS(status)) return FailStatus(status);
  FileFacts now;
  const Failure looked_at = EntryFacts(folder, to, now);
  if (!looked_at.Failed() && SameFile(now, entry)) {
    moved = true;
    return Succeeded();
  }
  // Where it cannot go back, it stays.
  const bool back = PlatformCallAllowed("MoveEntry.back") &&
                    NT_SUCCESS(RenameInFolder(mover, folder, from, false));
  moved = looked_at.Failed() && !back;
  return looked_at.Failed() ? looked_at : FileFailure(kCodeFileReplaced);
}

}  // namespace

Failure MoveAside(const FontFolder& folder, const LookedFont& look, const char* to,
                  bool& moved) {
  moved = false;
  GASPALL_GATE("MoveAside");
  WideName wide;
  GASPALL_TRY(Widen(to, wide));
  WideName font;
  GASPALL_TRY(Widen(folder.Name, font));
  // Only ever through a handle that has the right to move the entry
  // (DELETE): the entry's own, where the look got it with that right.
  // Windows refuses a rename through a handle without it, but Wine lets it
  // through, even past another program's handle that does not let the file
  // be renamed; moved that way, the font could then not be opened for
  // writing, and the run would end with the font under its backup name.
  if (look.EntryMovable) return MoveEntry(look.Entry, look.EntryFacts, folder, wide, font, moved);
  // Asked for once more now: a refusal (ERROR_SHARING_VIOLATION from
  // another program's handle, ERROR_ACCESS_DENIED) ends the move before
  // anything moves. Windows opens the entry's handle once more without a
  // name; Wine opens it by the path it was opened under, so it must still be
  // the entry looked at.
  ByteFile mover;
  const NTSTATUS status = Reopen(look.Entry, DELETE | FILE_READ_ATTRIBUTES, kShareAll,
                                 FILE_OPEN_REPARSE_POINT, mover);
  // Left for the caller's check to mark, as a refused move is.
  if (!NT_SUCCESS(status)) return FailStatus(status);
  FileFacts facts;
  GASPALL_TRY(ReadFileFacts(mover, facts));
  GASPALL_TRY(FailUnless(SameFile(facts, look.EntryFacts), kCodeFileReplaced));
  return MoveEntry(mover, look.EntryFacts, folder, wide, font, moved);
}

Failure MoveBack(const FontFolder& folder, const LookedFont& look, const char* backup) {
  GASPALL_GATE("MoveBack");
  WideName wide;
  GASPALL_TRY(Widen(backup, wide));
  WideName font;
  GASPALL_TRY(Widen(folder.Name, font));
  // The moved entry, by its backup name in the folder (the look's own
  // handle may be closed by now), with the right to move it, and only if it
  // is the entry looked at: whatever else took the backup name stays.
  ByteFile mover;
  const NTSTATUS status = OpenInFolder(folder, wide, DELETE | FILE_READ_ATTRIBUTES, kShareAll,
                                       FILE_OPEN, FILE_OPEN_REPARSE_POINT, mover);
  if (!NT_SUCCESS(status)) return FailStatus(status);
  FileFacts facts;
  GASPALL_TRY(ReadFileFacts(mover, facts));
  GASPALL_TRY(FailUnless(SameFile(facts, look.EntryFacts), kCodeFileReplaced));
  // Replacing nothing: whatever has the font's name now keeps it.
  bool back = false;
  return MoveEntry(mover, look.EntryFacts, folder, font, wide, back);
}

Failure RemoveBackup(const FontFolder& folder, const LookedFont& look, const char* name) {
  GASPALL_GATE("RemoveBackup");
  WideName wide;
  GASPALL_TRY(Widen(name, wide));
  FileFacts now;
  const Failure looked_at = EntryFacts(folder, wide, now);
  if (looked_at.Failed()) return looked_at;
  if (!SameFile(now, look.EntryFacts)) return FileFailure(kCodeFileReplaced);
  return DeleteFile(folder, name);
}

Failure OpenForWriting(const FontFolder& folder, const LookedFont& look, const char* backup,
                       ByteFile& file) {
  GASPALL_GATE("OpenForWriting");
  // By the backup name in the folder, following a reparse point to the file
  // read, and accepted only as the file that was looked at: the same volume
  // serial number and file index. (Windows would open the look's handle
  // once more without a name, but Wine opens it again by the path it was
  // opened under, which after the move is the font's name.) Others may read
  // it meanwhile, and the entry's own handle, if the look still holds it,
  // keeps its right to move it; nobody else may write.
  WideName wide;
  Failure result = Widen(backup, wide);
  if (result.Failed()) return result;
  const NTSTATUS status =
      OpenInFolder(folder, wide, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                   FILE_OPEN, FILE_NON_DIRECTORY_FILE, file);
  if (!NT_SUCCESS(status)) return FailStatus(status);
  FileFacts now;
  result = ReadFileFacts(file, now);
  if (!result.Failed()) result = FailUnless(SameFile(now, look.Facts), kCodeFileReplaced);
  if (result.Failed()) CloseQuietly(file);
  return result;
}

// ---------------------------------------------------------------------------
// A new file that appears whole

namespace {

// A fresh temporary name in `file.TemporaryName`, from the system's random
// source, or from the clock, the process and the name's place in memory
// where it refuses.
void NewTemporaryName(NewFile& file, int attempt) {
  uint8_t random[kTemporaryRandom];
  if (BCRYPT_SUCCESS(
          BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    ShapeTemporaryName(random, 0, file.TemporaryName);
    return;
  }
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  ShapeTemporaryName(nullptr,
                     static_cast<uint64_t>(now.QuadPart) + (uint64_t{GetCurrentProcessId()} << 20) +
                         reinterpret_cast<uintptr_t>(&file) + static_cast<uint64_t>(attempt),
                     file.TemporaryName);
}

// How often a new temporary name is tried when the one drawn is taken.
constexpr int kTemporaryAttempts = 16;

}  // namespace

NewFile::~NewFile() {
  if (Committed || TemporaryName[0] == '\0') return;
  const DWORD saved = GetLastError();
  if (File.IsOpen()) {
    // Not committed and still open: no one else can have it open, and its
    // handle may delete it, so it goes as the handle is closed.
    FILE_DISPOSITION_INFORMATION disposition{TRUE};
    IO_STATUS_BLOCK io{};
    NtSetInformationFile(Handle(File), &io, &disposition, sizeof disposition,
                         FileDispositionInformation);
  } else {
    // Its handle closed already: its temporary name goes from its folder.
    (void)DeleteFile(Folder, TemporaryName);
  }
  SetLastError(saved);
}

Failure CreateNewFile(const LookedFont&, NewFile& file) {
  GASPALL_GATE("CreateNewFile");
  // Always under a temporary name: Windows has no unnamed files.
  const FontFolder& folder = file.Folder;
  DWORD error = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    NewTemporaryName(file, attempt);
    WideName name;
    name.Length = kTemporaryNameSize;
    for (int i = 0; i <= kTemporaryNameSize; ++i) {
      name.Text[i] = static_cast<wchar_t>(file.TemporaryName[i]);
    }
    // Created, never opened: nothing that stands at the name, a reparse
    // point included, is used. Shared with no one, and with the right to
    // rename and delete it through the handle.
    const NTSTATUS status =
        OpenInFolder(folder, name, GENERIC_READ | GENERIC_WRITE | DELETE, 0, FILE_CREATE,
                     FILE_NON_DIRECTORY_FILE, file.File);
    if (NT_SUCCESS(status)) return Succeeded();
    error = ErrorOfStatus(status);
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
  }
  file.TemporaryName[0] = '\0';
  return FailWindows(error);
}

Failure PrepareNewFile(NewFile& file, const ByteFile&, const FileFacts&, OwnerFallback,
                       GivenAccess& access) {
  // Windows has no permission bits or owner to copy: the new file keeps the
  // access its folder hands every new file, and stays the runner's as any
  // new file does. It has its temporary name since it was made; flushed
  // now, it is complete on disk before it can have the font's name.
  access = GivenAccess{};
  GASPALL_GATE("PrepareNewFile");
  if (!FlushFileBuffers(Handle(file.File))) return Noticed(FailWithLastError());
  return Succeeded();
}

Failure PublishNewFile(NewFile& file) {
  GASPALL_GATE("PublishNewFile");
  // Renamed through its own handle into its folder, replacing what stands
  // at the font's name (a reparse point itself, never what it leads to): a
  // name of an open file cannot be moved by name (MoveFileExW fails with a
  // sharing violation), and this way it is surely the file this run wrote.
  WideName name;
  GASPALL_TRY(Widen(file.Folder.Name, name));
  const NTSTATUS status = RenameInFolder(file.File, file.Folder, name, true);
  if (!NT_SUCCESS(status)) return Noticed(FailStatus(status));
  file.Committed = true;
  file.TemporaryName[0] = '\0';
  // There is no call that flushes a folder's entries: what can be flushed
  // after the rename is the file itself, once more. Then closed, since it
  // was opened to no one else.
  if (!FlushFileBuffers(Handle(file.File))) return Noticed(FailWithLastError());
  GASPALL_TRY(CloseFile(file.File));
  return Succeeded();
}

Failure LinkAside(const FontFolder&, const LookedFont&, const char*, bool& unsupported,
                  bool& linked) {
  // Never a second name on Windows, though NTFS could make one
  // (FileLinkInformation): FAT, exFAT and many network shares cannot, and a
  // run should take the same route on every volume, the one the plain run
  // takes too: the font is moved aside, and moved back (MoveBack) should the
  // new font fail to take its name. Nothing is touched here, and there is
  // no call for the platform gate to fail.
  unsupported = true;
  linked = false;
  return FailWindows(ERROR_NOT_SUPPORTED);
}

// ---------------------------------------------------------------------------
// Names

Failure ExpandPath(const char* path, NameBuffer& out) {
  out[0] = '\0';
  GASPALL_GATE("ExpandPath");
  if (path[0] == '\0') return Succeeded();
  WideName full;
  size_t name_start = 0;
  const Failure expanded = FullWidePath(path, full, name_start);
  if (expanded.Failed()) return expanded;
  if (Utf8FromUtf16(full.Text, out, kNameCapacity) < 0) {
    out[0] = '\0';
    return FailWindows(ERROR_FILENAME_EXCED_RANGE);
  }
  return Succeeded();
}

Failure NameTooLong() { return FailWindows(ERROR_FILENAME_EXCED_RANGE); }

bool FullPathLimited() { return true; }

Failure CheckNameLimits(const char* font_path, const char* full_path, const char* backup_name) {
  if (!PlatformCallAllowed("CheckNameLimits")) return FailWindows(ERROR_FILENAME_EXCED_RANGE);
  // The font path as given; its full form, which the new font takes; and,
  // in the full form's folder, the backup name and the new font's temporary
  // name. Windows counts in UTF-16 units.
  WideName font;
  Failure result = Widen(font_path, font);
  if (result.Failed()) return result;
  WideName full;
  result = Widen(full_path, full);
  if (result.Failed()) return result;
  WideName backup;
  result = Widen(backup_name, backup);
  if (result.Failed()) return result;
  size_t folder_length = full.Length;
  while (folder_length > 0 && !IsSeparator(full.Text[folder_length - 1])) --folder_length;
  const bool fits = font.Length <= kMaxFontPathLength && full.Length <= kMaxNameLength &&
                    folder_length + backup.Length <= kMaxNameLength &&
                    folder_length + kTemporaryNameSize <= kMaxNameLength;
  return fits ? Succeeded() : FailWindows(ERROR_FILENAME_EXCED_RANGE);
}

uint32_t CodeLocation(uintptr_t address) {
  // Where the image that holds the code was loaded (the program, or the
  // library's DLL), which differs between runs for a relocatable image.
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(address), &module)) {
    module = GetModuleHandleW(nullptr);
  }
  return static_cast<uint32_t>(address - reinterpret_cast<uintptr_t>(module));
}

// ---------------------------------------------------------------------------
// Processor

uint32_t VectorBytes() { return VectorBytesFromProcessor(); }

// ---------------------------------------------------------------------------
// Memory

FileMemory::~FileMemory() { std::free(Bytes); }

// Large pages on Windows need a privilege and memory locked in place: the
// font's bytes come from malloc. A block that holds the size already serves
// again. Not inlined, so that a failure's place is the request's.
__attribute__((noinline)) Failure TakeFileMemory(uint64_t size, FileMemory& memory) {
  const uintptr_t request = reinterpret_cast<uintptr_t>(__builtin_return_address(0)) - 1;
  if (memory.Bytes != nullptr && size <= memory.Room) return Succeeded();
  std::free(memory.Bytes);
  memory.Bytes = nullptr;
  memory.Room = 0;
  // A new block: as the allocations of base/memory.h, it asks the gates.
  if (!PlatformCallAllowed("TakeFileMemory") || !AllocationAllowed(size)) {
    return MemoryFailure(request);
  }
  if (size <= SIZE_MAX) memory.Bytes = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
  if (memory.Bytes == nullptr) return MemoryFailure(request);
  memory.Room = size;
  return Succeeded();
}

// ---------------------------------------------------------------------------
// Failure codes

int32_t IoCodeFromWindowsError(uint32_t error) {
  switch (error) {
    case 0:
      return ERROR_GEN_FAILURE;
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
      return kCodeDiskFull;
    default:
      // Windows errors 100 to 107 (the semaphore errors, ERROR_DISK_CHANGE)
      // share their numbers with the tool's own codes: kept apart, negated.
      if (error >= 100 && error <= kCodeOutputIsFont) return -static_cast<int32_t>(error);
      return static_cast<int32_t>(error);
  }
}

}  // namespace gaspall
