// The platform-neutral parts of a folder walk (folders.h), which both sides
// of the platform layer share: a folder's entries held whole and ordered by
// their names' bytes, the path of the entry being visited, and the visit of
// a listed folder's entries. Plain code without any call to the operating
// system.
#ifndef GASPALL_IO_FOLDER_LISTING_H_
#define GASPALL_IO_FOLDER_LISTING_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/failure.h"
#include "base/memory.h"
#include "io/platform.h"

namespace gaspall {

// How many levels below the folder named a walk goes: a folder deeper than
// this is not opened. Each level holds one descriptor (Linux) or handle
// (Windows) while the levels below it are walked, so this bounds what a walk
// holds open.
constexpr int kMaxWalkDepth = 512;

// True when the NUL-terminated `a` comes before `b` in the order of their
// bytes taken as unsigned values, a name before every longer name it
// begins.
inline bool NameBytesBefore(const char* a, const char* b) {
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  while (*x != 0 && *x == *y) {
    ++x;
    ++y;
  }
  return *x < *y;
}

// The entries of one folder, each its name (UTF-8 on Windows, the bytes
// themselves on Linux) and whether the walk enters it. Names are kept one
// after another in one block that grows by doubling; Sort orders them.
// Given back when it goes.
class FolderListing {
 public:
  FolderListing() = default;
  FolderListing(const FolderListing&) = delete;
  FolderListing& operator=(const FolderListing&) = delete;
  ~FolderListing() {
    Release(text_);
    Release(starts_);
  }

  // Adds the entry `name` (`length` bytes, no NUL among them); `enter` for a
  // folder the walk goes into.
  Failure Add(const char* name, size_t length, bool enter) {
    const size_t needed = length + 2;  // the mark, the name, its NUL
    if (text_used_ + needed > text_room_) {
      GASPALL_TRY(Grow(text_, text_room_, text_used_, text_used_ + needed));
    }
    if (count_ == start_room_) GASPALL_TRY(Grow(starts_, start_room_, count_, count_ + 1));
    char* at = text_ + text_used_;
    at[0] = enter ? 1 : 0;
    std::memcpy(at + 1, name, length);
    at[1 + length] = '\0';
    starts_[count_++] = text_used_;
    text_used_ += needed;
    return Succeeded();
  }

  // Orders the entries by their names' bytes.
  void Sort() {
    const char* text = text_;
    std::sort(starts_, starts_ + count_, [text](size_t a, size_t b) {
      return NameBytesBefore(text + a + 1, text + b + 1);
    });
  }

  size_t Count() const { return count_; }
  const char* Name(size_t i) const { return text_ + starts_[i] + 1; }
  bool Enter(size_t i) const { return text_[starts_[i]] != 0; }

 private:
  // Makes `block` (room for `room` items, the first `used` of them kept)
  // hold at least `needed` items: a new block of twice the room or more,
  // the kept items copied.
  template <typename T>
  static Failure Grow(T*& block, size_t& room, size_t used, size_t needed) {
    size_t new_room = room < 64 ? 64 : room;
    while (new_room < needed) new_room *= 2;
    T* grown = nullptr;
    GASPALL_TRY(AllocateArray(new_room, grown));
    if (used > 0) std::memcpy(grown, block, used * sizeof(T));
    Release(block);
    block = grown;
    room = new_room;
    return Succeeded();
  }

  char* text_ = nullptr;
  size_t text_room_ = 0;
  size_t text_used_ = 0;
  size_t* starts_ = nullptr;
  size_t start_room_ = 0;
  size_t count_ = 0;
};

// The path of the entry a walk is at: the folder's path as given, then a
// separator and a name for each level below it, in a buffer of
// kNameCapacity bytes.
class WalkPath {
 public:
  // `separator` joins the names below the folder named: '/' on Linux, '\\'
  // on Windows. `ends_folder` tells whether a path of `length` bytes already
  // ends where a name can follow (in a separator), so that none is added.
  WalkPath(char separator, bool (*ends_folder)(const char* path, size_t length))
      : separator_(separator), ends_folder_(ends_folder) {}

  // Starts at the folder `path`; false when it does not fit.
  bool Start(const char* path) {
    const size_t length = std::strlen(path);
    if (length + 1 > kNameCapacity) return false;
    std::memcpy(text_, path, length + 1);
    length_ = length;
    return true;
  }

  // Adds the entry `name` to the path, after a separator unless the path
  // ends in one; false, with the path unchanged, when that does not fit.
  bool Append(const char* name) {
    const size_t name_length = std::strlen(name);
    const bool separate = !ends_folder_(text_, length_);
    const size_t length = length_ + (separate ? 1 : 0) + name_length;
    if (length + 1 > kNameCapacity) return false;
    if (separate) text_[length_] = separator_;
    std::memcpy(text_ + length - name_length, name, name_length + 1);
    length_ = length;
    return true;
  }

  // Goes back to a length the path had.
  void Cut(size_t length) {
    length_ = length;
    text_[length] = '\0';
  }

  size_t Length() const { return length_; }
  const char* Text() const { return text_; }

 private:
  const char separator_;
  bool (*const ends_folder_)(const char* path, size_t length);
  NameBuffer text_ = {};
  size_t length_ = 0;
};

// Visits the entries of `listing`, the folder open as `folder` (a
// descriptor on Linux, a handle on Windows), `depth` levels below the folder
// named, in order, entering its folders. `walk` holds the walk's Visit, its
// Context and its Path, at the folder's path; each subfolder is walked by
// the side's own WalkSubfolder(walk, folder, name, depth + 1), found beside
// its Walk. A name that makes the path too long is visited once for the
// folder, as its failure. Fails only where memory runs out.
template <typename Walk, typename Handle>
Failure WalkEntries(Walk& walk, Handle folder, const FolderListing& listing, int depth) {
  const size_t folder_length = walk.Path.Length();
  bool too_long_told = false;
  for (size_t i = 0; i < listing.Count(); ++i) {
    const char* const name = listing.Name(i);
    if (!walk.Path.Append(name)) {
      if (!too_long_told) {
        const Failure too_long = Noticed(NameTooLong());
        walk.Visit(walk.Context, walk.Path.Text(), &too_long);
      }
      too_long_told = true;
      continue;
    }
    if (listing.Enter(i)) {
      GASPALL_TRY(WalkSubfolder(walk, folder, name, depth + 1));
    } else {
      walk.Visit(walk.Context, walk.Path.Text(), nullptr);
    }
    walk.Path.Cut(folder_length);
  }
  return Succeeded();
}

}  // namespace gaspall

#endif  // GASPALL_IO_FOLDER_LISTING_H_
