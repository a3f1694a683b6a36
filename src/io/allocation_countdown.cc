// Allocation faults for tests and the fuzz target: a countdown installed as
// the allocation gate as the program loads. The tool does not link it.
#include "io/failure.h"

namespace gaspall {

namespace {

uint64_t g_allocations = 0;
uint64_t g_failing_from = 0;

bool CountAndAllow(uint64_t) {
  ++g_allocations;
  return g_failing_from == 0 || g_allocations < g_failing_from;
}

const bool kCountdownInstalled = (SetAllocationGate(CountAndAllow), true);

}  // namespace

void FailAllocationsFrom(uint64_t failing_from) {
  g_failing_from = failing_from;
  g_allocations = 0;
}

uint64_t AllocationCount() { return g_allocations; }

}  // namespace gaspall
