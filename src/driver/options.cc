#include "driver/options.h"

#include <cstring>

namespace gaspall {

namespace {

// The version 1 body of --symmetric: one range up to 65535 ppem with
// grid-fit, grayscale, symmetric grid-fit and symmetric smoothing.
constexpr uint8_t kSymmetricBody[8] = {0x00, 0x01, 0x00, 0x01, 0xFF, 0xFF, 0x00, 0x0F};

bool IsOption(const char* argument) {
  static const char* const kOptions[] = {"--symmetric", "--ranges", "--keep-existing",
                                         "--check",     "--help",   "--version", "--"};
  for (const char* option : kOptions) {
    if (std::strcmp(argument, option) == 0) return true;
  }
  return false;
}

void Put16(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}

// Reads a number at `*text`: decimal, or hexadecimal after "0x" when
// `hex_allowed`. Stops at the first character that is not a digit; false
// when there is no digit or the value passes `most`.
bool ReadNumber(const char*& text, bool hex_allowed, uint32_t most, uint32_t& value) {
  uint32_t base = 10;
  if (hex_allowed && text[0] == '0' && text[1] == 'x') {
    base = 16;
    text += 2;
  }
  const char* start = text;
  value = 0;
  for (;; ++text) {
    uint32_t digit;
    const char c = *text;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      break;
    }
    value = value * base + digit;
    if (value > most) return false;
  }
  return text != start;
}

}  // namespace

bool IsOptionRun(const Arguments& arguments) {
  for (int i = 0; i < arguments.Count; ++i) {
    if (arguments.Values[i][0] != '\0') return IsOption(arguments.Values[i]);
  }
  return false;
}

const char* BuildRangesBody(const char* text, uint8_t* body, uint32_t& length) {
  uint32_t count = 0;
  uint32_t last_ppem = 0;
  bool any_symmetric_flag = false;
  const char* at = text;
  for (;;) {
    uint32_t ppem = 0, flags = 0;
    if (!ReadNumber(at, false, 0xFFFF, ppem)) return "a range's ppem must be 0 to 65535";
    if (*at++ != ':') return "each range is PPEM:FLAGS";
    if (!ReadNumber(at, true, 0x000F, flags)) return "a range's flags must be 0 to 0x000F";
    if (count > 0 && ppem <= last_ppem) return "the ppem values must rise strictly";
    if (count == kMaxGaspRanges) return "too many ranges";
    Put16(body + 4 + 4 * count, ppem);
    Put16(body + 6 + 4 * count, flags);
    any_symmetric_flag = any_symmetric_flag || flags > 0x0003;
    last_ppem = ppem;
    ++count;
    if (*at == '\0') break;
    if (*at++ != ',') return "ranges are separated by commas, with nothing else between";
  }
  if (last_ppem != 0xFFFF) return "the last range must reach 65535 ppem";
  // Flags past GRIDFIT and DOGRAY exist only in version 1; renderers read a
  // version 0 table's flags only up to 0x0003.
  Put16(body, any_symmetric_flag ? 1 : 0);
  Put16(body + 2, count);
  length = 4 + 4 * count;
  return nullptr;
}

const char* ParseOptions(const Arguments& arguments, RunOptions& options) {
  const char* problem = nullptr;
  auto once = [&](bool& seen, const char* twice) {
    if (seen && problem == nullptr) problem = twice;
    seen = true;
  };
  int i = 0;
  for (; i < arguments.Count; ++i) {
    const char* argument = arguments.Values[i];
    if (argument[0] == '\0') continue;
    if (!IsOption(argument)) break;
    if (std::strcmp(argument, "--") == 0) {
      ++i;  // every argument after it is a font, whatever it looks like
      break;
    }
    if (std::strcmp(argument, "--symmetric") == 0) {
      once(options.Symmetric, "--symmetric is given twice");
    } else if (std::strcmp(argument, "--keep-existing") == 0) {
      once(options.KeepExisting, "--keep-existing is given twice");
    } else if (std::strcmp(argument, "--check") == 0) {
      once(options.Check, "--check is given twice");
    } else if (std::strcmp(argument, "--help") == 0) {
      once(options.Help, "--help is given twice");
    } else if (std::strcmp(argument, "--version") == 0) {
      once(options.Version, "--version is given twice");
    } else {  // --ranges, and its text in the next argument
      once(options.Ranges, "--ranges is given twice");
      if (i + 1 == arguments.Count) {
        if (problem == nullptr) problem = "--ranges needs PPEM:FLAGS[,PPEM:FLAGS...]";
        continue;
      }
      // Room for as many ranges as the text has items; the body lives
      // until the process ends.
      const char* text = arguments.Values[++i];
      uint64_t items = 1;
      for (const char* c = text; *c != '\0'; ++c) items += *c == ',' ? 1 : 0;
      if (items > kMaxGaspRanges) {
        if (problem == nullptr) problem = "too many ranges";
        continue;
      }
      uint8_t* body = AllocateBlock(4 + 4 * items);
      const char* wrong = BuildRangesBody(text, body, options.Edit.Length);
      if (wrong != nullptr && problem == nullptr) problem = wrong;
      options.Edit.Body = body;
    }
  }
  options.FirstFont = i;
  if (options.Help || options.Version) return nullptr;
  if (problem != nullptr) return problem;
  if (options.Symmetric && options.Ranges) return "--symmetric and --ranges cannot be combined";
  if (options.Symmetric) {
    options.Edit.Body = kSymmetricBody;
    options.Edit.Length = sizeof kSymmetricBody;
  }
  options.Edit.KeepExisting = options.KeepExisting;
  for (int k = options.FirstFont; k < arguments.Count; ++k) {
    if (arguments.Values[k][0] != '\0') return nullptr;
  }
  return "no font is named";
}

const char* UsageText() {
  return "usage: gaspall FONT\n"
         "       gaspall [--symmetric | --ranges PPEM:FLAGS[,PPEM:FLAGS...]] [--keep-existing]\n"
         "               [--check] [--] FONT...\n"
         "       gaspall --help | --version\n";
}

}  // namespace gaspall
