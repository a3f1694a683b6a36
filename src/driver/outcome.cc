/*
 * Reduces a font's outcome to what its line shows: the words of its verdict and one hinting class.
 */
#include "driver/outcome.h"

namespace gaspall {

const char* VerdictText(FontVerdict verdict) {
  switch (verdict) {
    case FontVerdict::kDone:
      return "done";
    case FontVerdict::kKept:
      return "kept";
    case FontVerdict::kOk:
      return "ok";
    case FontVerdict::kWouldChange:
      return "would change";
    case FontVerdict::kSkipped:
      return "skipped";
    case FontVerdict::kFailed:
      // Leaves the switch so that a value outside the enum also reads as failed.
      break;
  }
  return "failed";
}

Hinting LineHinting(const FontLine& line) {
  if (line.MemberCount == 0) return line.Class;
  // Starts at 1 because member 0 is the one compared with.
  for (uint32_t i = 1; i < line.MemberCount; ++i) {
    if (line.Members[i].Class != line.Members[0].Class) return Hinting::kNotJudged;
  }
  return line.Members[0].Class;
}

}  // namespace gaspall
