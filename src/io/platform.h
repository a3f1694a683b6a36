// Everything the library needs of the operating system, behind one
// interface: the font's folder and files, a new file that appears whole,
// memory for a font's bytes, the processor and where code lies.
// platform_linux.cc implements it for Linux, platform_windows.cc for
// Windows; CMake builds the one that fits, and no other code calls the
// operating system. The program's own needs (its process, its folder walk)
// are process.h and folders.h, built into the program only.
//
// A side for another system (macOS, the BSDs) replaces platform_linux.cc,
// process_linux.cc and folders_linux.cc; docs/development.md lists what in
// them is Linux's own (O_PATH, O_TMPFILE, renameat2, /proc/self/fd,
// program_invocation_name, ACLs as extended attributes).
//
// Names are UTF-8 text on both sides (Windows converts them to and from its
// wide characters). Every operation that can fail returns its Failure,
// whose code is the platform's own number mapped as its side says: codes 2
// to 5 are the table's, 101 a full disk, any other the platform's number
// kept apart from the tool's own. A failure inside an operation of several
// steps is marked with the place of the step that failed; any other is
// marked by the caller's check. Nothing here changes process-wide state,
// but the program's own calls at the end.
#ifndef GASPALL_IO_PLATFORM_H_
#define GASPALL_IO_PLATFORM_H_

#include <cstddef>
#include <cstdint>

#include "base/failure.h"

namespace gaspall {

// ---------------------------------------------------------------------------
// Names

// Room for a name handed to the file system, its NUL included.
constexpr size_t kNameCapacity = 4096;
using NameBuffer = char[kNameCapacity];

// The shape of the run's temporary names: this prefix and kTemporaryRandom
// random letters and digits. It matches no backup name and no font
// extension.
constexpr char kTemporaryPrefix[] = ".gaspall-";
constexpr int kTemporaryRandom = 12;
constexpr int kTemporaryNameSize = sizeof kTemporaryPrefix - 1 + kTemporaryRandom;

// Writes a temporary name into `name` (kTemporaryNameSize characters and a
// NUL): kTemporaryPrefix and kTemporaryRandom letters and digits drawn from
// `random` (kTemporaryRandom bytes from the platform's random source), or,
// where that source refused, from `fallback_seed` (the clock, the process,
// a counter), which still differs between runs: a temporary name must only
// be new, since it is created exclusively. Platform-neutral.
void ShapeTemporaryName(const uint8_t* random, uint64_t fallback_seed,
                        char (&name)[kTemporaryNameSize + 1]);

// Expands `path` to its full absolute form, as the platform does: on Linux
// from the text and the working directory alone ("." and ".." resolved, runs
// of '/' collapsed, nothing on disk looked at), on Windows by
// GetFullPathNameW. An empty path gives an empty text. The run uses it for
// the limits of the names it will make, never to find a file.
Failure ExpandPath(const char* path, NameBuffer& out);

// The failure of a name that is too long for the platform (Linux's
// ENAMETOOLONG), for names that do not even fit the tool's buffers.
Failure NameTooLong();

// Whether the platform limits a name by the length of its full form, so
// that CheckNameLimits needs ExpandPath's answer: Windows (its 260 units).
// Linux limits only the text handed to a call, and a run hands the kernel
// the font path once (to open its folder) and bare names in that folder
// after it, so the full form limits nothing there and is not made.
bool FullPathLimited();

// Fails, before anything is moved, when a name the run will use is beyond
// the platform's limits: the font path itself, its full form `full_path`,
// and the longest backup name `backup_name` (the font's name in its folder
// with its suffix), and the temporary name made beside the font.
Failure CheckNameLimits(const char* font_path, const char* full_path, const char* backup_name);

// ---------------------------------------------------------------------------
// Files

// An open file, or none; closed, failures shrugged off, when it goes.
class ByteFile {
 public:
  ByteFile() = default;
  ByteFile(const ByteFile&) = delete;
  ByteFile& operator=(const ByteFile&) = delete;
  ~ByteFile();

  bool IsOpen() const { return Handle != -1; }
  intptr_t Handle = -1;  // a descriptor on Linux, a HANDLE on Windows
};

// What the run keeps of a file: its identity, type, access and size.
struct FileFacts {
  bool Regular = false;  // a regular file (not a directory, FIFO, device...)
  bool Link = false;     // a symbolic link (Windows: a reparse point), judged itself
  uint32_t Mode = 0;     // the permission bits, setuid, setgid and sticky included
  uint32_t Owner = 0;
  uint32_t Group = 0;
  uint64_t Size = 0;
  uint64_t Device = 0;  // with Inode, which file this is
  uint64_t Inode = 0;
};

// True when `a` and `b` describe the same file.
inline bool SameFile(const FileFacts& a, const FileFacts& b) {
  return a.Device == b.Device && a.Inode == b.Inode;
}

// Fills `facts` from the open file.
Failure ReadFileFacts(const ByteFile& file, FileFacts& facts);

// Closes the file; it is then none, whether or not the close succeeded.
Failure CloseFile(ByteFile& file);

// Reads up to `count` bytes from `position` into `buffer`, stopping early
// only at the end of the file, and leaves in `got` how many were read. A
// short count is no failure here; the reader judges what is missing.
Failure ReadUpTo(const ByteFile& file, uint64_t position, void* buffer, uint64_t count,
                 uint64_t& got);

// One piece of a gathered write.
struct WritePiece {
  const void* Data;
  uint64_t Size;
};

// Writes `count` pieces one after another from `position`, as few system
// calls as the platform allows; leaves in `written` how many bytes went. A
// write that makes no progress is code 101.
Failure WritePieces(const ByteFile& file, const WritePiece* pieces, int count,
                    uint64_t position, uint64_t& written);

// ---------------------------------------------------------------------------
// The font's folder
//
// A run resolves the font path once: it opens the folder the path names
// (links on the way followed), and every later step that takes a name acts
// relative to that open folder with the path's last component or a name
// made from it. Whatever another user renames on the path meanwhile, no
// step can reach into another folder.

// The font's folder, open, and the font's name in it; closed when it goes.
class FontFolder {
 public:
  FontFolder() = default;
  FontFolder(const FontFolder&) = delete;
  FontFolder& operator=(const FontFolder&) = delete;
  ~FontFolder();

  bool IsOpen() const { return Handle != -1; }
  intptr_t Handle = -1;    // a directory descriptor on Linux, a HANDLE on Windows
  bool Syncable = false;   // its entries can be flushed (Linux: it could be read)
  const char* Name = "";   // the path's last component, inside the caller's text
};

// Opens the folder of `path` (its text up to the last separator, or the
// working folder for a bare name; a path that ends in a separator names its
// folder itself, whose name there is ".") and points Name at the last
// component. `path` must stay unchanged while `folder` is in use. A folder
// that is missing is code 3.
Failure OpenFontFolder(const char* path, FontFolder& folder);

// What the look holds of the font before anything is moved: the entry under
// the font's name itself (a symbolic link is not followed: it is the link
// that the move moves), and the file that is read, open for reading (the
// entry itself, or the file a link leads to).
struct LookedFont {
  ByteFile Entry;        // the name's entry, held; no access to its bytes
  FileFacts EntryFacts;  // its identity
  ByteFile Content;      // the file read, open for reading only
  FileFacts Facts;       // its type, access and size
  bool Reopenable = false;  // the platform can open it again without its name
  // Content is open for writing too: the look was asked to open it so, and
  // the platform could (Linux). Otherwise Content is open for reading only.
  bool Writable = false;
  // Windows: Entry was opened with the right to move the entry (DELETE);
  // where not, MoveAside asks for that right itself and fails, before
  // anything moves, when it is refused. Unused on Linux.
  bool EntryMovable = false;
};

// Looks at the font's name in `folder`: holds its entry and opens the file
// it leads to for reading, without waiting (a FIFO with no writer does not
// hang) and without taking it as a controlling terminal. Anything that is
// not, or does not lead to, a regular file is refused with
// kCodeNotRegularFile before it is opened for reading. A symbolic link at
// the name (Linux) is followed only when every link of its chain belongs to
// the user running the tool or to the owner of the file the chain leads to;
// otherwise the font is refused with kCodeAccessDenied, so that nobody can
// have another user's run copy a file the link's owner may not read.
// With `for_writing`, for a run that may rewrite the font in place, the
// file is opened for reading and writing at once where the platform can
// (look.Writable); where that open fails, for whatever reason, the look
// goes on as without it, and the file is opened for reading only.
Failure LookAtFont(const FontFolder& folder, LookedFont& look, bool for_writing = false);

// True when an entry named `name` in `folder` exists and is not a directory.
// The entry itself is judged (a symbolic link is an entry); a failed
// look-up is false.
bool NameTaken(const FontFolder& folder, const char* name);

// True when `failure` is the refusal of a move or a link (MoveAside,
// LinkAside) because an entry, a directory included, has the name it was
// to make: Linux's EEXIST, Windows' ERROR_ALREADY_EXISTS and
// ERROR_FILE_EXISTS. The backup's name is found by trying each candidate
// so, not by a look-up before each try.
bool NameTakenFailure(const Failure& failure);

// Looks at what the output's name in `folder` (folder.Name) leads to,
// links followed, for a run that writes its new font there: `exists` false
// when nothing is there (a dangling link included, which the new font then
// replaces), else the file's facts.
Failure LookAtOutput(const FontFolder& folder, bool& exists, FileFacts& facts);

// Deletes the entry `name` in `folder`.
Failure DeleteFile(const FontFolder& folder, const char* name);

// Moves the entry the look holds from the font's name to `to` in the same
// folder, failing, and never replacing, when anything has the name `to`, a
// directory included. Where the file system cannot rename without
// replacing, it is moved by a new link and the removal of the old name; a
// failed removal takes the new link back, so that a failure leaves the entry
// with its own name only. Fails with kCodeFileReplaced when the name no
// longer held the entry looked at, after moving whatever it held back where
// that replaces nothing; where the new name cannot be checked, the entry
// goes back too. `moved` says whether, after all, the entry looked at may
// be under `to` (moved, and not taken back where a check or the way back
// failed).
Failure MoveAside(const FontFolder& folder, const LookedFont& look, const char* to, bool& moved);

// MoveAside, for a caller that needs no more than its failure.
inline Failure MoveAside(const FontFolder& folder, const LookedFont& look, const char* to) {
  bool moved = false;
  return MoveAside(folder, look, to, moved);
}

// Removes the backup `name` in `folder`, if it still holds the entry the look
// holds (which MoveAside moved there): for a run that keeps no backup, once
// the new font has the font's name. Whatever another process put at that
// name meanwhile stays (kCodeFileReplaced).
Failure RemoveBackup(const FontFolder& folder, const LookedFont& look, const char* name);

// Opens the very file that `look` has open for reading, now under `name` in
// `folder`, for reading and writing, as `file`: never by its name where the
// platform can help it (Linux: through /proc/self/fd); otherwise `name` is
// opened without following a symbolic link and accepted only if it is the
// file looked at (kCodeFileReplaced otherwise). Access is checked as for
// any open: a file that may not be written is refused.
Failure OpenForWriting(const FontFolder& folder, const LookedFont& look, const char* name,
                       ByteFile& file);

// ---------------------------------------------------------------------------
// A new file that appears whole
//
// The new font is made in the font's folder as a file that only this run
// can have open and only its owner can read, written whole, then committed:
// given its access, flushed to disk, and only then given the font's name in
// one atomic rename, which replaces whatever stands at the name (a planted
// symbolic link included) without following it, and the folder flushed. The
// name thus never holds an empty or partial file. Nothing is written,
// truncated, chowned or chmodded through a name. How, and in what order, is
// each side's own business.

// The new file in the font's folder. Until it is committed it is removed
// when it goes (a temporary name of its own included).
class NewFile {
 public:
  // A new file to be made and named in `folder`, which must outlive it.
  explicit NewFile(const FontFolder& folder) : Folder(folder) {}
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  ByteFile File;              // open for reading and writing
  const FontFolder& Folder;   // where it is made and named
  // The temporary name while the file has one, else empty.
  char TemporaryName[kTemporaryNameSize + 1] = {};
  bool Committed = false;
};

// Makes the new file in its folder, open for reading and writing, to no one
// else and with access for its owner only: unnamed where the platform and
// the file system allow (Linux's O_TMPFILE, where `look` can be opened
// again without its name too), otherwise under a new temporary name created
// exclusively, never through a symbolic link.
Failure CreateNewFile(const LookedFont& look, NewFile& file);

// What to do where the new file cannot take the original's owner (a run
// that is not root's on another user's font).
enum class OwnerFallback : uint8_t {
  kOwnerOnly,  // keep only the owner's bits and no ACL, so access never widens
  kRefuse,     // fail unless the group, bits and ACL can all be given
};

// What PrepareNewFile gave the new file besides the original's access.
struct GivenAccess {
  bool OwnerChanged = false;  // the new file is Owner's, not the original owner's
  uint32_t Owner = 0;
};

// Readies the written new file to take the font's name, leaving that name
// untouched: gives it the access of the original (`facts`, open as
// `original`), flushes it to disk with that access, and gives it a
// temporary name in the folder where it has none, so that naming it is one
// rename. On Linux the access is the original's owner and group, its
// permission bits without setuid, setgid and sticky, and exactly its access
// ACL, or none. Where the owner cannot be given, the file stays the
// runner's (`access` says so) with the original's group, bits and ACL;
// where the group or the ACL cannot be given either, kRefuse fails with
// kCodeAccessDenied and kOwnerOnly keeps only the owner's bits and no ACL.
// On Windows the new file keeps what its folder hands it. A failure leaves
// the new file to be removed.
Failure PrepareNewFile(NewFile& file, const ByteFile& original, const FileFacts& facts,
                       OwnerFallback fallback, GivenAccess& access);

// Gives the prepared new file the font's name in one rename, which replaces
// whatever stands at the name (a planted symbolic link included) without
// following it, then flushes the folder. A failure of the rename leaves the
// name as it was and the new file to be removed; a failure of the folder's
// flush comes after the font is named (file.Committed).
Failure PublishNewFile(NewFile& file);

// The backup as a second name: links the entry the look holds under `to` in
// the same folder, never replacing anything, so that the font keeps its own
// name until the new font replaces it in one rename. Sets `unsupported`
// (and fails) where the platform or the file system makes no such link, or
// refuses it for this file: the caller then moves the font aside instead.
// Fails with kCodeFileReplaced, the link taken back, when the name no
// longer held the entry looked at. `linked` says whether, after all, the
// name `to` that this call made may still be there (made, and not taken
// back where its check or the way back failed).
Failure LinkAside(const FontFolder& folder, const LookedFont& look, const char* to,
                  bool& unsupported, bool& linked);

// Puts the entry the look holds, moved aside to `backup` by MoveAside, back
// under the font's name, replacing nothing: after the new font could not be
// named.
Failure MoveBack(const FontFolder& folder, const LookedFont& look, const char* backup);

// ---------------------------------------------------------------------------
// Memory for a font's bytes

// A block for a whole file's bytes, laid out for large pages where the
// platform has them; given back when it goes. One block can serve one file
// after another (the fonts of an option run), so that each file's read
// fills pages that are already there.
class FileMemory {
 public:
  FileMemory() = default;
  FileMemory(const FileMemory&) = delete;
  FileMemory& operator=(const FileMemory&) = delete;
  ~FileMemory();

  uint8_t* Bytes = nullptr;
  uint64_t Taken = 0;  // the length taken, for giving it back
  uint64_t Room = 0;   // how many bytes it holds
};

// Takes `size` bytes (above 0) into `memory`: the block it holds when that
// holds `size` bytes or more, as it is (what an earlier file left in it
// stays), else a new one, not touched (a huge claimed length costs address
// space, not memory), the block it held given back first.
Failure TakeFileMemory(uint64_t size, FileMemory& memory);

// ---------------------------------------------------------------------------
// The processor

// The widest integer vectors the program may use, in bytes: 64 (AVX-512
// with byte and word operations on x86-64), 32 (AVX2) or 16, which every
// x86-64 processor has and which other processors are taken to have. The
// processor must have them and the system must save them. Asked of what the
// platform found at start where it can, since each question put to the
// processor itself is a trap to the hypervisor on a virtual machine.
uint32_t VectorBytes();

// VectorBytes as the processor itself answers (cpuid on x86-64), for a side
// that has no record of its own to ask. Platform-neutral.
uint32_t VectorBytesFromProcessor();

// ---------------------------------------------------------------------------
// Where code lies

// The location of the code at `address`: its offset from the start of the
// image (the program, or the shared library) that holds it, cut to 32 bits.
// addr2line on that image names the line.
uint32_t CodeLocation(uintptr_t address);

// ---------------------------------------------------------------------------
// Faults, for tests

// Asked on this thread by every operation above that can fail, with the
// operation's name ("MoveAside"), before it does anything (CloseFile: once
// the handle is released, as a close that reports an error; Windows'
// LinkAside, which calls nothing, never), also where one calls another, and
// by the steps inside one whose failure takes a way of its own: the look
// after a move or a link and the way back ("MoveAside.check",
// "MoveAside.back", "LinkAside.check", "LinkAside.back" on Linux;
// "MoveEntry.back" on Windows, whose look is ReadFileFacts). One that
// answers false makes the operation or step fail there as the system
// might: a file operation with an I/O error (Linux EIO, Windows
// ERROR_GEN_FAILURE) that the caller's check marks, CheckNameLimits with a
// name too long, TakeFileMemory as memory that could not be had (only when
// it takes a new block, which also asks the allocation gate of
// base/memory.h), NameTaken as a look-up that failed, a way back as one
// that failed. Only tests install one; normally there is none.
using PlatformGate = bool (*)(const char* call);
void SetPlatformGate(PlatformGate gate);

// True when the gate lets `call` go on, as it always does without one.
// Platform-neutral (platform_gate.cc).
bool PlatformCallAllowed(const char* call);

}  // namespace gaspall

#endif  // GASPALL_IO_PLATFORM_H_
