// Memory for the font code and the run: blocks that a failure to get
// returns as a value. A block belongs to exactly one owner, which gives it
// back in its destructor.
#ifndef GASPALL_BASE_MEMORY_H_
#define GASPALL_BASE_MEMORY_H_

#include <cstdint>
#include <memory>
#include <type_traits>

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

// Gives back a block from Allocate; nullptr is allowed. Called by Owned,
// by the platform for its own blocks, and by gaspall_free for the blocks
// Owned::Give handed to a C caller.
void Release(void* block) noexcept;

// The one owner of a block of T taken with Allocate: given back when the
// owner goes or takes another. Items of a T with a constructor or destructor
// of its own (a font's images, a collection's member states) are made by
// Take and ended by the owner before their block goes, so whatever they own
// goes with them; plain data is left untouched, so that a huge claim costs
// address space, not memory. Movable, not copyable.
template <typename T>
class Owned {
 public:
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& other) noexcept : items_(other.items_), count_(other.count_) {
    other.items_ = nullptr;
    other.count_ = 0;
  }
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) {
      Reset();
      items_ = other.items_;
      count_ = other.count_;
      other.items_ = nullptr;
      other.count_ = 0;
    }
    return *this;
  }
  ~Owned() { Reset(); }

  // Takes room for `count` items, giving back what it held first; nullptr
  // for 0. A failure leaves the owner holding nothing.
  Failure Take(uint64_t count) {
    Reset();
    const Failure failure = AllocateArray(count, items_);
    if (failure.Failed()) return failure;
    if constexpr (!std::is_trivially_default_constructible<T>::value) {
      std::uninitialized_value_construct_n(items_, count);
    }
    count_ = count;
    return failure;
  }
  // Ends the items and gives back their block.
  void Reset() {
    if constexpr (!std::is_trivially_destructible<T>::value) std::destroy_n(items_, count_);
    Release(items_);
    items_ = nullptr;
    count_ = 0;
  }
  // Hands the block of plain data to the caller, who must give it back with
  // Release (the C API's gaspall_free); the owner holds none.
  T* Give() {
    static_assert(std::is_trivially_destructible<T>::value, "only plain data changes hands");
    T* items = items_;
    items_ = nullptr;
    count_ = 0;
    return items;
  }
  T* Get() const { return items_; }
  T& operator[](uint64_t i) const { return items_[i]; }
  explicit operator bool() const { return items_ != nullptr; }

 private:
  T* items_ = nullptr;
  uint64_t count_ = 0;  // the items Take made, which the owner ends
};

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
