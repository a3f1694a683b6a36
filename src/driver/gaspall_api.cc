// The library's C entry points: the caller's pointers and options checked
// (a NULL where one is needed is a wrong call, returned as wrong options,
// never dereferenced), the options turned into a run's, the run, and its
// outcome copied into the caller's result.
#include "gaspall.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/codes.h"
#include "base/memory.h"
#include "driver/outcome.h"
#include "driver/run.h"
#include "driver/run_options.h"
#include "font/sfnt.h"
#include "io/platform.h"

namespace gaspall {
namespace {

// Where the first result that began with its size ends: a caller's `size`
// below it is no result that gaspall_result_init filled (0, or whatever the
// memory held), and no size says how much room there is, so nothing is
// written. Fields added later lie past it.
constexpr size_t kFirstResultSize = offsetof(gaspall_result, drops_dsig) + sizeof(int);
static_assert(sizeof(gaspall_result) >= kFirstResultSize, "fields are only added at the end");
// Every field that owns memory lies in the first layout, so that a result
// of any later caller's size holds all of them (DeliverResult copies no
// less). A field added later that owns memory must be released when the
// caller's size does not reach it.
static_assert(offsetof(gaspall_result, members) + sizeof(gaspall_member*) <= kFirstResultSize &&
                  offsetof(gaspall_result, backup) + sizeof(char*) <= kFirstResultSize,
              "owned copies lie in the first layout");

// Whether a call may fill `result`: none, or one of a known layout.
bool ResultUsable(const gaspall_result* result) {
  return result == nullptr || result->size >= kFirstResultSize;
}

// Copies what a call made in `whole` (this version's result) into the
// caller's result, as far as its size reaches; the caller's size stays.
void DeliverResult(const gaspall_result& whole, gaspall_result* result) {
  if (result == nullptr) return;
  const size_t size = result->size;
  std::memcpy(result, &whole, size < sizeof whole ? size : sizeof whole);
  result->size = size;
}

// Copies `text` into `field`, cut to fit.
template <size_t kCapacity>
void SetText(char (&field)[kCapacity], const char* text) {
  std::strncpy(field, text, kCapacity - 1);
  field[kCapacity - 1] = '\0';
}

// Copies `text` into the result's message, cut to fit.
void SetMessage(gaspall_result* result, const char* text) {
  if (result == nullptr) return;
  SetText(result->failure_message, text);
}

// The caller's options as a run's; false with the message in `result` when
// they are wrong. Only the fields the caller's `size` covers are read.
bool TakeOptions(const gaspall_options* given, RunOptions& options, gaspall_result* result) {
  if (given != nullptr) {
    gaspall_options known;
    gaspall_options_init(&known);
    const size_t size = given->size < sizeof known ? given->size : sizeof known;
    if (size < sizeof(size_t)) {
      SetMessage(result, "the options' size is not set: use gaspall_options_init");
      return false;
    }
    std::memcpy(&known, given, size);
    options.Symmetric = known.symmetric != 0;
    options.KeepExisting = known.keep_existing != 0;
    options.Check = known.check != 0;
    options.NoBackup = known.no_backup != 0;
    options.Auto = known.auto_table != 0;
    options.DropDsig = known.drop_dsig != 0;
    options.Output = known.output;
    if (known.unhinted_flags < 0 || known.unhinted_flags > 0x000F) {
      SetMessage(result, "unhinted_flags must be 0 to 0x000F");
      return false;
    }
    options.UnhintedFlags = static_cast<uint16_t>(known.unhinted_flags);
    options.UnhintedGiven = options.UnhintedFlags != kUnhintedFlags;
    if (known.ranges != nullptr) {
      Failure failure;
      const char* wrong = SetRanges(options, known.ranges, failure);
      if (failure.Failed()) {
        SetMessage(result, "Out of memory");
        return false;
      }
      if (wrong != nullptr) {
        SetMessage(result, wrong);
        return false;
      }
    }
    // The program's words for the same mistakes, with the fields' names.
    const char* wrong = nullptr;
    if (options.Symmetric && options.Ranges) {
      wrong = "symmetric and ranges cannot be combined";
    } else if (options.Auto && (options.Symmetric || options.Ranges)) {
      wrong = "auto_table cannot be combined with symmetric or ranges";
    } else if (options.UnhintedGiven && !options.Auto) {
      wrong = "unhinted_flags other than 0x000A needs auto_table";
    } else if (options.Output != nullptr && (options.Check || options.NoBackup)) {
      wrong = "output cannot be combined with check or no_backup";
    } else if (options.Output != nullptr && options.Output[0] == '\0') {
      wrong = "output is empty";
    }
    if (wrong != nullptr) {
      SetMessage(result, wrong);
      return false;
    }
  }
  SettleEdit(options);
  return true;
}

int VerdictCode(FontVerdict verdict) {
  switch (verdict) {
    case FontVerdict::kDone:
      return GASPALL_DONE;
    case FontVerdict::kOk:
      return GASPALL_OK;
    case FontVerdict::kKept:
      return GASPALL_KEPT;
    case FontVerdict::kWouldChange:
      return GASPALL_WOULD_CHANGE;
    case FontVerdict::kSkipped:
      return GASPALL_SKIPPED;
    case FontVerdict::kFailed:
      break;
  }
  return GASPALL_FAILED;
}

int HintingCode(Hinting hinting) {
  switch (hinting) {
    case Hinting::kInstructed:
      return GASPALL_HINTING_INSTRUCTED;
    case Hinting::kUninstructed:
      return GASPALL_HINTING_UNINSTRUCTED;
    case Hinting::kCff:
      return GASPALL_HINTING_CFF;
    case Hinting::kNotJudged:
      break;
  }
  return GASPALL_HINTING_UNKNOWN;
}

int KnownCode(Known known) {
  return known == Known::kNotKnown ? GASPALL_UNKNOWN : (known == Known::kYes ? GASPALL_YES : GASPALL_NO);
}

// A copy of a gasp table as the result holds it; false when memory ran out.
bool CopyGasp(const GaspView& view, gaspall_gasp& out) {
  out = gaspall_gasp{};
  if (!view.Present) return true;
  out.present = 1;
  out.length = view.Length;
  const GaspBody gasp(view.Body, view.Length);
  if (gasp.Damaged()) {
    out.damaged = 1;
    return true;
  }
  const uint32_t ranges = gasp.RangeCount();
  out.version = gasp.Version();
  out.range_count = ranges;
  if (ranges == 0) return true;
  out.ranges = static_cast<gaspall_range*>(std::malloc(sizeof(gaspall_range) * ranges));
  if (out.ranges == nullptr) return false;
  for (uint32_t r = 0; r < ranges; ++r) {
    out.ranges[r].ppem = gasp.Range(r).rangeMaxPPEM.Get();
    out.ranges[r].flags = gasp.Range(r).rangeGaspBehavior.Get();
  }
  return true;
}

// Copies a run's line into the caller's result; the verdict becomes a
// memory failure when the copies cannot be made.
void FillResult(const FontLine& line, const char* path, gaspall_result* result) {
  if (result == nullptr) return;
  bool whole = true;
  result->verdict = VerdictCode(line.Verdict);
  if (line.Verdict == FontVerdict::kFailed) {
    result->out_of_memory = line.Failure.Kind == FailureKind::kMemory ? 1 : 0;
    result->failure_code = line.Failure.Kind == FailureKind::kFile ? line.Failure.Code : 0;
    char message[kMessageCapacity];
    FailureMessage(line.Failure, message);
    SetMessage(result, message);
    if (line.Failure.Reason != nullptr) SetText(result->failure_reason, line.Failure.Reason);
    result->failure_location = CodeLocation(line.Failure.Address);
  }
  if (line.BackupSuffix != nullptr && path != nullptr) {
    const size_t length = std::strlen(path), suffix = std::strlen(line.BackupSuffix);
    result->backup = static_cast<char*>(std::malloc(length + suffix + 1));
    if (result->backup != nullptr) {
      std::memcpy(result->backup, path, length);
      std::memcpy(result->backup + length, line.BackupSuffix, suffix + 1);
    }
    whole = whole && result->backup != nullptr;
  }
  result->only_checksums = line.Verdict == FontVerdict::kWouldChange && line.OnlyChecksums;
  result->checksum_before = KnownCode(line.WholeSumBefore);
  result->checksum_after = KnownCode(line.WholeSumAfter);
  result->is_collection = line.IsCollection ? 1 : 0;
  result->hinting = HintingCode(LineHinting(line));
  result->drops_dsig = line.DropsDsig ? 1 : 0;
  if (line.Verdict != FontVerdict::kFailed && !line.IsCollection) {
    whole = CopyGasp(line.OldGasp, result->gasp_before) && whole;
    whole = CopyGasp(line.NewGasp, result->gasp_after) && whole;
  }
  if (line.MemberCount > 0) {
    result->members =
        static_cast<gaspall_member*>(std::calloc(line.MemberCount, sizeof(gaspall_member)));
    if (result->members != nullptr) {
      result->member_count = line.MemberCount;
      for (uint32_t i = 0; i < line.MemberCount; ++i) {
        const MemberState& member = line.Members[i];
        gaspall_member& out = result->members[i];
        out.verdict = VerdictCode(member.Verdict);
        whole = CopyGasp(member.OldGasp, out.gasp_before) && whole;
        whole = CopyGasp(member.NewGasp, out.gasp_after) && whole;
        out.head_checksum_before = KnownCode(member.HeadChecksumBefore);
        out.head_checksum_after = KnownCode(member.HeadChecksumAfter);
        out.hinting = HintingCode(member.Class);
      }
    }
    whole = whole && result->members != nullptr;
  }
  if (!whole && result->verdict != GASPALL_FAILED) {
    // The run went as it says; only its description could not be copied.
    result->out_of_memory = 1;
    SetMessage(result, "Out of memory");
  }
}

// Clears a result for a new call.
void StartResult(gaspall_result* result) {
  if (result == nullptr) return;
  *result = gaspall_result{};
  result->size = sizeof *result;
  result->verdict = GASPALL_FAILED;
  result->checksum_before = GASPALL_UNKNOWN;
  result->checksum_after = GASPALL_UNKNOWN;
  result->hinting = GASPALL_HINTING_UNKNOWN;
}

void FreeGasp(gaspall_gasp& gasp) {
  std::free(gasp.ranges);
  gasp = gaspall_gasp{};
}

// gaspall_rewrite_file into this version's result (or none).
int RewriteFile(const char* path, const gaspall_options* given, gaspall_result* result) {
  StartResult(result);
  if (path == nullptr) {
    SetMessage(result, "the path is NULL");
    return GASPALL_WRONG_CALL;
  }
  RunOptions options;
  if (!TakeOptions(given, options, result)) return GASPALL_WRONG_CALL;
  FontRun run(path, options);
  FontVerdict verdict = FontVerdict::kFailed;
  const Failure failure = run.Rewrite(verdict);
  FontLine line;
  run.Describe(failure.Failed() ? FontVerdict::kFailed : verdict, failure, line);
  FillResult(line, path, result);
  return failure.Failed() ? GASPALL_FONT_FAILED : GASPALL_HANDLED;
}

// gaspall_transform into this version's result (or none), once `out` and
// `out_size` are cleared.
int Transform(const unsigned char* font, size_t size, const gaspall_options* given,
              unsigned char** out, size_t* out_size, gaspall_result* result) {
  StartResult(result);
  if (font == nullptr && size > 0) {
    SetMessage(result, "the font is NULL, and its size is not 0");
    return GASPALL_WRONG_CALL;
  }
  RunOptions options;
  if (!TakeOptions(given, options, result)) return GASPALL_WRONG_CALL;
  if (options.Output != nullptr) {
    SetMessage(result, "output names a file, which only gaspall_rewrite_file writes");
    return GASPALL_WRONG_CALL;
  }
  // A check makes no bytes, so it needs nowhere to put them.
  if (!options.Check && (out == nullptr || out_size == nullptr)) {
    SetMessage(result, out == nullptr ? "out is NULL, which only a check allows"
                                      : "out_size is NULL, which only a check allows");
    return GASPALL_WRONG_CALL;
  }
  Transformed run;
  TransformBytes(font, size, options, run);
  FillResult(run.Line, nullptr, result);
  // Only a run that is no check makes bytes, and it has both places for
  // them; the caller releases them with gaspall_free.
  if (out != nullptr) *out = run.Bytes.Give();
  if (out_size != nullptr) *out_size = static_cast<size_t>(run.Size);
  return run.Result.Failed() ? GASPALL_FONT_FAILED : GASPALL_HANDLED;
}

}  // namespace
}  // namespace gaspall

extern "C" {

void gaspall_options_init(gaspall_options* options) {
  if (options == nullptr) return;
  *options = gaspall_options{};
  options->size = sizeof(gaspall_options);
  options->unhinted_flags = gaspall::kUnhintedFlags;
}

void gaspall_result_init_sized(gaspall_result* result, size_t size) {
  if (result == nullptr || size < sizeof(size_t)) return;
  std::memset(result, 0, size);
  result->size = size;
}

// Each call fills a result of this version's layout and hands the caller
// as much of it as the caller's size reaches.
int gaspall_rewrite_file(const char* path, const gaspall_options* given, gaspall_result* result) {
  using namespace gaspall;
  if (!ResultUsable(result)) return GASPALL_WRONG_CALL;
  gaspall_result whole;
  const int status = RewriteFile(path, given, result != nullptr ? &whole : nullptr);
  DeliverResult(whole, result);
  return status;
}

int gaspall_transform(const unsigned char* font, size_t size, const gaspall_options* given,
                      unsigned char** out, size_t* out_size, gaspall_result* result) {
  using namespace gaspall;
  // Whatever the call, a caller's out and out_size never hold stale bytes.
  if (out != nullptr) *out = nullptr;
  if (out_size != nullptr) *out_size = 0;
  if (!ResultUsable(result)) return GASPALL_WRONG_CALL;
  gaspall_result whole;
  const int status =
      Transform(font, size, given, out, out_size, result != nullptr ? &whole : nullptr);
  DeliverResult(whole, result);
  return status;
}

void gaspall_result_free(gaspall_result* result) {
  using namespace gaspall;
  if (result == nullptr || !ResultUsable(result)) return;
  std::free(result->backup);
  FreeGasp(result->gasp_before);
  FreeGasp(result->gasp_after);
  for (size_t i = 0; i < result->member_count; ++i) {
    FreeGasp(result->members[i].gasp_before);
    FreeGasp(result->members[i].gasp_after);
  }
  std::free(result->members);
  // Cleared as far as the caller's size and this version's layout reach:
  // fields of a newer caller's that this version does not know are left.
  const size_t size = result->size;
  std::memset(result, 0, size < sizeof *result ? size : sizeof *result);
  result->size = size;
}

void gaspall_free(void* bytes) { gaspall::Release(bytes); }

const char* gaspall_version(void) { return GASPALL_VERSION; }

}  // extern "C"
