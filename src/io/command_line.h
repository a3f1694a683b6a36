// The Windows command line, split into arguments, and the conversions
// between UTF-16 and UTF-8 that its arguments and names go through. Plain
// code without any call to the operating system, so that both platforms
// build and test it; the Windows side of the platform layer uses it.
//
// The rules of the split:
//   1. The characters with codes 1 to 32 separate arguments; a run of them
//      counts as one separator.
//   2. A pair of double quotes that stands where an argument would begin is
//      skipped like a separator: an empty quoted argument is no argument.
//   3. Within an argument, a double quote opens a quoted part that runs to
//      the next double quote or to the end of the line; inside it separators
//      are ordinary characters. The quotes do not belong to the argument,
//      and quoted and unquoted parts may follow each other in one argument.
//      (A lone double quote at the very end of the line is therefore an
//      argument of its own, and an empty one.)
//   4. There is no escape character: a backslash is an ordinary character,
//      also right before a double quote.
//   5. The first argument is the program's own name.
// None of this uses the heap.
#ifndef GASPALL_IO_COMMAND_LINE_H_
#define GASPALL_IO_COMMAND_LINE_H_

#include <cstddef>
#include <cstdint>

namespace gaspall {

namespace command_line_detail {

template <typename Char>
constexpr bool IsSeparator(Char c) {
  return static_cast<uint32_t>(c) >= 1 && static_cast<uint32_t>(c) <= 32;
}

}  // namespace command_line_detail

// Splits the NUL-terminated `line` by the rules above. Each argument's text,
// without its quotes and followed by a NUL, is written to `text`, one after
// another; `text` needs room for as many units as `line` has before its NUL,
// plus one (an argument never takes more units than it used on the line, and
// its NUL takes the place of the separator or end that closed it). The start
// of each of the first `capacity` arguments is stored in `starts`. Returns
// the number of arguments, the program's name included, also when it is
// more than `capacity`. Char is a 16-bit code unit (char16_t, or wchar_t on
// Windows).
template <typename Char>
int SplitCommandLine(const Char* line, Char* text, const Char** starts, int capacity) {
  static_assert(sizeof(Char) == 2, "the line is UTF-16");
  using command_line_detail::IsSeparator;
  constexpr Char kQuote = static_cast<Char>('"');
  int count = 0;
  Char* out = text;
  for (;;) {
    // Separators, and pairs of quotes where an argument would begin.
    for (;;) {
      while (*line != 0 && IsSeparator(*line)) ++line;
      if (line[0] == kQuote && line[1] == kQuote) {
        line += 2;
      } else {
        break;
      }
    }
    if (*line == 0) return count;
    if (count < capacity) starts[count] = out;
    ++count;
    while (*line != 0 && !IsSeparator(*line)) {
      if (*line == kQuote) {
        ++line;
        while (*line != 0 && *line != kQuote) *out++ = *line++;
        if (*line == kQuote) ++line;
      } else {
        *out++ = *line++;
      }
    }
    *out++ = 0;
  }
}

// What the conversions return when the text does not fit, or is not valid.
constexpr long kTextDoesNotFit = -1;
constexpr long kTextNotUtf8 = -2;

// Converts the NUL-terminated UTF-16 `text` to UTF-8 in `out`, which has
// room for `capacity` bytes, its NUL included. A surrogate pair becomes one
// four-byte sequence; a surrogate without its partner (which a Windows name
// may hold) becomes a three-byte sequence of its own, so that
// Utf16FromUtf8 gives back exactly the units it was made from. Returns the
// number of bytes before the NUL, or kTextDoesNotFit.
template <typename Char>
long Utf8FromUtf16(const Char* text, char* out, size_t capacity) {
  static_assert(sizeof(Char) == 2, "the text is UTF-16");
  size_t used = 0;
  while (*text != 0) {
    uint32_t code = static_cast<uint16_t>(*text++);
    if (code >= 0xD800 && code <= 0xDBFF) {
      const uint32_t next = static_cast<uint16_t>(*text);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        code = 0x10000 + ((code - 0xD800) << 10) + (next - 0xDC00);
        ++text;
      }
    }
    uint8_t bytes[4];
    size_t length;
    if (code < 0x80) {
      bytes[0] = static_cast<uint8_t>(code);
      length = 1;
    } else if (code < 0x800) {
      bytes[0] = static_cast<uint8_t>(0xC0 | (code >> 6));
      bytes[1] = static_cast<uint8_t>(0x80 | (code & 0x3F));
      length = 2;
    } else if (code < 0x10000) {
      bytes[0] = static_cast<uint8_t>(0xE0 | (code >> 12));
      bytes[1] = static_cast<uint8_t>(0x80 | ((code >> 6) & 0x3F));
      bytes[2] = static_cast<uint8_t>(0x80 | (code & 0x3F));
      length = 3;
    } else {
      bytes[0] = static_cast<uint8_t>(0xF0 | (code >> 18));
      bytes[1] = static_cast<uint8_t>(0x80 | ((code >> 12) & 0x3F));
      bytes[2] = static_cast<uint8_t>(0x80 | ((code >> 6) & 0x3F));
      bytes[3] = static_cast<uint8_t>(0x80 | (code & 0x3F));
      length = 4;
    }
    if (used + length >= capacity) return kTextDoesNotFit;
    for (size_t i = 0; i < length; ++i) out[used++] = static_cast<char>(bytes[i]);
  }
  if (capacity == 0) return kTextDoesNotFit;
  out[used] = '\0';
  return static_cast<long>(used);
}

// Converts the NUL-terminated UTF-8 `text` (three-byte sequences of lone
// surrogates accepted, as Utf8FromUtf16 makes them) to UTF-16 in `out`,
// which has room for `capacity` units, its NUL included. Returns the number
// of units before the NUL, kTextDoesNotFit, or kTextNotUtf8 for bytes that
// are no such text (a stray continuation byte, a cut or overlong sequence,
// a value above U+10FFFF).
template <typename Char>
long Utf16FromUtf8(const char* text, Char* out, size_t capacity) {
  static_assert(sizeof(Char) == 2, "the text is UTF-16");
  const auto* bytes = reinterpret_cast<const uint8_t*>(text);
  size_t used = 0;
  while (*bytes != 0) {
    const uint8_t first = *bytes++;
    uint32_t code;
    int more;
    uint32_t least;
    if (first < 0x80) {
      code = first;
      more = 0;
      least = 0;
    } else if (first >= 0xC0 && first < 0xE0) {
      code = first & 0x1F;
      more = 1;
      least = 0x80;
    } else if (first >= 0xE0 && first < 0xF0) {
      code = first & 0x0F;
      more = 2;
      least = 0x800;
    } else if (first >= 0xF0 && first < 0xF5) {
      code = first & 0x07;
      more = 3;
      least = 0x10000;
    } else {
      return kTextNotUtf8;
    }
    for (int i = 0; i < more; ++i) {
      if ((*bytes & 0xC0) != 0x80) return kTextNotUtf8;  // the NUL included
      code = (code << 6) | (*bytes++ & 0x3F);
    }
    if (code < least || code > 0x10FFFF) return kTextNotUtf8;
    const size_t units = code >= 0x10000 ? 2 : 1;
    if (used + units >= capacity) return kTextDoesNotFit;
    if (units == 2) {
      out[used++] = static_cast<Char>(0xD800 + ((code - 0x10000) >> 10));
      out[used++] = static_cast<Char>(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      out[used++] = static_cast<Char>(code);
    }
  }
  if (capacity == 0) return kTextDoesNotFit;
  out[used] = 0;
  return static_cast<long>(used);
}

}  // namespace gaspall

#endif  // GASPALL_IO_COMMAND_LINE_H_
