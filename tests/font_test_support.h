// Running the font code on bytes in memory, and reading its output back.
#ifndef GASPALL_TESTS_FONT_TEST_SUPPORT_H_
#define GASPALL_TESTS_FONT_TEST_SUPPORT_H_

#include <cstdint>
#include <algorithm>
#include <string>
#include <vector>

#include "font/font_image.h"
#include "io/byte_file.h"
#include "io/failure.h"
#include "test_support.h"

namespace gaspall_test {

// One table of a written font, as its directory entry and file describe it.
struct WrittenTable {
  std::string tag;
  uint32_t checkSum;
  uint32_t offset;
  uint32_t length;
  Bytes data;  // the `length` bytes at `offset`
};

// The directory of an sfnt file and the bytes each entry points to. Entries
// that point outside the file get the bytes that are there.
inline std::vector<WrittenTable> ParseTables(const Bytes& font) {
  std::vector<WrittenTable> tables;
  const uint32_t count = Get16(font, 4);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = 12 + 16 * i;
    WrittenTable table{TagAt(font, at), Get32(font, at + 4), Get32(font, at + 8),
                       Get32(font, at + 12), {}};
    const size_t end = std::min<size_t>(font.size(), size_t{table.offset} + table.length);
    if (table.offset < end) {
      table.data.assign(font.begin() + table.offset, font.begin() + static_cast<long>(end));
    }
    tables.push_back(table);
  }
  return tables;
}

// The outcome of running the code of one run on a font's bytes.
struct Outcome {
  int32_t failure = 0;      // ErrorCode of the EInOutError raised, 0 if none
  bool out_of_memory = false;
  Bytes written;            // the new file, as far as it was written
};

// Reads `input` from a file, applies the three edits, writes the new file and
// returns it, or the failure that stopped the sequence.
inline Outcome RewriteFont(const Bytes& input) {
  using namespace gaspall;
  ScratchDir dir;
  const std::string source_name = dir / "source.ttf";
  const std::string target_name = dir / "target.ttf";
  WriteWholeFile(source_name, input);
  Outcome outcome;
  FontImage image;
  ByteFile source, target;
  try {
    OpenExisting(source, source_name.c_str());
    CheckIo();
    ReadOffsetTable(image, source);
    ReadDirectory(image, source);
    ReadTableBodies(image, source);
    CloseFile(source);
    CheckIo();
    InstallGasp(image);
    SortDirectory(image);
    ComputeChecksums(image);
    CreateEmpty(target, target_name.c_str());
    CheckIo();
    WriteTableBodies(image, target);
    WriteDirectory(image, target);
    WriteOffsetTable(image, target);
    CloseFile(target);
    CheckIo();
  } catch (const Raised& raised) {
    if (raised.Error == &OutOfMemory()) {
      outcome.out_of_memory = true;
    } else {
      outcome.failure = static_cast<const EInOutError*>(raised.Error)->ErrorCode;
    }
    ReleaseRaised(raised);
    PendingIoCode = 0;
    if (source.Descriptor >= 0) CloseFile(source);
    if (target.Descriptor >= 0) CloseFile(target);
    PendingIoCode = 0;
  }
  if (target.Descriptor < 0 && access(target_name.c_str(), F_OK) == 0) {
    outcome.written = ReadWholeFile(target_name);
  }
  return outcome;
}

// The word sum of `data` padded with zero bytes to a multiple of 4, worked
// out independently of the code under test.
inline uint32_t WordSum(Bytes data) {
  while (data.size() % 4 != 0) data.push_back(0);
  uint32_t sum = 0;
  for (size_t i = 0; i < data.size(); i += 4) sum += Get32(data, i);
  return sum;
}

}  // namespace gaspall_test

#endif  // GASPALL_TESTS_FONT_TEST_SUPPORT_H_
