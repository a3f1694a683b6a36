// Memory for the font code and the run: blocks that a failure to get
// returns as a value. A block belongs to exactly one owner, which gives it
// back in its destructor.
#ifndef GASPALL_BASE_MEMORY_H_
#define GASPALL_BASE_MEMORY_H_

#include <cstdint>

#include "base/failure.h"

namespace gaspall {

// Takes `size` bytes, not touched (so a huge claim costs address space, not
// memory), into `block`; nullptr for 0, which cannot fail. When the memory
// cannot be had, `block` is nullptr and the failure is marked with the place
// of the request.
Failure Allocate(uint64_t size, uint8_t*& block);

// Allocate for `count` items of T.
template <typename T>
Failure AllocateArray(uint64_t count, T*& items) {
  uint8_t* block = nullptr;
  items = nullptr;
  if (count > UINT64_MAX / sizeof(T)) return MemoryFailure(0);
  const Failure failure = Allocate(sizeof(T) * count, block);
  items = reinterpret_cast<T*>(block);
  return failure;
}

// Gives back a block from Allocate; nullptr is allowed.
void Release(void* block) noexcept;

// For tests: asked before every allocation of above 0 bytes on this thread;
// one that answers false makes the allocation fail as if memory had run out.
// Only tests install one.
using AllocationGate = bool (*)(uint64_t size);
void SetAllocationGate(AllocationGate gate);

}  // namespace gaspall

#endif  // GASPALL_BASE_MEMORY_H_
