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

// The outcome of running the steps of one run on a font's bytes.
struct Outcome {
  std::string failed_step;  // the step that raised, empty when all completed
  int32_t failure = 0;      // ErrorCode of the EInOutError raised, 0 if none
  bool out_of_memory = false;
  int32_t table_count = 0;  // the image's TableCount when the steps ended
  bool target_created = false;
  Bytes written;  // the new file as it stands afterwards, however far it got
};

// Reads `input` from a scratch file, applies the three edits, lays the new
// file out and writes it, one step at a time, noting the step that raised,
// if any.
inline Outcome RewriteFont(const Bytes& input) {
  using namespace gaspall;
  ScratchDir dir;
  const std::string source_name = dir / "source.ttf";
  const std::string target_name = dir / "target.ttf";
  WriteWholeFile(source_name, input);
  Outcome outcome;
  FontSource source_bytes;
  FontImage image;
  ByteFile source, target;
  const char* step = "";
  try {
    step = "OpenExisting";
    OpenExisting(source, source_name.c_str());
    CheckIo();
    step = "LoadSource";
    LoadSource(source_bytes, source, input.size());
    step = "CloseFile(source)";
    CloseFile(source);
    CheckIo();
    step = "ReadOffsetTable";
    ReadOffsetTable(image, source_bytes, 0);
    step = "ReadDirectory";
    ReadDirectory(image, source_bytes);
    step = "ReadTableBodies";
    ReadTableBodies(image, source_bytes);
    step = "InstallGasp";
    InstallGasp(image);
    step = "SortDirectory";
    SortDirectory(image);
    step = "ComputeChecksums";
    ComputeChecksums(image);
    step = "LayOutFont";
    const uint64_t size = LayOutFont(image);
    step = "CheckGrowth";
    CheckGrowth(size, source_bytes.Size);
    step = "CreateEmpty";
    CreateEmpty(target, target_name.c_str());
    CheckIo();
    step = "WriteFont";
    WriteFont(image, target);
    step = "CloseFile(target)";
    CloseFile(target);
    CheckIo();
  } catch (const Raised& raised) {
    outcome.failed_step = step;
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
  outcome.table_count = image.TableCount;
  outcome.target_created = access(target_name.c_str(), F_OK) == 0;
  if (outcome.target_created) outcome.written = ReadWholeFile(target_name);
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
