// Gathered writes: pieces of memory queued and written one after another
// with as few system calls as the platform allows.
#ifndef GASPALL_IO_BYTE_FILE_H_
#define GASPALL_IO_BYTE_FILE_H_

#include <cstdint>

#include "io/failure.h"
#include "io/platform.h"

namespace gaspall {

// The queue. 64 pieces hold a typical font's directory and bodies with their
// padding; the list stays small because each new page of stack costs a run a
// page fault.
struct GatheredWrite {
  static constexpr int kMaxParts = 64;
  WritePiece Parts[kMaxParts];
  int PartCount = 0;
  uint64_t Position = 0;  // where the queued pieces go
};

// Queues `size` bytes at `data` (which must stay unchanged until written)
// for writing after the pieces queued before; writes the queue when it is
// full.
IoResult QueueWrite(ByteFile& file, GatheredWrite& write, const void* data, uint64_t size);

// Writes whatever is queued.
IoResult FinishWrite(ByteFile& file, GatheredWrite& write);

}  // namespace gaspall

#endif  // GASPALL_IO_BYTE_FILE_H_
