#include "io/failure.h"

#include <cerrno>
#include <cstdlib>
#include <link.h>
#include <sys/mman.h>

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

int ReportMainImageBias(struct dl_phdr_info* info, size_t, void* data) {
  *static_cast<uintptr_t*>(data) = info->dlpi_addr;
  return 1;  // the first object listed is the executable itself
}

// Where the executable was loaded: 0 for a fixed-address binary, the load
// address for a position-independent one.
uintptr_t MainImageBias() {
  uintptr_t bias = 0;
  dl_iterate_phdr(ReportMainImageBias, &bias);
  return bias;
}

// Large blocks are placed on 2 MiB boundaries, rounded up to whole 2 MiB
// pages, and asked to use 2 MiB pages. A big table is filled by one read and
// then summed word by word; with 4 KiB pages the first touch of every page
// dominates that pass, and a block that merely contains aligned 2 MiB pages
// (as malloc's would) leaves its ends on small ones. Pages are still only
// taken when touched, so a huge claimed length costs no memory.
constexpr uint64_t kLargePage = uint64_t{2} << 20;

// A block of `size` bytes; large ones aligned as above. nullptr when the
// memory cannot be had.
void* TakeBlock(uint64_t size) {
  if (size > SIZE_MAX - kLargePage) return nullptr;
  if (size < kLargePage) return std::malloc(static_cast<size_t>(size));
  const uint64_t rounded = (size + kLargePage - 1) & ~(kLargePage - 1);
  void* block = nullptr;
  if (posix_memalign(&block, kLargePage, static_cast<size_t>(rounded)) != 0) return nullptr;
  // Advice only: a refusal changes nothing.
  madvise(block, static_cast<size_t>(rounded), MADV_HUGEPAGE);
  return block;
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

int32_t IoCodeFromErrno(int err, bool path_directory_missing) {
  switch (err) {
    case ENOENT:
      return path_directory_missing ? 3 : 2;
    case ENOTDIR:
      return 3;
    case EMFILE:
    case ENFILE:
      return 4;
    case EACCES:
    case EPERM:
    case EROFS:
      return 5;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return kCodeShortWrite;
    default:
      // Negative, so that EIO (5), ENETDOWN (100) and the like can never be
      // read as a row of the message table; 0 would mean "no failure".
      return err > 0 ? -err : -EIO;
  }
}

uint32_t RaiseLocation(const void* return_address) {
  // The return address is the byte after the call; one less lies inside the
  // call instruction, which addr2line attributes to the calling line.
  const uintptr_t address = reinterpret_cast<uintptr_t>(return_address) - 1;
  return static_cast<uint32_t>(address - MainImageBias());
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

__attribute__((noinline)) uint8_t* AllocateBlock(uint64_t size) {
  if (size == 0) return nullptr;
  void* block = nullptr;
  const bool refused = g_allocation_gate != nullptr && !g_allocation_gate(size);
  if (!refused) block = TakeBlock(size);
  if (block == nullptr) Raise(g_out_of_memory, RaiseLocation(__builtin_return_address(0)));
  return static_cast<uint8_t*>(block);
}

void ReleaseBlock(uint8_t* block) noexcept { std::free(block); }

}  // namespace gaspall
