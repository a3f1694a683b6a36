// Allocation faults, in the manner of SQLite's malloc tests: the read, edit
// and write path of a font and of a collection is run with the first
// allocation failing, then the second, and so on until a run needs no more
// than it got. Every failed run must end in EOutOfMemory before the new file
// exists, with nothing leaked (the sanitizer build checks that), and the run
// after it, with memory to spare, must write the same file as ever. The
// font's bytes are the test's own here; the block the platform takes for a
// file's bytes asks the same gate (below), and seam_fault_test.cc fails
// each allocation of whole runs on files, that block included.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "allocation_countdown.h"
#include "font_test_support.h"
#include "io/platform.h"

namespace gaspall_test {
namespace {

// Runs `run` once to count its allocations (the font code's: a font's slots,
// sort room and written directory; a collection's also its images, member
// map, working room and body list), then once with each of them failing.
template <typename RunOutcome>
void FailEachAllocationInTurn(const std::function<RunOutcome()>& run) {
  uint64_t needed = 0;
  RunOutcome clean;
  {
    AllocationCountdown counting(0);
    clean = run();
    needed = counting.Allocations();
  }
  ASSERT_EQ(clean.failed_step, "");
  ASSERT_GT(needed, 2u) << "the run should allocate several blocks";

  for (uint64_t failing = 1; failing <= needed; ++failing) {
    SCOPED_TRACE("allocation " + std::to_string(failing) + " of " + std::to_string(needed));
    RunOutcome out;
    {
      AllocationCountdown countdown(failing);
      out = run();
    }
    EXPECT_TRUE(out.out_of_memory) << "ended in step '" << out.failed_step << "'";
    EXPECT_EQ(out.failure, 0);
    EXPECT_FALSE(out.written_out) << "memory ran out and the new file was made all the same";
  }
  const RunOutcome again = run();
  EXPECT_EQ(again.failed_step, "");
  EXPECT_TRUE(again.written == clean.written) << "a run after the faults wrote another file";
}

TEST(AllocationFaults, EveryAllocationOfAFontRunFailsInTurn) {
  const Bytes font = MakeFont({{"name", Counting(21)}, {"head", Counting(54, 0x30)},
                               {"cmap", Counting(6, 0x90)}, {"glyf", Counting(40, 0x10)}});
  FailEachAllocationInTurn<StepOutcome>([&] { return RewriteFontFile(font); });
}

TEST(AllocationFaults, EveryAllocationOfACollectionRunFailsInTurn) {
  TestCollection plan;
  plan.bodies = {Counting(6), Counting(20, 0x30), Counting(54, 0x50), Counting(10, 0xC0)};
  plan.directories = {{0x00010000, {{"head", 2}, {"glyf", 1}, {"cmap", 0}}},
                      {0x00010000, {{"cmap", 0}, {"gasp", 3}, {"glyf", 1}}}};
  plan.members = {0, 1, 0};
  const Bytes collection = MakeCollection(plan);
  FailEachAllocationInTurn<StepOutcome>([&] { return RewriteFontFile(collection, {}, true); });
}

// The block for a file's bytes is the platform's own (TakeFileMemory), not
// taken through Allocate: a new one asks the allocation gate all the same,
// for a small file (malloc) and a large one (whole large pages on Linux); a
// refusal leaves no block, the one held given back first; a block that
// holds the size already serves again without asking.
TEST(AllocationFaults, TheBlockForAFilesBytesAsksTheGate) {
  for (const uint64_t size : {uint64_t{100}, uint64_t{3} << 20}) {
    SCOPED_TRACE("size " + std::to_string(size));
    gaspall::FileMemory memory;
    {
      AllocationCountdown refusing(1);
      const gaspall::Failure refused = gaspall::TakeFileMemory(size, memory);
      EXPECT_EQ(refused.Kind, gaspall::FailureKind::kMemory);
      EXPECT_EQ(memory.Bytes, nullptr);
      EXPECT_EQ(refusing.Allocations(), 1u);
    }
    {
      AllocationCountdown counting(0);
      ASSERT_FALSE(gaspall::TakeFileMemory(size, memory).Failed());
      EXPECT_EQ(counting.Allocations(), 1u);
      ASSERT_NE(memory.Bytes, nullptr);
    }
    AllocationCountdown refusing(1);
    EXPECT_FALSE(gaspall::TakeFileMemory(size / 2, memory).Failed());
    EXPECT_FALSE(gaspall::TakeFileMemory(size, memory).Failed());
    EXPECT_EQ(refusing.Allocations(), 0u) << "the block held asked for memory again";
    // More than it holds (Linux rounds a large block up to whole pages).
    EXPECT_EQ(gaspall::TakeFileMemory(memory.Room + 1, memory).Kind, gaspall::FailureKind::kMemory);
    EXPECT_EQ(memory.Bytes, nullptr);
    EXPECT_EQ(memory.Room, 0u);
  }
}

}  // namespace
}  // namespace gaspall_test
