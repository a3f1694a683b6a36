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

// The one owner of a block of T taken with Allocate: given back when the
// owner goes or takes another. T must need no destructor of its own (the
// items are plain data, or the owner of a T that has one calls it first,
// as Reset's caller does). Movable, not copyable.
template <typename T>
class Owned {
 public:
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& other) noexcept : items_(other.items_) { other.items_ = nullptr; }
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) {
      Release(items_);
      items_ = other.items_;
      other.items_ = nullptr;
    }
    return *this;
  }
  ~Owned() { Release(items_); }

  // Takes room for `count` items, giving back what it held first; nullptr
  // for 0.
  Failure Take(uint64_t count) {
    Release(items_);
    items_ = nullptr;
    return AllocateArray(count, items_);
  }
  // Gives back what it holds.
  void Reset() {
    Release(items_);
    items_ = nullptr;
  }
  // Takes `items`, a block from Allocate, giving back what it held first.
  void Adopt(T* items) {
    Release(items_);
    items_ = items;
  }
  // Hands the block to the caller, who must Release it; the owner holds none.
  T* Give() {
    T* items = items_;
    items_ = nullptr;
    return items;
  }
  T* Get() const { return items_; }
  T& operator[](uint64_t i) const { return items_[i]; }
  explicit operator bool() const { return items_ != nullptr; }

 private:
  T* items_ = nullptr;
};

// An owner for a block taken with Allocate elsewhere (nullptr gives none).
template <typename T>
Owned<T> AdoptBlock(T* items) {
  Owned<T> owner;
  owner.Adopt(items);
  return owner;
}

// True when the allocation gate (below) lets `size` bytes be taken: for the
// platform's own blocks (a font's bytes), which it takes itself.
bool AllocationAllowed(uint64_t size);

// For tests: asked before every allocation of above 0 bytes on this thread;
// one that answers false makes the allocation fail as if memory had run out.
// Only tests install one.
using AllocationGate = bool (*)(uint64_t size);
void SetAllocationGate(AllocationGate gate);

}  // namespace gaspall

#endif  // GASPALL_BASE_MEMORY_H_
