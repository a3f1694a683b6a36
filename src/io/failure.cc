#include "io/failure.h"

#include <cstdlib>

#include "io/platform.h"

namespace gaspall {

namespace {

// Made during static initialisation, before main, and never released.
EOutOfMemory g_out_of_memory;

struct MessageRow {
  int32_t code;
  const char* text;
};

// Searched from the first row to the last; the first row with the code wins.
constexpr MessageRow kMessages[] = {
    {2, "File not found"},
    {3, "Invalid filename"},
    {4, "Too many open files"},
    {5, "File access denied"},
    {kCodeShortRead, "Read beyond end of file"},
    {kCodeShortWrite, "Disk full"},
    {kCodeNotRegularFile, "Not a regular file"},
    {kCodeNotAFont, "Not a TrueType or OpenType font"},
    {kCodeTooMuchGrowth, "New font would be too large"},
    {106, "Invalid numeric input"},
};

// Appends `text` to out[*used..] and keeps the result NUL-terminated.
void Append(char (&out)[32], int* used, const char* text) {
  while (*text != '\0' && *used < 31) out[(*used)++] = *text++;
  out[*used] = '\0';
}

RaiseHandler g_raise_handler = nullptr;
AllocationGate g_allocation_gate = nullptr;

}  // namespace

thread_local int32_t PendingIoCode = 0;

void SetRaiseHandler(RaiseHandler handler) { g_raise_handler = handler; }

void Raise(const Exception& error, uint32_t location) {
  if (g_raise_handler != nullptr) g_raise_handler(error, location);
  // A handler must not return; should one do so, the run still ends here.
  std::abort();
}

EInOutError::EInOutError(int32_t code) : ErrorCode(code) {
  IoErrorText(code, message_);
}

EOutOfMemory& OutOfMemory() { return g_out_of_memory; }

void IoErrorText(int32_t code, char (&out)[32]) {
  int used = 0;
  out[0] = '\0';
  for (const MessageRow& row : kMessages) {
    if (row.code == code) {
      Append(out, &used, row.text);
      return;
    }
  }
  // Decimal without leading zeros or blanks; the magnitude is taken in 64
  // bits so that the most negative code prints correctly.
  char digits[12];
  int count = 0;
  int64_t magnitude = code < 0 ? -static_cast<int64_t>(code) : code;
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  Append(out, &used, "I/O error ");
  if (code < 0) Append(out, &used, "-");
  while (count > 0) {
    const char digit[2] = {digits[--count], '\0'};
    Append(out, &used, digit);
  }
}

uint32_t RaiseLocation(const void* return_address) {
  // The return address is the byte after the call; one less lies inside the
  // call instruction, which addr2line attributes to the calling line.
  const uintptr_t address = reinterpret_cast<uintptr_t>(return_address) - 1;
  return static_cast<uint32_t>(address - ImageBase());
}

IoResult FailWith(int32_t code) {
  PendingIoCode = code;
  return IoResult{code};
}

// Not inlined, so that its return address is the point of the check.
__attribute__((noinline)) void CheckIo(IoResult result) {
  if (!result.Failed()) return;
  const uint32_t location = RaiseLocation(__builtin_return_address(0));
  // On the stack: raising needs no heap memory.
  const EInOutError error(result.Code);
  PendingIoCode = 0;
  Raise(error, location);
}

void SetAllocationGate(AllocationGate gate) { g_allocation_gate = gate; }

namespace {

// A block of `size` bytes (above 0) for `use`, or the raise of OutOfMemory()
// at `return_address`, the point just after the request.
uint8_t* Allocate(uint64_t size, MemoryUse use, const void* return_address) {
  void* block = nullptr;
  const bool refused = g_allocation_gate != nullptr && !g_allocation_gate(size);
  if (!refused) block = TakeMemory(size, use);
  if (block == nullptr) Raise(g_out_of_memory, RaiseLocation(return_address));
  return static_cast<uint8_t*>(block);
}

}  // namespace

// Not inlined, so that their return addresses are the points of the requests.
__attribute__((noinline)) uint8_t* AllocateBlock(uint64_t size) {
  if (size == 0) return nullptr;
  return Allocate(size, MemoryUse::kWorkingRoom, __builtin_return_address(0));
}

__attribute__((noinline)) uint8_t* AllocateFileBlock(uint64_t size) {
  if (size == 0) return nullptr;
  return Allocate(size, MemoryUse::kFileBytes, __builtin_return_address(0));
}

void ReleaseBlock(uint8_t* block) noexcept { GiveBackMemory(block); }

}  // namespace gaspall
