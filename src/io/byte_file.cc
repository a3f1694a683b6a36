/*
 * Gathers pointers to the caller's memory in a fixed queue and writes them in order once another
 * piece finds it full.
 */
#include "io/byte_file.h"

namespace gaspall {

namespace {

// Large transfers go in pieces that any kernel accepts in one call.
constexpr uint64_t kMaxTransfer = uint64_t{1} << 30;

IoResult WriteQueued(ByteFile& file, GatheredWrite& write) {
  uint64_t written = 0;
  const IoResult result =
      WritePieces(file, write.Parts, write.PartCount, write.Position, written);
  write.Position += written;
  // Emptied after a failure too, so a later call does not hand over the same pieces again.
  write.PartCount = 0;
  return result;
}

}  // namespace

IoResult QueueWrite(ByteFile& file, GatheredWrite& write, const void* data, uint64_t size) {
  while (size > 0) {
    if (write.PartCount == GatheredWrite::kMaxParts) {
      const IoResult written = WriteQueued(file, write);
      if (written.Failed()) return written;
    }
    // For example, 2.5 GiB is queued as pieces of 1, 1 and 0.5 GiB.
    const uint64_t piece = size < kMaxTransfer ? size : kMaxTransfer;
    write.Parts[write.PartCount++] = WritePiece{data, piece};
    data = static_cast<const uint8_t*>(data) + piece;
    size -= piece;
  }
  return Succeeded();
}

// Without this last call, up to 64 queued pieces stay unwritten.
IoResult FinishWrite(ByteFile& file, GatheredWrite& write) { return WriteQueued(file, write); }

}  // namespace gaspall
