#include "driver/run.h"

#include <cstring>
#include <utility>

#include "base/big_endian.h"
#include "base/codes.h"
#include "base/memory.h"
#include "driver/backup.h"
#include "driver/stream_size.h"
#include "font/piece_stream.h"

namespace gaspall {

namespace {

// The source is read this many bytes at a time, a multiple of kSumBlock that
// the processor's second-level cache holds, so that each piece is summed
// while it is still there (bench/RESULTS.md has the measurements).
constexpr uint64_t kReadPiece = uint64_t{256} * kSumBlock;

// Where the block sums start in the block that holds `size` bytes of a
// source.
constexpr uint64_t LanesOffset(uint64_t size) { return (size + 63) & ~uint64_t{63}; }

// The widest form of the block sums this processor runs; asked for each
// font, since the platform's answer is a look at what it found at start.
BlockLanesForm ProcessorBlockLanes() { return WidestBlockLanes(VectorBytes()); }

// Pieces of memory queued and written one after another with as few system
// calls as the platform allows. 64 pieces hold a typical font's directory
// and bodies with their padding; the list stays small because each new page
// of stack costs a run a page fault.
class GatheredWrite {
 public:
  explicit GatheredWrite(const ByteFile& file) : file_(file) {}

  // Queues `size` bytes at `data` (which must stay unchanged until written)
  // after the pieces queued before; writes the queue when it is full. The
  // platform splits a piece too large for one call.
  Failure Queue(const void* data, uint64_t size) {
    if (size == 0) return Succeeded();
    if (count_ == kMaxParts) GASPALL_TRY(Finish());
    parts_[count_++] = WritePiece{data, size};
    return Succeeded();
  }

  Failure Finish() {
    uint64_t written = 0;
    const Failure failure = WritePieces(file_, parts_, count_, position_, written);
    position_ += written;
    count_ = 0;
    return failure;
  }

 private:
  static constexpr int kMaxParts = 64;
  const ByteFile& file_;
  WritePiece parts_[kMaxParts];
  int count_ = 0;
  uint64_t position_ = 0;
};

// The first gasp table of a font as read.
GaspView GaspAsRead(const FontImage& font) {
  return GaspView{font.HasGasp, font.FirstGaspBody, font.FirstGaspLength};
}

// The first gasp table the edit leaves a font as read with.
GaspView GaspAsEdited(const FontImage& font, const GaspEdit& edit) {
  const GaspTarget target = TargetOf(font, edit);
  if (target.Keep) return GaspAsRead(font);
  return GaspView{true, target.Body, target.Length};
}

// The verdict on a font that already has what the options would give it:
// kKept where the options leave every font of it as it is (a gasp table
// kept, a CFF font under --auto), else kOk; with --check always kOk.
FontVerdict RightVerdict(const FontFile& font, const RunOptions& options) {
  if (options.Check) return FontVerdict::kOk;
  // A collection of no fonts has nothing to leave alone: it is kept only
  // where the options say so.
  if (font.FontCount == 0) return options.KeepExisting ? FontVerdict::kKept : FontVerdict::kOk;
  for (uint32_t k = 0; k < font.FontCount; ++k) {
    if (!LeftAlone(font.Font(k), options.Edit)) return FontVerdict::kOk;
  }
  return FontVerdict::kKept;
}

Known KnownFrom(bool value) { return value ? Known::kYes : Known::kNo; }

// Closes a descriptor that was only read through, once the font is moved:
// nothing was written through it and the system releases it whatever the
// close says, so its failure is no failure of the run, which must go on to
// put the new font under the font's name.
void CloseReadOnly(ByteFile& file) { static_cast<void>(CloseFile(file)); }

// Hands the open file `from` holds to `to`, which holds none; no call.
void HandOver(ByteFile& from, ByteFile& to) {
  to.Handle = from.Handle;
  from.Handle = -1;
}

// Takes room for a collection's member states.
Failure TakeMembers(FontJob& job) {
  if (!job.File.IsCollection) return Succeeded();
  GASPALL_TRY(job.Members.Take(job.File.MemberCount));
  return Succeeded();
}

}  // namespace

Failure CheckFontType(const uint8_t* first, uint64_t got) {
  uint8_t tag[4] = {};
  if (got >= sizeof tag) std::memcpy(tag, first, sizeof tag);
  GASPALL_TRY(FailUnless(got < sizeof tag || IsFontTag(tag) || IsCollectionTag(tag),
                         kCodeNotAFont));
  return Succeeded();
}

Failure ReadFont(FontJob& job, const FontSource& source) {
  GASPALL_TRY(ReadFontFile(job.File, source));
  job.Reached = FontJob::Stage::kRead;
  return Succeeded();
}

Failure BuildFont(FontJob& job, const GaspEdit& edit) {
  GASPALL_TRY(EditFontFile(job.File, edit));
  job.Reached = FontJob::Stage::kEdited;
  GASPALL_TRY(LayOutFontFile(job.File));
  job.Reached = FontJob::Stage::kLaidOut;
  return Succeeded();
}

Failure PrepareFont(FontJob& job, const FontSource& source, const RunOptions& options,
                    FontVerdict& verdict) {
  verdict = FontVerdict::kFailed;
  GASPALL_TRY(ReadFont(job, source));
  GASPALL_TRY(TakeMembers(job));
  GASPALL_TRY(ClassifyFontFile(job.File, options.Edit));
  const bool right = JudgeFontFile(job.File, options.Edit);
  job.WholeSumRight = !job.File.IsCollection && WholeFontSumRight(source);
  if (right) {
    verdict = RightVerdict(job.File, options);
    return Succeeded();
  }
  GASPALL_TRY(BuildFont(job, options.Edit));
  verdict = options.Check ? FontVerdict::kWouldChange : FontVerdict::kDone;
  return Succeeded();
}

void DescribeFont(FontJob& job, const RunOptions& options, FontVerdict verdict,
                  const Failure& failure, FontLine& line) {
  const FontFile& font = job.File;
  const bool built = job.Reached == FontJob::Stage::kLaidOut;
  const MemberState* members = job.Members.Get();  // filled here for the line
  const GaspEdit& edit = options.Edit;
  line.Verdict = verdict;
  line.Failure = failure;
  if (verdict == FontVerdict::kFailed) return;
  const bool changed = verdict == FontVerdict::kDone || verdict == FontVerdict::kWouldChange;
  line.IsCollection = font.IsCollection;
  line.DropsDsig = changed && DropsDsig(font, edit);
  if (!font.IsCollection) {
    const FontImage& image = font.SingleFont;
    line.Class = image.Class;
    line.OldGasp = GaspAsRead(image);
    line.NewGasp = changed ? GaspAsEdited(image, edit) : line.OldGasp;
    line.OnlyChecksums = image.AsRead.GaspRight;
    line.WholeSumBefore = KnownFrom(job.WholeSumRight);
    line.WholeSumAfter = changed ? KnownFrom(built && font.WholeSum == kWholeFontSum)
                                 : line.WholeSumBefore;
    return;
  }
  // The first member whose table would change names the change.
  line.OnlyChecksums = true;
  for (uint32_t i = 0; i < font.MemberCount; ++i) {
    const FontImage& image = Member(font, i);
    if (!image.AsRead.GaspRight) {
      line.OnlyChecksums = false;
      line.OldGasp = GaspAsRead(image);
      line.NewGasp = GaspAsEdited(image, edit);
      break;
    }
  }
  line.Members = members;
  line.MemberCount = members != nullptr ? font.MemberCount : 0;
  for (uint32_t i = 0; i < line.MemberCount; ++i) {
    const FontImage& image = Member(font, i);
    MemberState& member = job.Members[i];
    const bool kept = LeftAlone(image, edit);
    const bool right = image.AsRead.GaspRight && !(edit.DropDsig && image.HasDsig) &&
                       (!edit.OpenTypeChecksums || edit.KeepExisting ||
                        image.AsRead.HeadChecksumRight);
    member.Class = image.Class;
    member.Verdict = !changed ? verdict
                     : kept   ? FontVerdict::kKept
                     : right  ? FontVerdict::kOk
                              : verdict;
    member.OldGasp = GaspAsRead(image);
    member.NewGasp = changed ? GaspAsEdited(image, edit) : member.OldGasp;
    member.HeadChecksumBefore = KnownFrom(image.AsRead.HeadChecksumRight);
    member.HeadChecksumAfter =
        changed && built ? KnownFrom(HeadChecksumRightAsEdited(image)) : member.HeadChecksumBefore;
  }
}

FontRun::FontRun(const char* path, const RunOptions& options)
    : FontRun(path, options, own_memory_) {}

FontRun::FontRun(const char* path, const RunOptions& options, FileMemory& memory)
    : path_(path),
      options_(options),
      memory_(memory),
      target_(options.Output != nullptr ? output_folder_ : folder_) {}

// Before anything is moved: the font's folder is opened, once, and in it the
// font's name must hold a regular file (or a symbolic link to one) whose
// first four bytes pass the type check. The entry and the file stay open:
// the entry is what the move moves, and the file is the source the run
// reads, whatever the names hold later.
Failure FontRun::OpenAndLook() {
  GASPALL_TRY(OpenFontFolder(path_, folder_));
  // A run that may rewrite the font in place asks for it open for writing
  // too, so that one open serves the reading and the writing.
  const bool in_place = !options_.Check && options_.Output == nullptr;
  GASPALL_TRY(LookAtFont(folder_, look_, in_place));
  looked_ = true;
  uint8_t first[4];
  uint64_t got = 0;
  GASPALL_TRY(ReadUpTo(look_.Content, 0, first, sizeof first, got));
  GASPALL_TRY(CheckFontType(first, got));
  return Succeeded();
}

Failure LoadFontSource(const ByteFile& file, uint64_t size, FileMemory& memory,
                       FontSource& source) {
  if (size == 0) return Succeeded();
  GASPALL_TRY(TakeFileMemory(LanesOffset(size) + sizeof(ByteLanes) * LanesRoom(size), memory));
  uint8_t* bytes = memory.Bytes;
  auto* lanes = reinterpret_cast<ByteLanes*>(bytes + LanesOffset(size));
  lanes[0] = ByteLanes{};
  const BlockLanesForm form = ProcessorBlockLanes();
  source.Bytes = bytes;
  source.LanesBefore = lanes;
  source.Size = 0;
  uint64_t got = 0;
  for (uint64_t at = 0; at < size; at += got) {
    const uint64_t piece = size - at < kReadPiece ? size - at : kReadPiece;
    GASPALL_TRY(ReadUpTo(file, at, bytes + at, piece, got));
    source.Size = at + got;
    SumBlocks(bytes, source.Size, at / kSumBlock, lanes, form);
    if (got < piece) break;  // the file ended early
  }
  return Succeeded();
}

namespace {

// The stream's window: the block's first multiple of 64 (its start, where
// the platform gives large pages), then kStreamWindow bytes.
constexpr uint64_t kWindowAlignment = 64;
uint8_t* StreamWindow(const FileMemory& memory) {
  const auto start = reinterpret_cast<uintptr_t>(memory.Bytes);
  const uintptr_t skip = (kWindowAlignment - start % kWindowAlignment) % kWindowAlignment;
  return memory.Bytes + skip;
}

// A streamed source (LoadStreamedFont) lies after the window in its block;
// a source read whole starts the block.
bool Streamed(const FontSource& source, const FileMemory& memory) {
  return source.Size > 0 && source.Bytes == StreamWindow(memory) + kStreamWindow;
}

// How many of a streamed source's first bytes were read whole.
uint64_t HeldBytes(uint64_t size) { return size < kReadPiece ? size : kReadPiece; }

// The source's bytes from `position`, `count` of them (cut at its end),
// read into their place where they lie beyond the first `held`, which
// are in memory already.
Failure LoadRange(const ByteFile& file, const FontSource& source, uint64_t held,
                  uint64_t position, uint64_t count) {
  if (position >= source.Size) return Succeeded();
  const uint64_t end = source.Size - position < count ? source.Size : position + count;
  const uint64_t from = position > held ? position : held;
  if (from >= end) return Succeeded();
  uint64_t got = 0;
  GASPALL_TRY(ReadUpTo(file, from, const_cast<uint8_t*>(source.Bytes) + from, end - from, got));
  GASPALL_TRY(FailUnless(got == end - from, kCodeShortRead));
  return Succeeded();
}

// Reads, of a font to be streamed, what the reader looks at: the offset
// table and directory of a single font; a collection's header, offsets and
// DSIG fields and every member's offset table and directory.
Failure LoadFront(const ByteFile& file, const FontSource& source, uint64_t held) {
  const uint8_t* bytes = source.Bytes;
  auto load = [&](uint64_t position, uint64_t count) {
    return LoadRange(file, source, held, position, count);
  };
  auto directory = [&](uint64_t base) -> Failure {
    GASPALL_TRY(load(base, kOffsetTableSize));
    if (!SourceHolds(source, base, kOffsetTableSize)) return Succeeded();
    const uint16_t tables = ReadBigEndian16(bytes + base + 4);
    return load(base + kOffsetTableSize, kDirectoryEntrySize * uint64_t{tables});
  };
  const uint8_t (&tag)[4] = *reinterpret_cast<const uint8_t(*)[4]>(bytes);
  if (source.Size < sizeof(TTCHeader) || !IsCollectionTag(tag)) return directory(0);
  const uint64_t members = ReadBigEndian32(bytes + 8);
  if (!SourceHolds(source, sizeof(TTCHeader), 4 * members)) return Succeeded();
  GASPALL_TRY(load(sizeof(TTCHeader), 4 * members + sizeof(TTCDsigFields)));
  for (uint64_t i = 0; i < members; ++i) {
    GASPALL_TRY(directory(ReadBigEndian32(bytes + sizeof(TTCHeader) + 4 * i)));
  }
  return Succeeded();
}

// Reads the font of `size` bytes (at least 4) for the stream: the window
// first in the block, then room for the source, of which only its first
// bytes, the front and, once the font is read, each body's bytes around
// its whole blocks are read (ForEachReadRange); the block sums are zero,
// so the checksums are only begun until the stream completes them.
Failure LoadStreamedFont(const ByteFile& file, uint64_t size, FileMemory& memory,
                         FontSource& source, FontJob& job) {
  const uint64_t room = LanesOffset(size) + sizeof(ByteLanes) * LanesRoom(size);
  GASPALL_TRY(TakeFileMemory(kWindowAlignment + kStreamWindow + room, memory));
  uint8_t* bytes = StreamWindow(memory) + kStreamWindow;
  auto* lanes = reinterpret_cast<ByteLanes*>(bytes + LanesOffset(size));
  std::memset(lanes, 0, static_cast<size_t>(sizeof(ByteLanes) * LanesRoom(size)));
  source.Bytes = bytes;
  source.LanesBefore = lanes;
  uint64_t held = 0;
  GASPALL_TRY(ReadUpTo(file, 0, bytes, HeldBytes(size), held));
  // A file shorter than it was is what was read of it, in memory.
  source.Size = held < HeldBytes(size) ? held : size;
  GASPALL_TRY(LoadFront(file, source, held));
  GASPALL_TRY(ReadFont(job, source));
  auto load = [&](uint64_t position, uint64_t count) {
    return LoadRange(file, source, held, position, count);
  };
  for (uint32_t k = 0; k < job.File.FontCount; ++k) {
    const FontImage& font = job.File.Font(k);
    for (int32_t i = 0; i < font.TableCount; ++i) {
      const FontTable& table = font.Tables[i];
      if (!InSource(source, table.Body)) continue;
      const auto position = static_cast<uint64_t>(table.Body - source.Bytes);
      const uint32_t length = table.Entry.length.Get();
      GASPALL_TRY(ForEachReadRange(position, length, load));
      // The head and gasp tables, which the edits may look into, whole.
      if (std::memcmp(table.Entry.tag, kHeadTag, 4) == 0 ||
          std::memcmp(table.Entry.tag, kGaspTag, 4) == 0) {
        GASPALL_TRY(load(position, length));
      }
    }
  }
  return Succeeded();
}

// Reads the font for the plain run: whole below StreamFrom(), else for the
// stream, where the edit writes no OpenType checksums (whose head table
// copy would need the whole font's sum before the stream).
Failure LoadAndReadFont(const ByteFile& file, uint64_t size, const GaspEdit& edit,
                        FileMemory& memory, FontSource& source, FontJob& job) {
  if (size < 4 || size < StreamFrom() || edit.OpenTypeChecksums) {
    GASPALL_TRY(LoadFontSource(file, size, memory, source));
    return ReadFont(job, source);
  }
  return LoadStreamedFont(file, size, memory, source, job);
}

// Writes the new font of a streamed source through the window: the bodies
// read from `source_file` where they are not in memory and summed in the
// window, then the front again with the checksums completed.
Failure StreamNewFont(FontFile& font, const ByteFile& source_file, const ByteFile& out,
                      uint8_t* window) {
  const FontSource& source = *font.Source;
  Owned<uint32_t> sums;
  GASPALL_TRY(sums.Take(font.IsCollection ? font.BodyCount
                                          : static_cast<uint64_t>(font.SingleFont.TableCount)));
  auto read = [&](uint64_t position, uint8_t* to, uint64_t count) -> Failure {
    uint64_t got = 0;
    GASPALL_TRY(ReadUpTo(source_file, position, to, count, got));
    GASPALL_TRY(FailUnless(got == count, kCodeShortRead));
    return Succeeded();
  };
  auto write = [&](const uint8_t* from, uint64_t count, uint64_t position) -> Failure {
    const WritePiece piece{from, count};
    uint64_t written = 0;
    GASPALL_TRY(WritePieces(out, &piece, 1, position, written));
    return Succeeded();
  };
  GASPALL_TRY(StreamFontFile(font, window, HeldBytes(source.Size), read, write, sums.Get()));
  StreamedChecksums(font, sums.Get());
  GASPALL_TRY(write(font.Front.Get(), font.FrontSize, 0));
  return Succeeded();
}

}  // namespace

// Writes the new font into the new file.
Failure FontRun::WriteNewFont() {
  if (Streamed(source_, memory_)) {
    GASPALL_TRY(StreamNewFont(job_.File, source_file_, target_.File, StreamWindow(memory_)));
    return Succeeded();
  }
  GatheredWrite write(target_.File);
  auto queue = [&](const void* data, uint64_t size) { return write.Queue(data, size); };
  GASPALL_TRY(ForEachPiece(job_.File, queue));
  GASPALL_TRY(write.Finish());
  return Succeeded();
}

Failure FontRun::RewriteMovingFirst() {
  GASPALL_TRY(OpenAndLook());
  GASPALL_TRY(MakeBackup(path_, folder_, look_, backup_));
  CloseReadOnly(look_.Entry);
  // The font is read through a file open for writing too, though only read,
  // so a font that may not be written fails here, after the move, with the
  // original intact under the backup name: the look's own where it could
  // open the file so, else the file looked at opened again for writing.
  if (look_.Writable) {
    HandOver(look_.Content, source_file_);
  } else {
    GASPALL_TRY(OpenForWriting(folder_, look_, backup_, source_file_));
    CloseReadOnly(look_.Content);
  }
  GASPALL_TRY(LoadAndReadFont(source_file_, look_.Facts.Size, options_.Edit, memory_, source_,
                              job_));
  GASPALL_TRY(BuildFont(job_, options_.Edit));
  GASPALL_TRY(CreateNewFile(look_, target_));
  GASPALL_TRY(WriteNewFont());
  // Where the owner cannot be given, the owner's bits alone: the plain run
  // has moved the font already and has no line to say more.
  GASPALL_TRY(PrepareNewFile(target_, source_file_, look_.Facts, OwnerFallback::kOwnerOnly,
                             access_));
  GASPALL_TRY(PublishNewFile(target_));
  GASPALL_TRY(CloseFile(source_file_));
  return Succeeded();
}

// The backup and the naming, once the new font is complete, with its
// access and on disk: the font gets its backup name as a second name where
// the file system allows it, so that the new font replaces it under its own
// name in one rename and the name never goes empty; elsewhere it is moved
// aside first. A failure to name the new font takes the backup back.
Failure FontRun::BackUpAndName() {
  GASPALL_TRY(CheckBackupNames(path_, folder_));
  // Each candidate name is tried by a second name, or, from the first
  // refusal of one on, by the move.
  bool link = true;
  auto place = [&](const char* to) -> Failure {
    if (link) {
      bool unsupported = false, made = false;
      const Failure linked = LinkAside(folder_, look_, to, unsupported, made);
      // A second name that could not be checked or taken back stays the
      // backup's, so that the line names it.
      if (made) backup_state_ = BackupState::kLinked;
      if (!linked.Failed() || !unsupported) return Noticed(linked);
      link = false;
    }
    bool moved = false;
    const Failure move = MoveAside(folder_, look_, to, moved);
    if (moved) backup_state_ = BackupState::kMoved;
    return Noticed(move);
  };
  GASPALL_TRY(PlaceBackup(folder_, backup_, place));
  const Failure named = Noticed(PublishNewFile(target_));
  if (!named.Failed() || target_.Committed) return named;
  // The new font did not take the name: the font goes back to it, or
  // loses its second name, where that replaces nothing.
  const Failure back = backup_state_ == BackupState::kLinked
                           ? RemoveBackup(folder_, look_, backup_)
                           : MoveBack(folder_, look_, backup_);
  if (!back.Failed()) backup_state_ = BackupState::kNone;
  return named;
}

Failure FontRun::Rewrite(FontVerdict& verdict) {
  verdict = FontVerdict::kFailed;
  GASPALL_TRY(OpenAndLook());
  // The whole font is read and judged through the file the look opened,
  // before anything is moved: a damaged font fails with nothing moved, and
  // a font that is already right is left alone.
  GASPALL_TRY(LoadFontSource(look_.Content, look_.Facts.Size, memory_, source_));
  FontVerdict prepared = FontVerdict::kFailed;
  GASPALL_TRY(PrepareFont(job_, source_, options_, prepared));
  if (options_.Output != nullptr && prepared != FontVerdict::kWouldChange) {
    // The new font, or a font already right as it is, goes to the output.
    GASPALL_TRY(WriteToOutput());
  } else if (prepared == FontVerdict::kDone) {
    GASPALL_TRY(ReplaceFont());
  }
  verdict = prepared;
  return Succeeded();
}

// The new font in the font's place. Nothing moves until the new font is
// complete: the font must be writable (as the plain run requires), and the
// new font is written in its folder, given the original's access and
// flushed first; then the backup and the naming.
Failure FontRun::ReplaceFont() {
  // One open for the reading and the writing where the look could make it.
  if (look_.Writable) {
    HandOver(look_.Content, source_file_);
  } else {
    GASPALL_TRY(OpenForWriting(folder_, look_, folder_.Name, source_file_));
  }
  GASPALL_TRY(CreateNewFile(look_, target_));
  GASPALL_TRY(WriteNewFont());
  GASPALL_TRY(PrepareNewFile(target_, source_file_, look_.Facts, OwnerFallback::kRefuse, access_));
  GASPALL_TRY(BackUpAndName());
  // Without a backup: the original goes only now that the new font has its
  // name and is on disk; a run killed before this leaves the backup.
  if (options_.NoBackup) {
    GASPALL_TRY(RemoveBackup(folder_, look_, backup_));
    backup_state_ = BackupState::kNone;
  }
  return Succeeded();
}

// The new font (or, for a font already right, its bytes as read) to the
// output path, by the steps of a rewrite in the output's folder: written in
// full, given the font's access (or, where its owner cannot be given, the
// owner's bits only, as a copy of another user's file would be), flushed,
// then named in one rename over whatever stands there.
Failure FontRun::WriteToOutput() {
  GASPALL_TRY(OpenFontFolder(options_.Output, output_folder_));
  NameBuffer full_path;
  GASPALL_TRY(ExpandPath(options_.Output, full_path));
  GASPALL_TRY(CheckNameLimits(options_.Output, full_path, output_folder_.Name));
  bool exists = false;
  FileFacts there;
  GASPALL_TRY(LookAtOutput(output_folder_, exists, there));
  GASPALL_TRY(FailUnless(!exists || !SameFile(there, look_.Facts), kCodeOutputIsFont));
  GASPALL_TRY(FailUnless(!exists || there.Regular, kCodeNotRegularFile));
  GASPALL_TRY(CreateNewFile(look_, target_));
  if (job_.Reached == FontJob::Stage::kLaidOut) {
    GASPALL_TRY(WriteNewFont());
  } else {
    const WritePiece whole{source_.Bytes, source_.Size};
    uint64_t written = 0;
    GASPALL_TRY(WritePieces(target_.File, &whole, source_.Size > 0 ? 1 : 0, 0, written));
  }
  GASPALL_TRY(PrepareNewFile(target_, look_.Content, look_.Facts, OwnerFallback::kOwnerOnly,
                             access_));
  GASPALL_TRY(PublishNewFile(target_));
  return Succeeded();
}

void FontRun::Describe(FontVerdict verdict, const Failure& failure, FontLine& line) {
  if (backup_state_ != BackupState::kNone) line.BackupSuffix = backup_ + std::strlen(folder_.Name);
  if (verdict == FontVerdict::kFailed && !target_.Committed) {
    line.Place = backup_state_ == BackupState::kMoved ? FontPlace::kUnderBackup
                 : looked_                            ? FontPlace::kUnchanged
                                                      : FontPlace::kNotSaid;
  }
  line.OwnerChanged = verdict == FontVerdict::kDone && access_.OwnerChanged;
  line.NewOwner = access_.Owner;
  DescribeFont(job_, options_, verdict, failure, line);
}

namespace {

// Copies the laid-out new font of `font` into `out`.
Failure CopyOut(const FontFile& font, Transformed& out) {
  Owned<uint8_t> bytes;
  GASPALL_TRY(bytes.Take(font.Size));
  uint64_t at = 0;
  auto copy = [&](const void* data, uint64_t size) {
    if (size > 0) std::memcpy(bytes.Get() + at, data, static_cast<size_t>(size));
    at += size;
    return Succeeded();
  };
  GASPALL_TRY(ForEachPiece(font, copy));
  out.Bytes = std::move(bytes);
  out.Size = at;
  return Succeeded();
}

// The in-memory run's steps on `source`; leaves out.Verdict and the new
// font's bytes, where it makes them.
Failure Transform(FontJob& job, const FontSource& source, const RunOptions& options,
                  Transformed& out) {
  GASPALL_TRY(CheckFontType(source.Bytes, source.Size < 4 ? source.Size : 4));
  FontVerdict prepared = FontVerdict::kFailed;
  GASPALL_TRY(PrepareFont(job, source, options, prepared));
  if (prepared == FontVerdict::kDone) GASPALL_TRY(CopyOut(job.File, out));
  out.Verdict = prepared;
  return Succeeded();
}

}  // namespace

void TransformBytes(const uint8_t* input, uint64_t size, const RunOptions& options,
                    Transformed& out) {
  FontSource source;
  source.Bytes = input;
  source.Size = size;
  FontJob job;
  out.Result = Transform(job, source, options, out);
  DescribeFont(job, options, out.Verdict, out.Result, out.Line);
  // The line points into the member states, which go with the result.
  out.Members = std::move(job.Members);
}

}  // namespace gaspall
