/*
 * Turns option text into the gasp edit that a run installs. Ranges text is counted, given room and
 * then parsed straight into a body owned by the options; wrong text comes back as a message, with
 * nullptr for success. SettleEdit runs last, because it gathers the chosen switches and points the
 * edit at a body built earlier. Those pointers lead into the options object or to a constant, so
 * the options must outlive the edit's use.
 */
#include "driver/run_options.h"

#include <cstring>

#include "base/memory.h"

namespace gaspall {

namespace {

// The version 1 body of --symmetric: one range up to 65535 ppem with
// grid-fit, grayscale, symmetric grid-fit and symmetric smoothing.
constexpr uint8_t kSymmetricBody[8] = {0x00, 0x01, 0x00, 0x01, 0xFF, 0xFF, 0x00, 0x0F};

// Reads a number at `*text`: decimal, or hexadecimal after "0x" when
// `hex_allowed`. Stops at the first character that is not a digit; false
// when there is no digit or the value passes `most`.
bool ReadNumber(const char*& text, bool hex_allowed, uint32_t most, uint32_t& value) {
  uint32_t base = 10;
  // Only a lowercase x makes the prefix: "0X1" reads as 0 and stops at the X, which the caller
  // then rejects.
  if (hex_allowed && text[0] == '0' && text[1] == 'x') {
    base = 16;
    text += 2;
  }
  // Taken after the prefix, so a bare "0x" counts as having no digit.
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
    // Checked after each digit, so the value cannot wrap however long the text: with a limit of
    // 65535 it never passes 655359 here.
    if (value > most) return false;
  }
  return text != start;
}

}  // namespace

const char* BuildRangesBody(const char* text, uint8_t* body, uint32_t& length) {
  auto* header = reinterpret_cast<GaspHeader*>(body);
  auto* ranges = reinterpret_cast<GaspRange*>(body + sizeof(GaspHeader));
  uint32_t count = 0;
  uint32_t last_ppem = 0;
  bool any_symmetric_flag = false;
  const char* at = text;
  for (;;) {
    uint32_t ppem = 0, flags = 0;
    if (!ReadNumber(at, false, 0xFFFF, ppem)) return "a range's ppem must be 0 to 65535";
    if (*at++ != ':') return "each range is PPEM:FLAGS";
    if (!ReadNumber(at, true, 0x000F, flags)) return "a range's flags must be 0 to 0x000F";
    // The first range is exempt, since last_ppem starts at 0 and a first ppem of 0 is allowed.
    if (count > 0 && ppem <= last_ppem) return "the ppem values must rise strictly";
    if (count == kMaxGaspRanges) return "too many ranges";
    ranges[count].rangeMaxPPEM.Set(static_cast<uint16_t>(ppem));
    ranges[count].rangeGaspBehavior.Set(static_cast<uint16_t>(flags));
    any_symmetric_flag = any_symmetric_flag || flags > 0x0003;
    last_ppem = ppem;
    ++count;
    // Only a finished item may end the text. After a trailing comma the loop goes round again and
    // ReadNumber fails for want of a digit.
    if (*at == '\0') break;
    if (*at++ != ',') return "ranges are separated by commas, with nothing else between";
  }
  if (last_ppem != 0xFFFF) return "the last range must reach 65535 ppem";
  // Flags past GRIDFIT and DOGRAY exist only in version 1; renderers read a
  // version 0 table's flags only up to 0x0003.
  header->version.Set(any_symmetric_flag ? 1 : 0);
  header->numRanges.Set(static_cast<uint16_t>(count));
  // For "8:2,65535:15" the count is 2 and the length 4 + 2 * 4 = 12; the flags 15 make it version
  // 1.
  length = sizeof(GaspHeader) + sizeof(GaspRange) * count;
  return nullptr;
}

const char* SetRanges(RunOptions& options, const char* text, Failure& failure) {
  // One item more than there are commas, an upper bound on the ranges the parser can write, so the
  // body cannot overrun its block.
  uint64_t items = 1;
  for (const char* c = text; *c != '\0'; ++c) items += *c == ',' ? 1 : 0;
  if (items > kMaxGaspRanges) return "too many ranges";
  failure = options.RangesBody.Take(sizeof(GaspHeader) + sizeof(GaspRange) * items);
  // nullptr here does not mean success: the caller must look at `failure` as well.
  if (failure.Failed()) return nullptr;
  options.Ranges = true;
  return BuildRangesBody(text, options.RangesBody.Get(), options.Edit.Length);
}

const char* ReadFlags(const char* text, uint16_t& flags) {
  uint32_t value = 0;
  const char* at = text;
  if (!ReadNumber(at, true, 0x000F, value) || *at != '\0') {
    return "--unhinted-flags takes FLAGS, 0 to 0x000F";
  }
  flags = static_cast<uint16_t>(value);
  return nullptr;
}

const char* WrongCombination(const RunOptions& options) {
  if (options.Symmetric && options.Ranges) return "--symmetric and --ranges cannot be combined";
  if (options.Auto && (options.Symmetric || options.Ranges)) {
    return "--auto chooses each font's table: it cannot be combined with --symmetric or --ranges";
  }
  // UnhintedGiven is needed because the flags have a default, so their value cannot show whether
  // the option was used.
  if (options.UnhintedGiven && !options.Auto) return "--unhinted-flags needs --auto";
  if (options.Output != nullptr && options.Check) return "--output cannot be combined with --check";
  if (options.Output != nullptr && options.NoBackup) {
    return "--output makes no backup: it cannot be combined with --no-backup";
  }
  return nullptr;
}

void SettleEdit(RunOptions& options) {
  if (options.Symmetric) {
    options.Edit.Body = kSymmetricBody;
    options.Edit.Length = sizeof kSymmetricBody;
  } else if (options.Ranges) {
    // The length was already set by SetRanges, when the text was parsed.
    options.Edit.Body = options.RangesBody.Get();
  }
  options.Edit.KeepExisting = options.KeepExisting;
  options.Edit.OpenTypeChecksums = true;
  options.Edit.Auto = options.Auto;
  MakeOneRangeBody(options.UnhintedFlags, options.UnhintedBody);
  options.Edit.UnhintedBody = options.UnhintedBody;
  options.Edit.DropDsig = options.DropDsig;
}

}  // namespace gaspall
