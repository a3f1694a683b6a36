// libFuzzer target: the library's in-memory entry point, gaspall_transform,
// on the fuzzer's bytes, with the library's default edit, an option's edit
// and the edit chosen by each font's hinting.
//
// Every input must end as the tests' reference model (tests/rewrite_model.h)
// works out from the input alone, and anything else aborts:
// - a font that the model finds right already (LeftAsItIs) is left as it is:
//   ok (or kept with keep_existing), no bytes; and only such a font;
// - otherwise a short read (code 100), exactly when the input lacks bytes
//   that its header, offsets, directories, entries or DSIG block claim;
//   kCodeTooLarge, only for a font (or member) of 65535 tables without a
//   gasp table, or a table starting past 4 GiB in a new file within the
//   growth bound; kCodeTooMuchGrowth (104), exactly when the new file would
//   exceed the growth bound, once everything was read (a collection whose
//   header and directories alone exceed it is refused before its entries
//   are read); a file that does not begin like a font or a collection is
//   refused (103);
// - or a complete new font or collection, equal byte for byte to the
//   model's, which the library then finds right already exactly when the
//   model does, and whose whole-font checksum the result reports as the
//   written bytes have it.
// Every library call writes the head table's checksums as the OpenType
// format defines them, and is checked against the model's OpenType mode.
// The edit chosen by hinting has no model: its options must be taken and
// what it writes must read back.
// Bodies are views into the input: no claim, however large, allocates
// anything, so running out of memory is a finding too.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/codes.h"
#include "gaspall.h"
#include "rewrite_model.h"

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

// A call of gaspall_transform and what it gave.
struct Transformed {
  int status = 0;
  gaspall_result result{};
  Bytes out;
  Transformed(const Bytes& input, const gaspall_options* options) {
    unsigned char* bytes = nullptr;
    size_t size = 0;
    gaspall_result_init(&result);
    status = gaspall_transform(input.data(), input.size(), options, &bytes, &size, &result);
    if (bytes != nullptr) out.assign(bytes, bytes + size);
    gaspall_free(bytes);
  }
  Transformed(const Transformed&) = delete;
  Transformed& operator=(const Transformed&) = delete;
  ~Transformed() { gaspall_result_free(&result); }
};

// The code of the model's ending for a font it would change.
void CheckFailure(const Transformed& run, Ending expected) {
  Require(run.result.verdict == GASPALL_FAILED, "a failed run's verdict is not failed");
  if (run.result.out_of_memory) Violation("out of memory");
  const int32_t code = run.result.failure_code;
  switch (expected) {
    case Ending::kWritten:
      if (code == gaspall::kCodeNotAFont) return;  // the model takes any first four bytes
      Violation("a complete input failed");
    case Ending::kShortRead:
      Require(code == gaspall::kCodeShortRead || code == gaspall::kCodeNotAFont,
              "a short input failed with another code than 100");
      break;
    case Ending::kTooLarge:
      Require(code == gaspall::kCodeTooLarge || code == gaspall::kCodeNotAFont,
              "65535 tables without gasp, or past 4 GiB, gave another code");
      break;
    case Ending::kGrowth:
      Require(code == gaspall::kCodeTooMuchGrowth || code == gaspall::kCodeNotAFont,
              "a new file past the growth bound gave another code");
      break;
  }
  Require(code == EndingCode(expected) || code == gaspall::kCodeNotAFont,
          "the model's code for the ending is not the library's");
}

// True when the first four bytes are a font's or a collection's, or there
// are fewer than four (which the reader judges).
bool BeginsLikeAFont(const Bytes& input) {
  if (input.size() < 4) return true;
  static constexpr uint8_t kTags[][4] = {
      {0x00, 0x01, 0x00, 0x00}, {0x00, 0x02, 0x00, 0x00}, {'t', 'r', 'u', 'e'},
      {'t', 'y', 'p', '1'},     {'O', 'T', 'T', 'O'},     {0xA5, 'k', 'b', 'd'},
      {0xA5, 'l', 's', 't'},    {'t', 't', 'c', 'f'}};
  for (const auto& tag : kTags) {
    if (std::memcmp(input.data(), tag, 4) == 0) return true;
  }
  return false;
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

// Runs the input with `options` (nullptr: the library's default) and checks
// the outcome against the reference model's.
void RunAndCheck(const Bytes& input, const gaspall_options* options,
                 const gaspall_test::ModelEdit& model_edit) {
  const Transformed run(input, options);
  Require(run.status != 2, "the options were refused");
  const bool collection = input.size() >= 4 && std::memcmp(input.data(), "ttcf", 4) == 0;
  if (!BeginsLikeAFont(input)) {
    Require(run.status == 1 && run.result.failure_code == gaspall::kCodeNotAFont,
            "a file that begins like no font was not refused as one");
    return;
  }
  if (run.status == 0 && (run.result.verdict == GASPALL_OK || run.result.verdict == GASPALL_KEPT)) {
    Require(run.out.empty(), "a font left as it is came with bytes");
    Require(gaspall_test::LeftAsItIs(input, model_edit),
            "the library finds a font right already that the model would change");
    Require((run.result.verdict == GASPALL_KEPT) == (model_edit.keep_existing),
            "a font left alone is kept exactly with keep_existing");
    return;
  }
  const ExpectedRun expected = collection ? gaspall_test::ExpectedCollectionRun(input, model_edit)
                                          : gaspall_test::ExpectedFontRun(input, model_edit);
  if (run.status != 0) {
    // A file that cannot be read whole fails before it is judged.
    CheckFailure(run, expected.ending);
    return;
  }
  Require(!gaspall_test::LeftAsItIs(input, model_edit),
          "the library would change a font that the model finds right already");
  Require(run.result.verdict == GASPALL_DONE, "a run that gave bytes is not done");
  Require(expected.ending == Ending::kWritten,
          collection ? "a collection was written that must fail" : "a font was written that must fail");
  const Bytes& out = run.out;
  if (out != expected.file) {
    size_t at = 0;
    while (at < out.size() && at < expected.file.size() && out[at] == expected.file[at]) ++at;
    std::fprintf(stderr, "font_fuzzer: %zu bytes written, %zu expected, first difference at %zu\n",
                 out.size(), expected.file.size(), at);
    Violation("the new file differs from the one the reference model works out from the input");
  }
  if (!collection) {
    Require(run.result.checksum_after ==
                (gaspall_test::WordSum(out) == gaspall_test::kWholeFontSum ? GASPALL_YES : GASPALL_NO),
            "the whole-font checksum the result reports is not the written font's");
  }
  // The file written, judged again: right already exactly when the model
  // finds it so; and one the edit would leave as it is must be so found.
  const bool written_right = gaspall_test::LeftAsItIs(out, model_edit);
  const Transformed again(out, options);
  Require(again.status == 0, "the library cannot read back a file it wrote");
  Require((again.result.verdict == GASPALL_OK || again.result.verdict == GASPALL_KEPT) ==
              written_right,
          "the library's judgement of the file it wrote is not the model's");
  if (!written_right && (collection || HasHeadTable(out))) {
    Require(gaspall_test::ExpectedRunOf(out, model_edit).file != out,
            "the model leaves a file as it is but does not find it right already");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Bytes input(data, data + size);
  // The library's default: the plain edit's table, with the OpenType head
  // checksums that every library call writes.
  gaspall_test::ModelEdit plain_edit;
  plain_edit.opentype_checksums = true;
  RunAndCheck(input, nullptr, plain_edit);
  // One of the options' edits, chosen by the input's last byte: a version 1
  // body of one range (--symmetric) or three (--ranges), the font's own
  // table kept or not; all three write the OpenType checksums.
  const uint8_t choice = size > 0 ? data[size - 1] : 0;
  gaspall_options options;
  gaspall_options_init(&options);
  gaspall_test::ModelEdit model_edit;
  if ((choice & 2) != 0) {
    options.ranges = "8:0xA,16:0x7,65535:0xF";
    model_edit.body = {0x00, 0x01, 0x00, 0x03, 0x00, 0x08, 0x00, 0x0A,
                       0x00, 0x10, 0x00, 0x07, 0xFF, 0xFF, 0x00, 0x0F};
  } else {
    options.symmetric = 1;
    model_edit.body = {0x00, 0x01, 0x00, 0x01, 0xFF, 0xFF, 0x00, 0x0F};
  }
  options.keep_existing = (choice & 1) != 0 ? 1 : 0;
  model_edit.keep_existing = options.keep_existing != 0;
  model_edit.opentype_checksums = true;
  RunAndCheck(input, &options, model_edit);
  // The table chosen by each font's hinting, its DSIG dropped: the glyph
  // programs are read through head, maxp and loca as the input has them.
  // No model: the options must be taken, and what the run writes must read
  // back.
  gaspall_options automatic;
  gaspall_options_init(&automatic);
  automatic.auto_table = 1;
  automatic.drop_dsig = (choice & 4) != 0 ? 1 : 0;
  const Transformed chosen(input, &automatic);
  Require(chosen.status != 2, "the options of an automatic run were refused");
  if (chosen.status == 0 && chosen.result.verdict == GASPALL_DONE) {
    const Transformed again(chosen.out, &automatic);
    Require(again.status == 0, "the library cannot read back a file an automatic run wrote");
  }
  return 0;
}
