// Allocation faults for tests, in the manner of SQLite's: the library's
// allocations on this thread are counted, and from a chosen one on, each
// fails as if memory had run out.
#ifndef GASPALL_TESTS_ALLOCATION_COUNTDOWN_H_
#define GASPALL_TESTS_ALLOCATION_COUNTDOWN_H_

#include <cstdint>

#include "base/memory.h"

namespace gaspall_test {

// While it lives, counts this thread's allocations, and fails every one from
// number `failing_from` on (1 for the next; 0 for none).
class AllocationCountdown {
 public:
  explicit AllocationCountdown(uint64_t failing_from) {
    Count() = 0;
    FailingFrom() = failing_from;
    gaspall::SetAllocationGate(&Allow);
  }
  AllocationCountdown(const AllocationCountdown&) = delete;
  AllocationCountdown& operator=(const AllocationCountdown&) = delete;
  ~AllocationCountdown() { gaspall::SetAllocationGate(nullptr); }
  uint64_t Allocations() const { return Count(); }

 private:
  static uint64_t& Count() {
    thread_local uint64_t count = 0;
    return count;
  }
  static uint64_t& FailingFrom() {
    thread_local uint64_t failing_from = 0;
    return failing_from;
  }
  static bool Allow(uint64_t) {
    ++Count();
    return FailingFrom() == 0 || Count() < FailingFrom();
  }
};

}  // namespace gaspall_test

#endif  // GASPALL_TESTS_ALLOCATION_COUNTDOWN_H_
