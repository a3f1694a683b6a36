// The platform layer on Windows.
//
// Names arrive as UTF-8 and are handed to the wide (W) calls; every name the
// run uses is checked against Windows' classic 260-unit limit before
// anything is moved (CheckNameLimits), so the tool behaves the same on
// systems with and without long paths. The new font is made under a fresh
// temporary name beside the font, open to no one else, and renamed over the
// font's name through its handle.
#include "io/platform_windows.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX  // the C++ library's configuration may have set it
#define NOMINMAX
#endif
#include <windows.h>
// windows.h names a function of its own DeleteFile; here it is the tool's.
#undef DeleteFile

#include <bcrypt.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "io/command_line.h"
#include "io/platform.h"

namespace gaspall {

namespace {

// Large transfers go in pieces that one ReadFile or WriteFile takes.
constexpr uint64_t kMaxTransfer = uint64_t{1} << 30;

HANDLE Handle(const ByteFile& file) { return reinterpret_cast<HANDLE>(file.Handle); }

// The failure of a call that left `error` (GetLastError()).
IoResult FailWindows(DWORD error) { return FailWith(IoCodeFromWindowsError(error)); }
IoResult FailWithLastError() { return FailWindows(GetLastError()); }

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
IoResult Widen(const char* name, WideName& out) {
  const DWORD error = ConvertName(name, out);
  return error == NO_ERROR ? Succeeded() : FailWindows(error);
}

// Widen for the two names of a rename or a link.
IoResult WidenBoth(const char* first, WideName& first_out, const char* second,
                   WideName& second_out) {
  const IoResult widened = Widen(first, first_out);
  if (widened.Failed()) return widened;
  return Widen(second, second_out);
}

// The full form of `path` (GetFullPathNameW: made absolute from the working
// directory, "." and ".." resolved, '/' turned into '\'), and where its last
// component begins.
IoResult FullWidePath(const char* path, WideName& full, size_t& name_start) {
  WideName wide;
  const IoResult widened = Widen(path, wide);
  if (widened.Failed()) return widened;
  const DWORD length = GetFullPathNameW(wide.Text, kNameCapacity, full.Text, nullptr);
  if (length == 0) return FailWithLastError();
  if (length >= kNameCapacity) return FailWindows(ERROR_FILENAME_EXCED_RANGE);
  full.Length = length;
  name_start = length;
  while (name_start > 0 && full.Text[name_start - 1] != L'\\' &&
         full.Text[name_start - 1] != L'/') {
    --name_start;
  }
  return Succeeded();
}

// Opens `name` with CreateFileW as `file`.
IoResult Open(ByteFile& file, const char* name, DWORD access, DWORD share, DWORD disposition,
              DWORD flags) {
  WideName wide;
  const IoResult widened = Widen(name, wide);
  if (widened.Failed()) return widened;
  const HANDLE handle = CreateFileW(wide.Text, access, share, nullptr, disposition, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return FailWithLastError();
  file.Handle = reinterpret_cast<intptr_t>(handle);
  return Succeeded();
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

IoResult OpenExisting(ByteFile& file, const char* name) {
  return Open(file, name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING,
              FILE_ATTRIBUTE_NORMAL);
}

IoResult OpenForLooking(ByteFile& file, const char* name) {
  // Others may go on reading and writing it, and the run itself renames it
  // while this handle is open. Backup semantics let a directory be opened
  // too, so that ReadFileFacts can tell it is not a regular file.
  return Open(file, name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
}

IoResult ReopenForWriting(const ByteFile&, const FileFacts& facts, const char* name, ByteFile& file,
                          bool& through_proc) {
  // The backup is opened by its name and accepted only as the file that
  // was looked at: the same volume serial number and file index.
  through_proc = false;
  const IoResult opened = Open(file, name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (opened.Failed()) return opened;
  FileFacts now;
  const IoResult looked_at = ReadFileFacts(file, now);
  if (looked_at.Failed()) return looked_at;
  if (now.Device == facts.Device && now.Inode == facts.Inode) return Succeeded();
  CloseHandle(Handle(file));
  file.Handle = -1;
  return FailWith(kCodeFileReplaced);
}

IoResult CreateEmpty(ByteFile& file, const char* name) {
  return Open(file, name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS,
              FILE_ATTRIBUTE_NORMAL);
}

IoResult ReadFileFacts(const ByteFile& file, FileFacts& facts) {
  facts = FileFacts{};
  SetLastError(NO_ERROR);
  const DWORD type = GetFileType(Handle(file));
  if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return FailWithLastError();
  // A console, printer port, pipe or socket: nothing more to know of it.
  if (type != FILE_TYPE_DISK) return Succeeded();
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(Handle(file), &info)) return FailWithLastError();
  facts.Regular = (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
  // Windows has no permission bits, owner or group of this kind: they stay 0.
  facts.Size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  facts.Device = info.dwVolumeSerialNumber;
  facts.Inode = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  return Succeeded();
}

IoResult CloseFile(ByteFile& file) {
  const HANDLE handle = Handle(file);
  file.Handle = -1;
  if (!CloseHandle(handle)) return FailWithLastError();
  return Succeeded();
}

IoResult ReadUpTo(const ByteFile& file, uint64_t position, void* buffer, uint64_t count,
                  uint64_t& got) {
  got = 0;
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

IoResult WritePieces(const ByteFile& file, const WritePiece* pieces, int count, uint64_t position,
                     uint64_t& written) {
  written = 0;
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
      if (put == 0) return FailWith(kCodeShortWrite);
      written += put;
      data += put;
      left -= put;
    }
  }
  return Succeeded();
}

// ---------------------------------------------------------------------------
// A new file that appears whole
//
// NewFile::FinalName is the whole path as given; the directory part and the
// final name are taken from its full form each time, which cannot change
// during a run (the working directory stays where it is).

namespace {

// The new file whose temporary name a failed run removes on its way out.
NewFile* g_named_new_file = nullptr;

// A fresh temporary name in `file.TemporaryName`, from the system's random
// source, or from the clock, the process and a counter where it refuses.
void NewTemporaryName(NewFile& file) {
  uint8_t random[kTemporaryRandom];
  if (BCRYPT_SUCCESS(
          BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    ShapeTemporaryName(random, 0, file.TemporaryName);
    return;
  }
  static uint64_t counter = 0;
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  ShapeTemporaryName(nullptr,
                     static_cast<uint64_t>(now.QuadPart) +
                         (uint64_t{GetCurrentProcessId()} << 20) + ++counter,
                     file.TemporaryName);
}

// How often a new temporary name is tried when the one drawn is taken.
constexpr int kTemporaryAttempts = 16;

}  // namespace

IoResult OpenNewFileDirectory(NewFile& file, const char* path) {
  file.FinalName = path;
  file.DirectorySyncable = false;  // Windows flushes no directory entries
  WideName full;
  size_t name_start = 0;
  const IoResult expanded = FullWidePath(path, full, name_start);
  if (expanded.Failed()) return expanded;
  // The directory part, its last '\' kept ("Z:\" stays a root).
  full.Text[name_start] = L'\0';
  // A folder that is missing, or is not one, is a path not found.
  const DWORD attributes = GetFileAttributesW(full.Text);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    return FailWindows(error == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : error);
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return FailWindows(ERROR_PATH_NOT_FOUND);
  file.Directory = 0;  // checked; Windows keeps no handle of it
  return Succeeded();
}

IoResult CreateNewFile(NewFile& file, bool) {
  // Always under a temporary name: Windows has no unnamed files.
  WideName full;
  size_t name_start = 0;
  const IoResult expanded = FullWidePath(file.FinalName, full, name_start);
  if (expanded.Failed()) return expanded;
  if (name_start + kTemporaryNameSize >= kNameCapacity) {
    return FailWindows(ERROR_FILENAME_EXCED_RANGE);
  }
  DWORD error = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    NewTemporaryName(file);
    for (int i = 0; i <= kTemporaryNameSize; ++i) {
      full.Text[name_start + i] = static_cast<wchar_t>(file.TemporaryName[i]);
    }
    // Shared with no one, and with the right to rename and delete it through
    // the handle.
    const HANDLE handle = CreateFileW(full.Text, GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      file.File.Handle = reinterpret_cast<intptr_t>(handle);
      g_named_new_file = &file;
      return Succeeded();
    }
    error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
  }
  file.TemporaryName[0] = '\0';
  return FailWindows(error);
}

// Windows has no permission bits to copy: the new file has the access its
// folder hands every new file.
IoResult MatchAccess(NewFile&, const ByteFile&, const FileFacts&) { return Succeeded(); }

IoResult SyncNewFile(NewFile& file) {
  if (!FlushFileBuffers(Handle(file.File))) return FailWithLastError();
  return Succeeded();
}

// The new file has had its temporary name since CreateNewFile.
IoResult NameNewFile(NewFile&) { return Succeeded(); }

IoResult PublishNewFile(NewFile& file) {
  WideName full;
  size_t name_start = 0;
  IoResult result = FullWidePath(file.FinalName, full, name_start);
  if (!result.Failed()) {
    // The rename goes through the handle: a name of a file that is open
    // cannot be moved by name (MoveFileExW fails with a sharing violation),
    // and this way it is surely the file this run wrote.
    alignas(FILE_RENAME_INFO)
        uint8_t buffer[sizeof(FILE_RENAME_INFO) + sizeof(wchar_t) * kNameCapacity];
    std::memset(buffer, 0, sizeof(FILE_RENAME_INFO));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer);
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(full.Length * sizeof(wchar_t));
    std::memcpy(rename->FileName, full.Text, (full.Length + 1) * sizeof(wchar_t));
    const DWORD size = static_cast<DWORD>(sizeof(FILE_RENAME_INFO) + full.Length * sizeof(wchar_t));
    if (!SetFileInformationByHandle(Handle(file.File), FileRenameInfo, rename, size)) {
      result = FailWithLastError();
    }
  }
  if (result.Failed()) {
    DiscardTemporaryName();
    return result;
  }
  file.TemporaryName[0] = '\0';
  g_named_new_file = nullptr;
  return Succeeded();
}

// Windows flushes a rename with the file system's own journal; there is no
// call for a directory's entries.
IoResult SyncNewFileDirectory(NewFile&) { return Succeeded(); }

void CloseNewFileDirectory(NewFile& file) { file.Directory = -1; }  // no handle is kept

void DiscardTemporaryName() {
  NewFile* file = g_named_new_file;
  g_named_new_file = nullptr;
  if (file == nullptr || file->TemporaryName[0] == '\0' || !file->File.IsOpen()) return;
  const DWORD saved = GetLastError();
  // No one else can have it open, and this handle may delete it: the file
  // goes as the handle is closed.
  // Its one member, DeleteFile, went through windows.h's macro of that name.
  FILE_DISPOSITION_INFO disposition{TRUE};
  SetFileInformationByHandle(Handle(file->File), FileDispositionInfo, &disposition,
                             sizeof disposition);
  CloseHandle(Handle(file->File));
  file->File.Handle = -1;
  file->TemporaryName[0] = '\0';
  SetLastError(saved);
}

// ---------------------------------------------------------------------------
// Names

IoResult ExpandPath(const char* path, NameBuffer& out) {
  out[0] = '\0';
  if (path[0] == '\0') return Succeeded();
  WideName full;
  size_t name_start = 0;
  const IoResult expanded = FullWidePath(path, full, name_start);
  if (expanded.Failed()) return expanded;
  if (Utf8FromUtf16(full.Text, out, kNameCapacity) < 0) {
    out[0] = '\0';
    return FailWindows(ERROR_FILENAME_EXCED_RANGE);
  }
  return Succeeded();
}

IoResult FailNameTooLong() { return FailWindows(ERROR_FILENAME_EXCED_RANGE); }

IoResult CheckNameLimits(const char* font_path, const char* backup_name) {
  // The font path as given; the backup name, which is a full path; the new
  // font's temporary name, which is made in the full path's directory; and
  // the full path itself, which the new font takes. Windows counts in UTF-16
  // units.
  WideName font;
  IoResult result = Widen(font_path, font);
  if (result.Failed()) return result;
  WideName backup;
  result = Widen(backup_name, backup);
  if (result.Failed()) return result;
  WideName full;
  size_t name_start = 0;
  result = FullWidePath(font_path, full, name_start);
  if (result.Failed()) return result;
  const bool fits = font.Length <= kMaxFontPathLength && backup.Length <= kMaxNameLength &&
                    name_start + kTemporaryNameSize <= kMaxNameLength &&
                    full.Length <= kMaxNameLength;
  return fits ? Succeeded() : FailWindows(ERROR_FILENAME_EXCED_RANGE);
}

bool NameTaken(const char* name) {
  WideName wide;
  if (ConvertName(name, wide) != NO_ERROR) return false;  // no such name can exist
  const DWORD attributes = GetFileAttributesW(wide.Text);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

IoResult DeleteFile(const char* name) {
  WideName wide;
  const IoResult widened = Widen(name, wide);
  if (widened.Failed()) return widened;
  if (!DeleteFileW(wide.Text)) return FailWithLastError();
  return Succeeded();
}

IoResult RenameNoReplace(const char* from, const char* to, bool& renamed) {
  renamed = false;
  WideName wide_from, wide_to;
  const IoResult result = WidenBoth(from, wide_from, to, wide_to);
  if (result.Failed()) return result;
  // Without flags: never replaces (ERROR_ALREADY_EXISTS) and never copies to
  // another volume (ERROR_NOT_SAME_DEVICE).
  if (!MoveFileExW(wide_from.Text, wide_to.Text, 0)) return FailWithLastError();
  renamed = true;
  return Succeeded();
}

IoResult LinkName(const char* from, const char* to) {
  WideName wide_from, wide_to;
  const IoResult result = WidenBoth(from, wide_from, to, wide_to);
  if (result.Failed()) return result;
  if (!CreateHardLinkW(wide_to.Text, wide_from.Text, nullptr)) return FailWithLastError();
  return Succeeded();
}

// ---------------------------------------------------------------------------
// The process

void PrepareProcess() {
  // No dialog for a drive without a disk, a crash or a file that cannot be
  // opened: every failure ends in the report on standard output.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}

namespace {

// The longest command line Windows hands a process, in UTF-16 units, and the
// most arguments it can hold (one unit and one separator each).
constexpr size_t kMaxCommandLine = 32767;
constexpr int kMaxArguments = static_cast<int>((kMaxCommandLine + 1) / 2);

// The line, its arguments split, and the same in UTF-8: every UTF-16 unit
// takes at most 3 bytes (a pair 4), each NUL one.
wchar_t g_line[kMaxCommandLine + 1];
wchar_t g_split[kMaxCommandLine + 1];
const wchar_t* g_starts[kMaxArguments];
char g_utf8[3 * (kMaxCommandLine + 1)];
const char* g_values[kMaxArguments];

}  // namespace

Arguments CommandLineArguments(int, char**) {
  const wchar_t* line = GetCommandLineW();
  size_t length = 0;
  while (line[length] != L'\0' && length < kMaxCommandLine) {
    g_line[length] = line[length];
    ++length;
  }
  g_line[length] = L'\0';
  const int count = SplitCommandLine(g_line, g_split, g_starts, kMaxArguments);
  Arguments arguments;
  size_t used = 0;
  // The first argument is the program's own name.
  for (int i = 1; i < count; ++i) {
    const long bytes = Utf8FromUtf16(g_starts[i], g_utf8 + used, sizeof g_utf8 - used);
    if (bytes < 0) break;  // cannot happen: the storage fits the longest line
    g_values[i - 1] = g_utf8 + used;
    used += static_cast<size_t>(bytes) + 1;
    arguments.Count = i;
  }
  arguments.Values = g_values;
  return arguments;
}

void ExecutableName(char (&out)[kModuleNameCapacity]) {
  out[0] = '\0';
  // At most 255 units of the module's path are read.
  wchar_t path[256];
  DWORD length = GetModuleFileNameW(nullptr, path, 256);
  if (length == 0) return;  // not for the running program's own image
  if (length > 255) length = 255;
  path[length] = L'\0';
  size_t start = length;
  while (start > 0 && path[start - 1] != L'\\' && path[start - 1] != L'/') --start;
  // Cut to 63 units, then to what fits in 63 bytes of UTF-8 without
  // splitting a character.
  wchar_t name[kModuleNameCapacity];
  size_t units = 0;
  while (path[start + units] != L'\0' && units < kModuleNameCapacity - 1) {
    name[units] = path[start + units];
    ++units;
  }
  name[units] = L'\0';
  char utf8[4 * kModuleNameCapacity];
  const long bytes = Utf8FromUtf16(name, utf8, sizeof utf8);
  if (bytes < 0) return;
  size_t keep = static_cast<size_t>(bytes) < kModuleNameCapacity - 1 ? static_cast<size_t>(bytes)
                                                                     : kModuleNameCapacity - 1;
  while (keep > 0 && keep < static_cast<size_t>(bytes) &&
         (static_cast<uint8_t>(utf8[keep]) & 0xC0) == 0x80) {
    --keep;
  }
  std::memcpy(out, utf8, keep);
  out[keep] = '\0';
}

IoResult WriteStandardOutput(const char* text, size_t length) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == INVALID_HANDLE_VALUE) return FailWithLastError();
  if (out == nullptr) return FailWindows(ERROR_INVALID_HANDLE);  // no standard output
  // WriteFile passes the bytes as they are: no line ends are translated.
  while (length > 0) {
    const DWORD piece = length < (DWORD{1} << 30) ? static_cast<DWORD>(length) : DWORD{1} << 30;
    DWORD put = 0;
    if (!WriteFile(out, text, piece, &put, nullptr)) return FailWithLastError();
    if (put == 0) return FailWith(kCodeShortWrite);
    text += put;
    length -= put;
  }
  return Succeeded();
}

void EndProcess(int status) {
  ExitProcess(static_cast<UINT>(status));
  __builtin_unreachable();
}

uintptr_t ImageBase() {
  // Where the executable was loaded, which differs between runs for a
  // relocatable image.
  return reinterpret_cast<uintptr_t>(GetModuleHandleW(nullptr));
}

// ---------------------------------------------------------------------------
// Processor

uint32_t VectorBytes() { return VectorBytesFromProcessor(); }

// ---------------------------------------------------------------------------
// Memory

void* TakeMemory(uint64_t size, MemoryUse) {
  if (size > SIZE_MAX) return nullptr;
  return std::malloc(static_cast<size_t>(size));
}

void GiveBackMemory(void* block) noexcept { std::free(block); }

// ---------------------------------------------------------------------------
// Failure codes

int32_t IoCodeFromWindowsError(uint32_t error) {
  switch (error) {
    case 0:
      return ERROR_GEN_FAILURE;
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
      return kCodeShortWrite;
    default:
      // The semaphore errors share their numbers with the tool's own codes.
      if (error >= 100 && error <= 106) return -static_cast<int32_t>(error);
      return static_cast<int32_t>(error);
  }
}

}  // namespace gaspall
