// Running the font code on bytes in memory, one step at a time, for the
// tests of the font code.
#ifndef GASPALL_TESTS_FONT_TEST_SUPPORT_H_
#define GASPALL_TESTS_FONT_TEST_SUPPORT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/codes.h"
#include "base/failure.h"
#include "driver/run.h"
#include "font/font_image.h"
#include "test_support.h"

namespace gaspall_test {

// A font's source made from bytes as the run makes it: the bytes and their
// block sums, summed in the widest vectors the build has for this
// processor. `claimed` beyond the bytes' size is cut, as a file that ends
// early is.
class TestSource {
 public:
  explicit TestSource(const Bytes& bytes, bool summed = true)
      : bytes_(bytes), lanes_(gaspall::LanesRoom(bytes.size())) {
    source_.Bytes = bytes_.empty() ? nullptr : bytes_.data();
    source_.Size = bytes_.size();
    if (summed) {
      lanes_[0] = gaspall::ByteLanes{};
      gaspall::SumBlocks(bytes_.data(), bytes_.size(), 0, lanes_.data(),
                         gaspall::AddBlockLanesIn(16));
      source_.LanesBefore = lanes_.data();
    }
  }
  TestSource(const TestSource&) = delete;
  TestSource& operator=(const TestSource&) = delete;
  const gaspall::FontSource& Source() const { return source_; }

 private:
  Bytes bytes_;
  std::vector<gaspall::ByteLanes> lanes_;
  gaspall::FontSource source_;
};

// The laid-out file's bytes, as the run would write them.
inline Bytes PiecesOf(const gaspall::FontFile& file) {
  Bytes out;
  auto put = [&](const void* data, uint64_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    out.insert(out.end(), bytes, bytes + size);
    return gaspall::Succeeded();
  };
  if (gaspall::ForEachPiece(file, put).Failed()) out.clear();
  return out;
}

// What running the font code's steps on some bytes records.
struct StepOutcome {
  std::string failed_step;  // the step that failed, empty when all completed
  int32_t failure = 0;      // the code of a file operation's failure, 0 if none
  bool out_of_memory = false;
  bool written_out = false;  // every step completed and the new file's bytes were made
  Bytes written;             // those bytes
  // What the steps left: a single font's table count, a collection's
  // distinct images and their slots, and the size the layout gave.
  int32_t table_count = 0;
  uint32_t font_count = 0;
  uint64_t slot_count = 0;
  uint64_t laid_out_size = 0;
};

// Runs the plain run's steps of a font's job on `input`: ReadFont, then
// BuildFont with `edit`, noting the step that failed by how far the job
// came: "ReadFont", "EditFont", "LayOutFont" for a single font,
// "ReadCollection", "EditCollection", "LayOutCollection" for a collection or
// where `as_collection` says so (a file too short to tell is read as a font).
inline StepOutcome RewriteFontFile(const Bytes& input, const gaspall::GaspEdit& edit = {},
                                   bool as_collection = false) {
  using namespace gaspall;
  StepOutcome outcome;
  TestSource source(input);
  FontJob job;
  Failure failure = ReadFont(job, source.Source());
  if (!failure.Failed()) failure = BuildFont(job, edit);
  const FontFile& file = job.File;
  if (failure.Failed()) {
    const char* step = job.Reached == FontJob::Stage::kNothing ? "Read"
                       : job.Reached == FontJob::Stage::kRead  ? "Edit"
                                                               : "LayOut";
    outcome.failed_step =
        std::string(step) + (file.IsCollection || as_collection ? "Collection" : "Font");
    outcome.out_of_memory = failure.Kind == FailureKind::kMemory;
    outcome.failure = failure.Kind == FailureKind::kFile ? failure.Code : 0;
  } else {
    outcome.laid_out_size = file.Size;
    outcome.written = PiecesOf(file);
    outcome.written_out = true;
  }
  outcome.font_count = file.FontCount;
  for (uint32_t k = 0; k < file.FontCount; ++k) {
    outcome.slot_count += static_cast<uint64_t>(file.Font(k).TableCount);
  }
  outcome.table_count = file.FontCount > 0 ? file.Font(0).TableCount : 0;
  return outcome;
}

}  // namespace gaspall_test

#endif  // GASPALL_TESTS_FONT_TEST_SUPPORT_H_
