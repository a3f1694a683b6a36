#include "base/memory.h"

#include <cstdlib>

namespace gaspall {

namespace {

// Each thread's own: a test's gate never reaches another thread's run.
thread_local AllocationGate t_allocation_gate = nullptr;

}  // namespace

void SetAllocationGate(AllocationGate gate) { t_allocation_gate = gate; }

bool AllocationAllowed(uint64_t size) {
  return size == 0 || t_allocation_gate == nullptr || t_allocation_gate(size);
}

// Not inlined, so that its return address is the point of the request.
__attribute__((noinline)) Failure Allocate(uint64_t size, uint8_t*& block) {
  block = nullptr;
  if (size == 0) return Succeeded();
  const bool refused = t_allocation_gate != nullptr && !t_allocation_gate(size);
  if (!refused && size <= SIZE_MAX) block = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
  if (block != nullptr) return Succeeded();
  return MemoryFailure(reinterpret_cast<uintptr_t>(__builtin_return_address(0)) - 1);
}

void Release(void* block) noexcept { std::free(block); }

}  // namespace gaspall
