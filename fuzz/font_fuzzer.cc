// libFuzzer target: the whole read, edit and write path of a run, on the
// fuzzer's bytes, through the same file layer the tool uses (a memfd for the
// source, another for the target). An input that starts with 'ttcf' takes
// the collection path, as the tool's run does; any other the font path.
//
// Every input must end as the tests' reference model (tests/rewrite_model.h)
// works out from the input alone, and anything else aborts:
// - a short read (code 100), exactly when the input lacks bytes that its
//   header, offsets, directories, entries or DSIG block claim;
// - kCodeTooLarge, only for a font (or member) of 65535 tables without a
//   gasp table, or a table starting past 4 GiB in a new file within the
//   growth bound (which needs an input of 256 MiB);
// - kCodeTooMuchGrowth (104), exactly when the new file would exceed
//   kGrowthFactor x the input + kGrowthAllowance, once everything was read
//   (a collection whose header and directories alone exceed it is refused
//   before its entries are read);
// - a complete new font or collection, equal byte for byte to the model's,
//   which the tests' read-back checker (tests/read_back.h) also passes.
// Each input runs twice: with the plain run's edit, and with an option's
// edit, which writes the head table's checksums as the OpenType format
// defines them (GaspEdit::OpenTypeChecksums) and is checked against the
// model's OpenType mode; there the sum the layout notes for the report
// (WholeSum) must be the written font's.
// An option run first judges whether the font is right already (JudgeFont,
// WholeFontSumRight); that verdict, on every input the tool reads whole and
// on every file it writes, must be the model's (LeftAsItIs). And a file
// that the option's edit would leave byte for byte as it is must be one the
// model leaves alone, or an option run would rewrite a font it has
// finished (a single font without a head table excepted: nothing can make
// its words sum to 0xB1B0AFBA).
// Bodies are views into the source: no claim, however large, allocates
// anything, so running out of memory is a finding too.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "font/font_collection.h"
#include "font/font_image.h"
#include "io/byte_file.h"
#include "io/failure.h"
#include "read_back.h"
#include "rewrite_model.h"

using namespace gaspall;
using gaspall_test::Bytes;
using gaspall_test::Ending;
using gaspall_test::EndingCode;
using gaspall_test::ExpectedRun;

namespace {

[[noreturn]] void Violation(const char* what) {
  std::fprintf(stderr, "font_fuzzer: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

void Require(bool condition, const char* what) {
  if (!condition) Violation(what);
}

// ---------------------------------------------------------------------------
// Running the path

int g_source = -1;
int g_target = -1;

Bytes ReadAll(int fd) {
  struct stat info;
  if (fstat(fd, &info) != 0) Violation("fstat of the target failed");
  Bytes bytes(static_cast<size_t>(info.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got =
        pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (got <= 0) Violation("reading the target back failed");
    done += static_cast<size_t>(got);
  }
  return bytes;
}

// Checks that a caught failure is the ending expected, releases it, and
// returns false: nothing was written.
bool CheckFailure(const Raised& raised, Ending expected) {
  if (raised.Error == &OutOfMemory()) Violation("out of memory");
  const int32_t code = static_cast<const EInOutError*>(raised.Error)->ErrorCode;
  ReleaseRaised(raised);
  switch (expected) {
    case Ending::kWritten:
      Violation("a complete input failed");
    case Ending::kShortRead:
      Require(code == kCodeShortRead, "a short input failed with another code than 100");
      break;
    case Ending::kTooLarge:
      Require(code == kCodeTooLarge, "65535 tables without gasp, or past 4 GiB, gave another code");
      break;
    case Ending::kGrowth:
      Require(code == kCodeTooMuchGrowth, "a new file past the growth bound gave another code");
      break;
  }
  Require(code == EndingCode(expected), "the model's code for the ending is not the tool's");
  return false;
}

// The verdict of an option run on a font as read: read whole, and then
// whether it is right already and left as it is.
struct Judged {
  bool read = false;
  bool right = false;
};

// The verdict on a single font as read, combined as Judge in
// src/driver/run.cc does: the first gasp table the edit's (with
// KeepExisting, any), and with the OpenType checksums, unless the font
// keeps its table, the head checksum right and the words summing to
// kWholeFontSum.
Judged JudgeSingleFont(FontImage& image, const FontSource& source, const GaspEdit& edit) {
  const Judgement judgement = JudgeFont(image, edit);
  const bool checksums = edit.OpenTypeChecksums && !edit.KeepExisting;
  return Judged{true, judgement.GaspRight && (!checksums || (judgement.HeadChecksumRight &&
                                                             WholeFontSumRight(source)))};
}

// The same for a collection: every distinct member's gasp table and, with
// the OpenType checksums unless kept, its head checksum.
Judged JudgeCollection(FontCollection& collection, const GaspEdit& edit) {
  const bool checksums = edit.OpenTypeChecksums && !edit.KeepExisting;
  bool right = true;
  for (uint32_t k = 0; k < collection.FontCount; ++k) {
    const Judgement judgement = JudgeFont(collection.Fonts[k], edit);
    right = right && judgement.GaspRight && (!checksums || judgement.HeadChecksumRight);
  }
  return Judged{true, right};
}

// Runs the font path, judging the font as read first as an option run
// does; true when the new font was written, whose word sum the layout
// noted in `whole_sum`.
bool RunFont(ByteFile& source, ByteFile& target, size_t size, const GaspEdit& edit,
             Ending expected, Judged& judged, uint32_t& whole_sum) {
  FontSource bytes;
  FontImage image;
  try {
    LoadSource(bytes, source, size);
    Require(bytes.Size == size, "LoadSource read another size than the input's");
    ReadFont(image, bytes);
    judged = JudgeSingleFont(image, bytes, edit);
    EditFont(image, edit);
    const uint64_t new_size = LayOutFont(image);
    WriteFont(image, target);
    Require(new_size == ReadAll(g_target).size(), "the layout's size is not the file's");
    whole_sum = image.WholeSum;
    return true;
  } catch (const Raised& raised) {
    return CheckFailure(raised, expected);
  }
}

// Runs the collection path, judging it as read first; true when the new
// collection was written.
bool RunCollection(ByteFile& source, ByteFile& target, size_t size, const GaspEdit& edit,
                   Ending expected, Judged& judged) {
  FontSource bytes;
  FontCollection collection;
  try {
    LoadSource(bytes, source, size);
    Require(bytes.Size == size, "LoadSource read another size than the input's");
    ReadCollection(collection, bytes);
    judged = JudgeCollection(collection, edit);
    EditCollection(collection, edit);
    const uint64_t new_size = LayOutCollection(collection);  // applies the growth bound
    WriteCollection(collection, target);
    Require(new_size == ReadAll(g_target).size(), "the layout's size is not the file's");
    return true;
  } catch (const Raised& raised) {
    return CheckFailure(raised, expected);
  }
}

// The verdict on the file the tool wrote, read back from `file` (`size`
// bytes). Reading it must not fail.
Judged JudgeWrittenFile(ByteFile& file, size_t size, bool collection, const GaspEdit& edit) {
  FontSource bytes;
  try {
    LoadSource(bytes, file, size);
    if (collection) {
      FontCollection read;
      ReadCollection(read, bytes);
      return JudgeCollection(read, edit);
    }
    FontImage read;
    ReadFont(read, bytes);
    return JudgeSingleFont(read, bytes, edit);
  } catch (const Raised& raised) {
    ReleaseRaised(raised);
    Violation("the tool cannot read back a file it wrote");
  }
}

// True when a single font's first entry tagged 'head' is long enough to
// hold checkSumAdjustment: only then can its words sum to kWholeFontSum.
bool HasHeadTable(const Bytes& font) {
  const uint32_t count = gaspall_test::Get16(font, 4);
  for (uint32_t t = 0; t < count; ++t) {
    const size_t entry = 12 + 16 * size_t{t};
    if (gaspall_test::Get32(font, entry) == 0x68656164) {  // 'head'
      return gaspall_test::Get32(font, entry + 12) >= 12;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_source = memfd_create("gaspall-fuzz-source", MFD_CLOEXEC);
  g_target = memfd_create("gaspall-fuzz-target", MFD_CLOEXEC);
  if (g_source < 0 || g_target < 0) Violation("memfd_create failed");
  return 0;
}

// The edits an input is run with: the plain run's, and one of the options'
// (a version 1 body of one or three ranges, the font's own table kept or
// not), chosen by the input's last byte.
constexpr uint8_t kSymmetricBody[8] = {0x00, 0x01, 0x00, 0x01, 0xFF, 0xFF, 0x00, 0x0F};
constexpr uint8_t kThreeRanges[16] = {0x00, 0x01, 0x00, 0x03, 0x00, 0x08, 0x00, 0x0A,
                                      0x00, 0x10, 0x00, 0x07, 0xFF, 0xFF, 0x00, 0x0F};

// Runs the input with `edit`, checks the outcome against the reference
// model's and, for a written file, against the read-back checker.
void RunAndCheck(const uint8_t* data, size_t size, const GaspEdit& edit) {
  if (ftruncate(g_target, 0) != 0) Violation("ftruncate failed");
  ByteFile source{g_source};
  ByteFile target{g_target};
  const Bytes input(data, data + size);
  gaspall_test::ModelEdit model_edit;
  model_edit.body.assign(edit.Body, edit.Body + edit.Length);
  model_edit.keep_existing = edit.KeepExisting;
  model_edit.opentype_checksums = edit.OpenTypeChecksums;
  const bool plain = edit.Body == GaspBody && !edit.KeepExisting && !edit.OpenTypeChecksums;
  const bool collection = size >= 4 && std::memcmp(data, "ttcf", 4) == 0;
  const ExpectedRun expected = collection ? gaspall_test::ExpectedCollectionRun(input, model_edit)
                                          : gaspall_test::ExpectedFontRun(input, model_edit);
  uint32_t whole_sum = 0;
  Judged judged;
  const bool written =
      collection ? RunCollection(source, target, size, edit, expected.ending, judged)
                 : RunFont(source, target, size, edit, expected.ending, judged, whole_sum);
  Require(PendingIoCode == 0, "a failure code was left pending");
  if (judged.read) {
    Require(judged.right == gaspall_test::LeftAsItIs(input, model_edit),
            judged.right ? "the tool finds a font right already that the model would change"
                         : "the tool would change a font that the model finds right already");
  }
  if (!written) return;
  Require(expected.ending == Ending::kWritten,
          collection ? "a collection was written that must fail" : "a font was written that must fail");
  const Bytes out = ReadAll(g_target);
  if (out != expected.file) {
    size_t at = 0;
    while (at < out.size() && at < expected.file.size() && out[at] == expected.file[at]) ++at;
    std::fprintf(stderr, "font_fuzzer: %zu bytes written, %zu expected, first difference at %zu\n",
                 out.size(), expected.file.size(), at);
    Violation("the new file differs from the one the reference model works out from the input");
  }
  ByteFile written_file{g_target};
  const bool written_right = gaspall_test::LeftAsItIs(out, model_edit);
  Require(JudgeWrittenFile(written_file, out.size(), collection, edit).right == written_right,
          "the tool's judgement of the file it wrote is not the model's");
  if (edit.OpenTypeChecksums) {
    if (!collection) {
      Require(whole_sum == gaspall_test::WordSum(out),
              "the sum the layout notes is not the written font's word sum");
    }
    if (!written_right && (collection || HasHeadTable(out))) {
      Require(gaspall_test::ExpectedRunOf(out, model_edit).file != out,
              "the model leaves a file as it is but does not find it right already");
    }
  }
  // The read-back checker knows the plain run's table only.
  if (!plain) return;
  const std::string fault = gaspall_test::ReadBackFault(input, out);
  if (!fault.empty()) {
    std::fprintf(stderr, "font_fuzzer: read back: %s\n", fault.c_str());
    Violation("the new file fails the read-back checker");
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (ftruncate(g_source, 0) != 0 || ftruncate(g_target, 0) != 0) Violation("ftruncate failed");
  for (size_t done = 0; done < size;) {
    const ssize_t put = pwrite(g_source, data + done, size - done, static_cast<off_t>(done));
    if (put <= 0) Violation("writing the source failed");
    done += static_cast<size_t>(put);
  }
  RunAndCheck(data, size, GaspEdit());
  const uint8_t choice = size > 0 ? data[size - 1] : 0;
  GaspEdit edit;
  edit.Body = (choice & 2) != 0 ? kThreeRanges : kSymmetricBody;
  edit.Length = (choice & 2) != 0 ? sizeof kThreeRanges : sizeof kSymmetricBody;
  edit.KeepExisting = (choice & 1) != 0;
  edit.OpenTypeChecksums = true;  // as --symmetric, --ranges and --keep-existing have it
  RunAndCheck(data, size, edit);
  return 0;
}
