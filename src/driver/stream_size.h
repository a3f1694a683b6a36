// The size from which the plain run streams a font through one reused
// window (font/piece_stream.h) instead of reading it whole: below it the
// whole read costs less than the reads of the bytes the pipeline looks at
// beside the stream. Tests set it to run either way on the same font.
#ifndef GASPALL_DRIVER_STREAM_SIZE_H_
#define GASPALL_DRIVER_STREAM_SIZE_H_

#include <cstdint>

namespace gaspall {

// bench/RESULTS.md and docs/development.md have the measurements.
constexpr uint64_t kDefaultStreamFrom = uint64_t{4} << 20;

inline uint64_t g_stream_from = kDefaultStreamFrom;

// The plain run streams fonts of `size` bytes and more.
inline void SetStreamFrom(uint64_t size) { g_stream_from = size; }
inline uint64_t StreamFrom() { return g_stream_from; }

}  // namespace gaspall

#endif  // GASPALL_DRIVER_STREAM_SIZE_H_
