// The failure route shared by the font code and the driver.
//
// A file operation never raises by itself: it leaves its failure code in
// PendingIoCode and returns it as an IoResult, which the caller hands at once
// to CheckIo; CheckIo turns a failure into an EInOutError raised at the
// point of that check. An IoResult cannot be dropped: it is [[nodiscard]] and
// the build makes an unused result an error, so a check cannot be forgotten.
// A failed allocation raises the one EOutOfMemory instance. Raising hands the failure to the raise handler. The tool's
// handler writes the report and ends the process where it stands, since
// nothing would catch the failure anyway; so raising needs no heap memory and
// no unwinding, and the tool carries no exception runtime. Tests and the fuzz
// target link raise_throw.cc, whose handler throws a Raised value instead.
#ifndef GASPALL_IO_FAILURE_H_
#define GASPALL_IO_FAILURE_H_

#include <cstdint>

namespace gaspall {

// The root of the failure types: a class name for the report and a message.
class Exception {
 public:
  virtual ~Exception() = default;
  // The type's own name, as the report prints it.
  virtual const char* ClassName() const = 0;
  // The message text; never null.
  virtual const char* Message() const = 0;
};

// A file operation failed with ErrorCode (see IoErrorText for the message).
class EInOutError : public Exception {
 public:
  explicit EInOutError(int32_t code);
  const char* ClassName() const override { return "EInOutError"; }
  const char* Message() const override { return message_; }
  const int32_t ErrorCode;

 private:
  char message_[32];
};

// An allocation could not be met. Exactly one instance exists; it is made
// before the run starts, so reporting it needs no memory.
class EOutOfMemory : public Exception {
 public:
  const char* ClassName() const override { return "EOutOfMemory"; }
  const char* Message() const override { return "Out of memory"; }
};

// Receives every raised failure. It must not return: the tool's handler
// reports and ends the process; ThrowRaised throws.
using RaiseHandler = void (*)(const Exception& error, uint32_t location);

// Installs the raise handler. With none installed a raise aborts.
void SetRaiseHandler(RaiseHandler handler);

// Hands `error`, raised at `location`, to the raise handler.
[[noreturn]] void Raise(const Exception& error, uint32_t location);

// ---------------------------------------------------------------------------
// For code that goes on after a failure (tests, the fuzz target): defined in
// raise_throw.cc, which installs ThrowRaised as it is loaded. The tool does
// not link it.

// What ThrowRaised throws: a copy of the exception and the location of the
// code that raised it, an offset into the executable image (RaiseLocation).
struct Raised {
  Exception* Error;
  uint32_t Location;
};

// Throws a Raised holding a heap copy of an EInOutError (release it with
// ReleaseRaised) or the EOutOfMemory instance itself.
[[noreturn]] void ThrowRaised(const Exception& error, uint32_t location);

// Releases the exception of a caught Raised (the EOutOfMemory instance is
// kept).
void ReleaseRaised(const Raised& raised);

// The one EOutOfMemory instance.
EOutOfMemory& OutOfMemory();

// The failure code of the last failed file operation that CheckIo has not
// yet raised; 0 when none is pending. One per thread. Only FailWith sets it
// and only CheckIo clears it; no code decides anything from it.
extern thread_local int32_t PendingIoCode;

// What a file operation (or a check that stands for one) returns: its
// failure code, 0 when it succeeded.
struct [[nodiscard]] IoResult {
  int32_t Code = 0;
  bool Failed() const { return Code != 0; }
};

// The result of an operation that succeeded.
constexpr IoResult Succeeded() { return IoResult{0}; }

// The result of an operation that failed with `code` (not 0): leaves the
// code pending, as every failed file operation does, and returns it.
IoResult FailWith(int32_t code);

// FailWith(code) unless `holds`.
inline IoResult FailUnless(bool holds, int32_t code) {
  return holds ? Succeeded() : FailWith(code);
}

// Raises an EInOutError carrying the code of `result` and clears
// PendingIoCode; does nothing for a result that succeeded. Hand it every
// file operation's result at once: the location it reports is that of its
// own call.
void CheckIo(IoResult result);

// Codes that the file operations set themselves.
constexpr int32_t kCodeShortRead = 100;   // a read delivered fewer bytes than asked
constexpr int32_t kCodeShortWrite = 101;  // a write wrote fewer bytes than asked
// The font path names something other than a regular file.
constexpr int32_t kCodeNotRegularFile = 102;
// The file does not begin like a TrueType or OpenType font or collection.
constexpr int32_t kCodeNotAFont = 103;
// The new file would be more than kGrowthFactor times the source plus
// kGrowthAllowance: a small file whose entries all point at the same large
// body cannot make the tool write gigabytes.
constexpr int32_t kCodeTooMuchGrowth = 104;
// The backup name no longer holds the file that was looked at (where /proc
// is missing and the backup is opened by name): the negated errno ESTALE.
constexpr int32_t kCodeFileReplaced = -116;
// A value the font format cannot hold: a 65536th table, or a table offset
// past 4 GiB. The negated errno EOVERFLOW, like every code outside the table.
constexpr int32_t kCodeTooLarge = -75;

// The message text of a failure code: the table's text for 2, 3, 4, 5, 100
// to 104 and 106, otherwise "I/O error <code>" in decimal. `out` receives a
// NUL-terminated text of at most 31 characters.
void IoErrorText(int32_t code, char (&out)[32]);

// What a block of memory is for; the platform lays a file's bytes out for
// large pages.
enum class MemoryUse { kWorkingRoom, kFileBytes };

// Memory for font data: `size` bytes, not touched (so a huge claim costs
// address space, not memory), or nullptr for 0. Raises OutOfMemory() with the
// location of the call when the request cannot be met.
uint8_t* AllocateBlock(uint64_t size);

// Memory for a whole file's bytes, which one read fills and the checksums
// then sum: like AllocateBlock, laid out for large pages where that pays.
uint8_t* AllocateFileBlock(uint64_t size);

// Releases a block from AllocateBlock or AllocateFileBlock; nullptr is
// allowed.
void ReleaseBlock(uint8_t* block) noexcept;

// Asked before every allocation of AllocateBlock (of size above 0); one that
// answers false makes the allocation fail as if memory had run out. None is
// installed in the tool; the tests' allocation countdown (in
// allocation_countdown.cc, linked only into tests and the fuzz target)
// installs one.
using AllocationGate = bool (*)(uint64_t size);
void SetAllocationGate(AllocationGate gate);

// Allocation faults, for tests, defined in allocation_countdown.cc:
// AllocateBlock counts the blocks it has been asked for, and once the count
// reaches `failing_from` (1 for the next request; 0, the start, for never)
// every request fails. Setting it also restarts the count.
void FailAllocationsFrom(uint64_t failing_from);
uint64_t AllocationCount();


// The location of a return address: the address of the calling instruction's
// last byte, as an offset into the executable's image, cut to 32 bits. For
// the tool's own binary, `addr2line -e gaspall 0x<location>` names the line.
uint32_t RaiseLocation(const void* return_address);

}  // namespace gaspall

#endif  // GASPALL_IO_FAILURE_H_
