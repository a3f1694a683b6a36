#include "driver/run.h"

#include <csetjmp>
#include <cstring>
#include <new>

#include "driver/backup.h"
#include "driver/report.h"
#include "font/font_collection.h"
#include "font/font_image.h"
#include "io/failure.h"
#include "io/platform.h"

namespace gaspall {

namespace {

// Before anything is moved: the font's folder is opened, once, and in it the
// font's name must hold a regular file (or a symbolic link to one) whose
// first four bytes, if it has four, are those of a font or a collection. The
// entry and the file stay open: the entry is what the move moves, and the
// file is the source the run reads, whatever the names hold later.
void OpenAndLook(const char* font_path, FontWork& work) {
  CheckIo(OpenFontFolder(font_path, work.Folder));
  CheckIo(LookAtFont(work.Folder, work.Look));
  uint8_t first[4];
  uint64_t got = 0;
  CheckIo(ReadUpTo(work.Look.Content, 0, first, sizeof first, got));
  // A file shorter than four bytes is no font either; the reader says so
  // once it reads the font, as it does for any file that ends too early.
  CheckIo(FailUnless(got < sizeof first || IsFontTag(first) || IsCollectionTag(first),
                     kCodeNotAFont));
}

// Reads the font or collection from its source.
void ReadFontFile(FontWork& work) {
  work.IsCollection = IsCollection(work.Source);
  if (work.IsCollection) {
    ReadCollection(work.Collection, work.Source);
  } else {
    ReadFont(work.Font, work.Source);
  }
}

// Judges the font as read against `edit`: it is already right when every
// font in it has the gasp table the edit would install (with KeepExisting:
// any gasp table) and, where the edit writes OpenType checksums and keeps
// no table, the head checksums are right (a single font's whole sum too).
void Judge(FontWork& work, const GaspEdit& edit) {
  const bool checksums = edit.OpenTypeChecksums && !edit.KeepExisting;
  work.AlreadyRight = true;
  if (work.IsCollection) {
    for (uint32_t k = 0; k < work.Collection.FontCount; ++k) {
      const Judgement judgement = JudgeFont(work.Collection.Fonts[k], edit);
      work.AlreadyRight = work.AlreadyRight && judgement.GaspRight &&
                          (!checksums || judgement.HeadChecksumRight);
    }
    return;
  }
  const Judgement judgement = JudgeFont(work.Font, edit);
  work.WholeSumRight = WholeFontSumRight(work.Source);
  work.AlreadyRight = judgement.GaspRight &&
                      (!checksums || (judgement.HeadChecksumRight && work.WholeSumRight));
}

// Edits and lays out the new file: a font or a collection, the same steps
// for both.
void BuildNewFile(FontWork& work, const GaspEdit& edit) {
  if (work.IsCollection) {
    EditCollection(work.Collection, edit);
    work.NewSize = LayOutCollection(work.Collection);
  } else {
    EditFont(work.Font, edit);
    work.NewSize = LayOutFont(work.Font);
  }
  work.Built = true;
}

// Writes the new font, made in the font's folder where no one else can open
// it: written whole, given the original's access and flushed; then it takes
// the font's name in one rename, and the folder is flushed after it.
void WriteNewFile(FontWork& work) {
  if (work.IsCollection) {
    WriteCollection(work.Collection, work.Target.File);
  } else {
    WriteFont(work.Font, work.Target.File);
  }
  CheckIo(MatchAccess(work.Target, work.SourceFile, work.Look.Facts));
  CheckIo(CloseFile(work.SourceFile));
  CheckIo(SyncNewFile(work.Target));
  CheckIo(NameNewFile(work.Target));
  CheckIo(PublishNewFile(work.Target));
  CheckIo(SyncFolder(work.Folder));
  CheckIo(CloseFile(work.Target.File));
}

// Closes whatever a font's run left open, failures shrugged off: the run
// has its outcome already.
void CloseQuietly(ByteFile& file) {
  if (file.IsOpen() && CloseFile(file).Failed()) PendingIoCode = 0;
}

// The first gasp table of a font as read.
GaspView GaspAsRead(const FontImage& font) {
  return GaspView{font.HasGasp, font.FirstGaspBody, font.FirstGaspLength};
}

// The first gasp table the edit leaves a font as read with.
GaspView GaspAsEdited(const FontImage& font, const GaspEdit& edit) {
  if (edit.KeepExisting && font.HasGasp) return GaspAsRead(font);
  return GaspView{true, edit.Body, edit.Length};
}

Known KnownFrom(bool value) { return value ? Known::kYes : Known::kNo; }

// ---------------------------------------------------------------------------
// Option runs: many fonts, one line each

// A failed font's way back to the loop. The raise handler of an option run
// notes the failure and jumps here; every frame it leaves holds nothing that
// needs releasing (everything a font's run owns is in its FontWork, which
// the loop releases), so nothing is unwound and the plain run, which ends
// where a failure stands, carries no exception runtime and no cost for it.
std::jmp_buf g_font_failed;
char g_failure_message[32];
int32_t g_failure_code = 0;

[[noreturn]] void ReturnToLoop(const Exception& error, uint32_t) {
  DiscardTemporaryName();
  std::strncpy(g_failure_message, error.Message(), sizeof g_failure_message - 1);
  g_failure_code =
      &error == &OutOfMemory() ? 0 : static_cast<const EInOutError&>(error).ErrorCode;
  std::longjmp(g_font_failed, 1);
}

// One font's run in an option run, and its line. The FontWork lives in
// static storage, made anew for each font and released after it, also after
// a failure.
alignas(FontWork) unsigned char g_work_storage[sizeof(FontWork)];

FontVerdict RunOneOfMany(const char* font_path, const RunOptions& options) {
  FontWork* work = new (g_work_storage) FontWork();
  FontLine line;
  if (setjmp(g_font_failed) == 0) {
    const FontVerdict verdict = RunFont(font_path, options, *work);
    DescribeRun(*work, options, verdict, line);
  } else {
    work = std::launder(reinterpret_cast<FontWork*>(g_work_storage));
    line.Verdict = FontVerdict::kFailed;
    line.Failure = g_failure_message;
    line.FailureCode = g_failure_code;
    if (work->BackupName[0] != '\0') {
      line.BackupSuffix = work->BackupName + std::strlen(work->Folder.Name);
    }
  }
  work = std::launder(reinterpret_cast<FontWork*>(g_work_storage));
  CloseQuietly(work->Look.Entry);
  CloseQuietly(work->Look.Content);
  CloseQuietly(work->SourceFile);
  CloseQuietly(work->Target.File);
  CloseFontFolder(work->Folder);
  // The line points into the font's memory: it is written before that
  // memory goes.
  WriteFontLine(font_path, line, options.Json);
  work->~FontWork();
  return line.Verdict;
}

}  // namespace

FontWork::~FontWork() { ReleaseBlock(reinterpret_cast<uint8_t*>(Members)); }

const char* FontPathArgument(const Arguments& arguments) {
  for (int i = 0; i < arguments.Count; ++i) {
    if (arguments.Values[i][0] != '\0') return arguments.Values[i];
  }
  return "";
}

void Run(const char* font_path) {
  FontWork work;
  OpenAndLook(font_path, work);
  MakeBackup(font_path, work.Folder, work.Look, work.BackupName);
  CheckIo(CloseFile(work.Look.Entry));
  // The file looked at is opened again for writing too, though only read,
  // so a font that may not be written fails here, after the move, with the
  // original intact under the backup name.
  CheckIo(ReopenForWriting(work.Folder, work.Look, work.BackupName, work.SourceFile,
                           work.ThroughProc));
  CheckIo(CloseFile(work.Look.Content));
  LoadSource(work.Source, work.SourceFile, work.Look.Facts.Size);
  ReadFontFile(work);
  BuildNewFile(work, GaspEdit());
  CheckIo(CreateNewFile(work.Folder, work.Target, work.ThroughProc));
  WriteNewFile(work);
}

FontVerdict RunFont(const char* font_path, const RunOptions& options, FontWork& work) {
  OpenAndLook(font_path, work);
  // The whole font is read and judged through the file the look opened,
  // before anything is moved: a damaged font fails with nothing moved, and
  // a font that is already right is left alone.
  LoadSource(work.Source, work.Look.Content, work.Look.Facts.Size);
  ReadFontFile(work);
  if (work.IsCollection && options.Json) {
    // What each member's object will say.
    const uint64_t members = Swap32(work.Collection.Header.numFonts);
    work.Members = reinterpret_cast<MemberState*>(AllocateBlock(sizeof(MemberState) * members));
    for (uint64_t i = 0; i < members; ++i) new (&work.Members[i]) MemberState();
  }
  Judge(work, options.Edit);
  if (work.AlreadyRight) {
    return options.KeepExisting && !options.Check ? FontVerdict::kKept : FontVerdict::kOk;
  }
  BuildNewFile(work, options.Edit);
  if (options.Check) return FontVerdict::kWouldChange;
  // Nothing moves unless the new font can be written: the font must be
  // writable (as the plain run requires), and its folder must take a new
  // file, made now.
  CheckIo(ReopenForWriting(work.Folder, work.Look, work.Folder.Name, work.SourceFile,
                           work.ThroughProc));
  CheckIo(CreateNewFile(work.Folder, work.Target, work.ThroughProc));
  MakeBackup(font_path, work.Folder, work.Look, work.BackupName);
  CheckIo(CloseFile(work.Look.Entry));
  CheckIo(CloseFile(work.Look.Content));
  WriteNewFile(work);
  return FontVerdict::kDone;
}

void DescribeRun(const FontWork& work, const RunOptions& options, FontVerdict verdict,
                 FontLine& line) {
  const GaspEdit& edit = options.Edit;
  const bool changed = verdict == FontVerdict::kDone || verdict == FontVerdict::kWouldChange;
  line.Verdict = verdict;
  if (work.BackupName[0] != '\0') {
    line.BackupSuffix = work.BackupName + std::strlen(work.Folder.Name);
  }
  line.IsCollection = work.IsCollection;
  if (!work.IsCollection) {
    line.OldGasp = GaspAsRead(work.Font);
    line.NewGasp = changed ? GaspAsEdited(work.Font, edit) : line.OldGasp;
    line.OnlyChecksums = work.Font.AsRead.GaspRight;
    line.WholeSumBefore = KnownFrom(work.WholeSumRight);
    line.WholeSumAfter =
        changed ? KnownFrom(work.Built && work.Font.WholeSum == kWholeFontSum) : line.WholeSumBefore;
    return;
  }
  // The first member whose table would change names the change.
  const FontCollection& collection = work.Collection;
  line.OnlyChecksums = true;
  const uint32_t members = Swap32(collection.Header.numFonts);
  for (uint32_t i = 0; i < members; ++i) {
    const FontImage& font = collection.Fonts[collection.MemberFont[i]];
    if (!font.AsRead.GaspRight) {
      line.OnlyChecksums = false;
      line.OldGasp = GaspAsRead(font);
      line.NewGasp = GaspAsEdited(font, edit);
      break;
    }
  }
  line.Members = work.Members;
  line.MemberCount = work.Members != nullptr ? members : 0;
  for (uint32_t i = 0; i < line.MemberCount; ++i) {
    const FontImage& font = collection.Fonts[collection.MemberFont[i]];
    MemberState& member = work.Members[i];
    const bool kept = edit.KeepExisting && font.HasGasp;
    const bool right = font.AsRead.GaspRight &&
                       (!edit.OpenTypeChecksums || edit.KeepExisting ||
                        font.AsRead.HeadChecksumRight);
    member.Verdict = !changed ? verdict
                     : kept   ? FontVerdict::kKept
                     : right  ? FontVerdict::kOk
                              : verdict;
    member.OldGasp = GaspAsRead(font);
    member.NewGasp = changed ? GaspAsEdited(font, edit) : member.OldGasp;
    member.HeadChecksumBefore = KnownFrom(font.AsRead.HeadChecksumRight);
    member.HeadChecksumAfter =
        changed ? KnownFrom(HeadChecksumRightAsEdited(font)) : member.HeadChecksumBefore;
  }
}

int RunWithOptions(const Arguments& arguments) {
  RunOptions options;
  char problem[kProblemCapacity];
  // Which arguments are fonts; the storage lives until the process ends.
  bool* is_font = reinterpret_cast<bool*>(AllocateBlock(static_cast<uint64_t>(arguments.Count)));
  const bool parsed = ParseOptions(arguments, options, is_font, problem);
  const char* text = nullptr;
  if (options.Help) {
    text = HelpText();
  } else if (options.Version) {
    text = "gaspall " GASPALL_VERSION "\n";
  } else if (!parsed) {
    WriteUsageError(problem);
    return 2;
  } else {
    return RunMany(arguments, options, is_font);
  }
  if (WriteStandardOutput(text, std::strlen(text)).Failed()) PendingIoCode = 0;
  return 0;
}

int RunMany(const Arguments& arguments, const RunOptions& options, const bool* is_font) {
  SetRaiseHandler(ReturnToLoop);
  bool failed = false, would_change = false;
  for (int i = 0; i < arguments.Count; ++i) {
    if (!is_font[i]) continue;
    const FontVerdict verdict = RunOneOfMany(arguments.Values[i], options);
    failed = failed || verdict == FontVerdict::kFailed;
    would_change = would_change || verdict == FontVerdict::kWouldChange;
  }
  if (options.Check) return failed ? 2 : (would_change ? 1 : 0);
  return failed ? 1 : 0;
}

}  // namespace gaspall
