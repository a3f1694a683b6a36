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

// The first gasp table of the font, or of the collection's first member, as
// it stands in `font` now: its body and length, or none.
GaspView FirstGasp(const FontImage& font) {
  const int32_t slot = FirstGaspSlot(font);
  if (slot == font.TableCount) return GaspView{};
  return GaspView{true, font.Tables[slot].Body, Swap32(font.Tables[slot].Entry.length)};
}

const FontImage* FirstMember(const FontWork& work) {
  if (!work.IsCollection) return &work.Font;
  if (Swap32(work.Collection.Header.numFonts) == 0) return nullptr;
  return &work.Collection.Fonts[work.Collection.MemberFont[0]];
}

// Reads, edits and lays out the new file of the source: a font or a
// collection, the same steps for both.
void MakeNewFile(FontWork& work, const GaspEdit& edit) {
  work.IsCollection = IsCollection(work.Source);
  if (work.IsCollection) {
    ReadCollection(work.Collection, work.Source);
    const FontImage* first = FirstMember(work);
    if (first != nullptr) work.OldGasp = FirstGasp(*first);
    EditCollection(work.Collection, edit);
    if (first != nullptr) work.NewGasp = FirstGasp(*first);
    work.NewSize = LayOutCollection(work.Collection);
    work.EveryGaspKept = EveryMemberKeptGasp(work.Collection);
  } else {
    ReadFont(work.Font, work.Source);
    work.OldGasp = FirstGasp(work.Font);
    EditFont(work.Font, edit);
    work.NewGasp = FirstGasp(work.Font);
    work.NewSize = LayOutFont(work.Font);
    work.EveryGaspKept = work.Font.KeptGasp;
  }
}

// The new font is made in the font's folder where no one else can open it,
// written whole, given the original's access and flushed; then it takes the
// font's name in one rename, and the folder is flushed after it.
void WriteNewFile(FontWork& work) {
  CheckIo(CreateNewFile(work.Folder, work.Target, work.ThroughProc));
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

// ---------------------------------------------------------------------------
// Option runs: many fonts, one line each

// A failed font's way back to the loop. The raise handler of an option run
// notes the failure and jumps here; every frame it leaves holds nothing that
// needs releasing (everything a font's run owns is in its FontWork, which
// the loop releases), so nothing is unwound and the plain run, which ends
// where a failure stands, carries no exception runtime and no cost for it.
std::jmp_buf g_font_failed;
char g_failure_message[32];

[[noreturn]] void ReturnToLoop(const Exception& error, uint32_t) {
  DiscardTemporaryName();
  std::strncpy(g_failure_message, error.Message(), sizeof g_failure_message - 1);
  std::longjmp(g_font_failed, 1);
}

// One font's run in an option run: its line's text, "failed: ..." included.
// The FontWork lives in static storage, made anew for each font and released
// after it, also after a failure.
alignas(FontWork) unsigned char g_work_storage[sizeof(FontWork)];

void RunOneOfMany(const char* font_path, const RunOptions& options, FontLine& line) {
  FontWork* work = new (g_work_storage) FontWork();
  if (setjmp(g_font_failed) == 0) {
    line.Verdict = RunFont(font_path, options, *work);
    line.OldGasp = work->OldGasp;
    line.NewGasp = work->NewGasp;
  } else {
    line.Verdict = FontVerdict::kFailed;
    line.Failure = g_failure_message;
  }
  work = std::launder(reinterpret_cast<FontWork*>(g_work_storage));
  CloseQuietly(work->Look.Entry);
  CloseQuietly(work->Look.Content);
  CloseQuietly(work->SourceFile);
  CloseQuietly(work->Target.File);
  CloseFontFolder(work->Folder);
  // The line's gasp views point into the font's memory: the line is written
  // before that memory goes.
  WriteFontLine(font_path, line);
  work->~FontWork();
}

}  // namespace

FontWork::~FontWork() = default;

const char* FontPathArgument(const Arguments& arguments) {
  for (int i = 0; i < arguments.Count; ++i) {
    if (arguments.Values[i][0] != '\0') return arguments.Values[i];
  }
  return "";
}

FontVerdict RunFont(const char* font_path, const RunOptions& options, FontWork& work) {
  OpenAndLook(font_path, work);
  // --check and --keep-existing read the whole font before anything is
  // moved, through the file the look opened: a damaged font fails with
  // nothing moved, and a font that needs no change is never moved.
  const bool read_first = options.Check || options.KeepExisting;
  if (read_first) {
    LoadSource(work.Source, work.Look.Content, work.Look.Facts.Size);
    MakeNewFile(work, options.Edit);
    if (options.Check) {
      return SameAsSource(work, work.NewSize) ? FontVerdict::kOk : FontVerdict::kWouldChange;
    }
    if (work.EveryGaspKept) return FontVerdict::kKept;
  }
  MakeBackup(font_path, work.Folder, work.Look, work.BackupName);
  CheckIo(CloseFile(work.Look.Entry));
  // The file looked at is opened again for writing too, though only read,
  // so a font that may not be written fails here, after the move, with the
  // original intact under the backup name.
  CheckIo(ReopenForWriting(work.Folder, work.Look, work.BackupName, work.SourceFile,
                           work.ThroughProc));
  CheckIo(CloseFile(work.Look.Content));
  if (!read_first) {
    LoadSource(work.Source, work.SourceFile, work.Look.Facts.Size);
    MakeNewFile(work, options.Edit);
  }
  WriteNewFile(work);
  return FontVerdict::kDone;
}

bool SameAsSource(const FontWork& work, uint64_t new_size) {
  return work.IsCollection ? SameAsSource(work.Collection, new_size, work.Source)
                           : SameAsSource(work.Font, new_size, work.Source);
}

void Run(const char* font_path) {
  FontWork work;
  RunFont(font_path, RunOptions(), work);
}

int RunWithOptions(const Arguments& arguments) {
  RunOptions options;
  const char* problem = ParseOptions(arguments, options);
  const char* text = nullptr;
  int status = 0;
  if (options.Help) {
    text = UsageText();
  } else if (options.Version) {
    text = "gaspall " GASPALL_VERSION "\n";
  } else if (problem != nullptr) {
    WriteUsageError(problem);
    return 2;
  } else {
    return RunMany(arguments, options);
  }
  if (WriteStandardOutput(text, std::strlen(text)).Failed()) PendingIoCode = 0;
  return status;
}

int RunMany(const Arguments& arguments, const RunOptions& options) {
  SetRaiseHandler(ReturnToLoop);
  bool failed = false, would_change = false;
  for (int i = options.FirstFont; i < arguments.Count; ++i) {
    const char* font_path = arguments.Values[i];
    if (font_path[0] == '\0') continue;
    FontLine line;
    RunOneOfMany(font_path, options, line);
    failed = failed || line.Verdict == FontVerdict::kFailed;
    would_change = would_change || line.Verdict == FontVerdict::kWouldChange;
  }
  if (options.Check) return failed ? 2 : (would_change ? 1 : 0);
  return failed ? 1 : 0;
}

}  // namespace gaspall
