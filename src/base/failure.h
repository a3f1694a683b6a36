// What went wrong in a step of a run, as a value that the step returns and
// every caller passes on. Nothing is thrown, nothing jumps and nothing ends
// the process: the caller that started the run decides what to do with it
// (the program prints its report; a library caller gets a result).
//
// A failure carries the address of the code that noticed it: the check in
// the step that failed (GASPALL_TRY), or the allocation that could not be
// met. A report turns it into a location that addr2line resolves to that
// line.
#ifndef GASPALL_BASE_FAILURE_H_
#define GASPALL_BASE_FAILURE_H_

#include <cstdint>

namespace gaspall {

// A file operation's failure, or memory that could not be had.
enum class FailureKind : uint8_t { kNone, kFile, kMemory };

struct [[nodiscard]] Failure {
  FailureKind Kind = FailureKind::kNone;
  int32_t Code = 0;       // a file operation's failure code (see codes.h)
  uintptr_t Address = 0;  // the code that noticed it; 0 until a check marks it
  // Which check of the font's structure failed, as a sentence ("The table
  // directory runs past the end."), for option lines, JSON and the C
  // result; nullptr where the message says all. Static text.
  const char* Reason = nullptr;
  bool Failed() const { return Kind != FailureKind::kNone; }
};

// No failure.
constexpr Failure Succeeded() { return Failure{}; }

// A file operation that failed with `code` (not 0).
constexpr Failure FileFailure(int32_t code) { return Failure{FailureKind::kFile, code, 0}; }

// FileFailure(code) unless `holds`.
constexpr Failure FailUnless(bool holds, int32_t code) {
  return holds ? Succeeded() : FileFailure(code);
}

// The same, with the reason of the check (static text).
constexpr Failure FailUnless(bool holds, int32_t code, const char* reason) {
  return holds ? Succeeded() : Failure{FailureKind::kFile, code, 0, reason};
}

// Memory that could not be had, noticed at `address`.
constexpr Failure MemoryFailure(uintptr_t address) {
  return Failure{FailureKind::kMemory, 0, address};
}

// `failure`, marked, if it failed, with the address of the code that called
// this function unless it is marked already. Not inlined: its return
// address lies in the caller, on the line of the check.
Failure Noticed(Failure failure);

}  // namespace gaspall

// Evaluates `expression`, a Failure; when it failed, returns it from the
// enclosing function, marked with the place of this check if it has no
// place yet. Noticed is called whether or not it failed, so that every
// check is a call of its own: an optimiser may merge a function's paths
// that return a failure into one, but not calls that return to different
// places.
#define GASPALL_TRY(expression)                                          \
  do {                                                                   \
    const ::gaspall::Failure gaspall_failure_ = ::gaspall::Noticed(expression); \
    if (gaspall_failure_.Failed()) return gaspall_failure_;              \
  } while (false)

#endif  // GASPALL_BASE_FAILURE_H_
