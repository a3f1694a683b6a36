// What a run is asked for: the options of the library's calls and of the
// program's option runs, and the gasp body they install.
#ifndef GASPALL_DRIVER_RUN_OPTIONS_H_
#define GASPALL_DRIVER_RUN_OPTIONS_H_

#include <cstdint>

#include "base/failure.h"
#include "base/memory.h"
#include "font/sfnt.h"

namespace gaspall {

// The most ranges a gasp table holds: its numRanges is 16 bits. Ppem values
// rising strictly from 0 to 65535 could make one more, whose count would be
// written as 0; that many is a wrong option, in every face of the tool.
constexpr uint32_t kMaxGaspRanges = 65535;

// What a run was asked for, and the gasp body it installs: the plain run's
// unless --symmetric, --ranges or --auto. Every run but the plain run
// (SettleEdit) writes checksums as the OpenType format defines them. Owns
// the body of --ranges and of --auto's uninstructed table.
struct RunOptions {
  RunOptions() = default;
  RunOptions(const RunOptions&) = delete;
  RunOptions& operator=(const RunOptions&) = delete;

  bool Check = false;
  bool KeepExisting = false;
  bool Symmetric = false;
  bool Ranges = false;
  bool NoBackup = false;  // the backup goes once the new font is named and flushed
  bool Auto = false;
  bool UnhintedGiven = false;  // --unhinted-flags was given
  uint16_t UnhintedFlags = kUnhintedFlags;
  bool DropDsig = false;
  const char* Output = nullptr;  // -o: where the new font goes, or nullptr
  GaspEdit Edit;
  Owned<uint8_t> RangesBody;  // the body of --ranges
  uint8_t UnhintedBody[kAutoGaspLength] = {};
};

// Reads the flags of --unhinted-flags: decimal or 0x hexadecimal, 0 to
// 0x000F. Returns nullptr, or what is wrong with the text.
const char* ReadFlags(const char* text, uint16_t& flags);

// What is wrong with the combination of `options` chosen, as a usage
// error's text, or nullptr: --symmetric with --ranges, --auto with either,
// --unhinted-flags without --auto, --output with --check or --no-backup.
const char* WrongCombination(const RunOptions& options);

// Builds the body of the ranges `text` into `options` (see BuildRangesBody).
// Returns nullptr, or what is wrong with the text; a failure to get memory
// for the body is left in `failure`.
const char* SetRanges(RunOptions& options, const char* text, Failure& failure);

// Sets options.Edit from the options chosen. Call once they all are.
void SettleEdit(RunOptions& options);

// Builds the gasp body of a --ranges text into `body` (room for 4 bytes and
// 4 for each comma-separated item) and sets `length`. PPEM is decimal, 0 to 65535;
// FLAGS decimal or 0x hexadecimal, 0 to 0x000F; no whitespace, no empty
// item; the ppem values rise strictly and the last is 65535. The version is
// 1 when a flag above 0x0003 is set, else 0. Returns nullptr, or what is
// wrong with the text.
const char* BuildRangesBody(const char* text, uint8_t* body, uint32_t& length);

}  // namespace gaspall

#endif  // GASPALL_DRIVER_RUN_OPTIONS_H_
