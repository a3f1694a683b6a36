#include <cstring>

#include "io/platform.h"

namespace gaspall {

void ShapeTemporaryName(const uint8_t* random, uint64_t fallback_seed,
                        char (&name)[kTemporaryNameSize + 1]) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  uint8_t drawn[kTemporaryRandom];
  if (random != nullptr) {
    std::memcpy(drawn, random, sizeof drawn);
  } else {
    uint64_t mix = fallback_seed * 0x9E3779B97F4A7C15u;
    for (uint8_t& byte : drawn) {
      mix ^= mix >> 29;
      mix *= 0xBF58476D1CE4E5B9u;
      byte = static_cast<uint8_t>(mix >> 56);
    }
  }
  std::memcpy(name, kTemporaryPrefix, sizeof kTemporaryPrefix - 1);
  // The small bias of 256 modulo 62 is of no concern for a name that is only
  // created exclusively.
  for (int i = 0; i < kTemporaryRandom; ++i) {
    name[sizeof kTemporaryPrefix - 1 + i] = kLetters[drawn[i] % 62];
  }
  name[kTemporaryNameSize] = '\0';
}

}  // namespace gaspall
