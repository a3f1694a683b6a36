// The raise handler of code that goes on after a failure: tests and the fuzz
// target. Linking this file installs it before main.
#include <new>

#include "io/failure.h"

namespace gaspall {

void ThrowRaised(const Exception& error, uint32_t location) {
  if (&error == &OutOfMemory()) throw Raised{&OutOfMemory(), location};
  const auto& io_error = static_cast<const EInOutError&>(error);
  EInOutError* copy = new (std::nothrow) EInOutError(io_error.ErrorCode);
  if (copy == nullptr) throw Raised{&OutOfMemory(), location};
  throw Raised{copy, location};
}

void ReleaseRaised(const Raised& raised) {
  if (raised.Error != &OutOfMemory()) delete raised.Error;
}

namespace {

const bool kThrowingHandlerInstalled = (SetRaiseHandler(ThrowRaised), true);

}  // namespace

}  // namespace gaspall
