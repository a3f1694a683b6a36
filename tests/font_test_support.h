// Running the font code on bytes in memory, and reading its output back.
#ifndef GASPALL_TESTS_FONT_TEST_SUPPORT_H_
#define GASPALL_TESTS_FONT_TEST_SUPPORT_H_

#include <cstdint>
#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "font/font_collection.h"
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

// What a step-by-step run records, for a font or a collection.
struct StepOutcome {
  std::string failed_step;  // the step that raised, empty when all completed
  int32_t failure = 0;      // ErrorCode of the EInOutError raised, 0 if none
  bool out_of_memory = false;
  bool target_created = false;
  Bytes written;  // the new file as it stands afterwards, however far it got
};

// Writes `input` to a scratch file and loads it; hands the source's bytes to
// `edit`, creates the new file and hands it to `write`. Each names its steps
// through the `step` it is given; the step that raised, if any, is noted.
template <typename Edit, typename Write>
void RunSteps(const Bytes& input, StepOutcome& outcome, Edit edit, Write write) {
  using namespace gaspall;
  ScratchDir dir;
  const std::string source_name = dir / "source";
  const std::string target_name = dir / "target";
  WriteWholeFile(source_name, input);
  FontSource source_bytes;
  ByteFile source, target;
  const char* step = "";
  try {
    step = "OpenExisting";
    CheckIo(OpenExisting(source, source_name.c_str()));
    step = "LoadSource";
    LoadSource(source_bytes, source, input.size());
    step = "CloseFile(source)";
    CheckIo(CloseFile(source));
    edit(source_bytes, step);
    step = "CreateEmpty";
    CheckIo(CreateEmpty(target, target_name.c_str()));
    write(target, step);
    step = "CloseFile(target)";
    CheckIo(CloseFile(target));
  } catch (const Raised& raised) {
    outcome.failed_step = step;
    if (raised.Error == &OutOfMemory()) {
      outcome.out_of_memory = true;
    } else {
      outcome.failure = static_cast<const EInOutError*>(raised.Error)->ErrorCode;
    }
    ReleaseRaised(raised);
    // Released for the next case; a failed close there changes nothing.
    if (source.IsOpen() && CloseFile(source).Failed()) PendingIoCode = 0;
    if (target.IsOpen() && CloseFile(target).Failed()) PendingIoCode = 0;
  }
  outcome.target_created = Exists(target_name);
  if (outcome.target_created) outcome.written = ReadWholeFile(target_name);
}

// The outcome of running the steps of one run on a font's bytes.
struct Outcome : StepOutcome {
  int32_t table_count = 0;  // the image's TableCount when the steps ended
};

// Reads `input` from a scratch file, then reads, edits, lays out and writes
// the font with the tool's four steps, noting the step that raised, if any.
inline Outcome RewriteFont(const Bytes& input) {
  using namespace gaspall;
  Outcome outcome;
  FontImage image;
  RunSteps(
      input, outcome,
      [&](const FontSource& source, const char*& step) {
        step = "ReadFont";
        ReadFont(image, source);
        step = "EditFont";
        EditFont(image);
        step = "LayOutFont";
        LayOutFont(image);
      },
      [&](ByteFile& target, const char*& step) {
        step = "WriteFont";
        WriteFont(image, target);
      });
  outcome.table_count = image.TableCount;
  return outcome;
}

// ---------------------------------------------------------------------------
// Collections

// One table directory of a collection under construction: its sfntVersion
// and its entries, each a tag and the index of its body in
// TestCollection::bodies (entries with one index share one body).
struct TestDirectory {
  uint32_t sfnt_version = 0x00010000;
  std::vector<std::pair<std::string, size_t>> tables;
};

// A 'ttcf' file under construction. The file holds the header (with the DSIG
// fields for major_version 2), the directories in order, the DSIG block when
// dsig_tag is 'DSIG', then every body once in order, each followed by
// `filler` bytes up to the next multiple of 4. Members name directories by
// index; empty `members` gives one member per directory. The checkSum fields
// hold 0xDEADBEEF and the search fields 0xAAAA, as in MakeFont.
struct TestCollection {
  uint16_t major_version = 1;
  uint16_t minor_version = 0;
  std::vector<Bytes> bodies;
  std::vector<TestDirectory> directories;
  std::vector<size_t> members;
  // Version 2 only. With dsig_tag 'DSIG' the block is placed in the file and
  // dsig_length and dsig_offset describe it; otherwise the two are written
  // as given.
  uint32_t dsig_tag = 0;
  uint32_t dsig_length = 0;
  uint32_t dsig_offset = 0;
  Bytes dsig_block;
  uint8_t filler = 0;
};

constexpr uint32_t kDsigTag = 0x44534947;  // 'DSIG'

inline Bytes MakeCollection(const TestCollection& plan) {
  std::vector<size_t> members = plan.members;
  if (members.empty()) {
    for (size_t k = 0; k < plan.directories.size(); ++k) members.push_back(k);
  }
  const bool dsig_fields = plan.major_version == 2;
  size_t at = 12 + 4 * members.size() + (dsig_fields ? 12 : 0);
  std::vector<size_t> directory_at;
  for (const TestDirectory& directory : plan.directories) {
    directory_at.push_back(at);
    at += 12 + 16 * directory.tables.size();
  }
  const bool dsig_block = dsig_fields && plan.dsig_tag == kDsigTag;
  const size_t dsig_at = at;
  if (dsig_block) at += plan.dsig_block.size();
  while (at % 4 != 0) ++at;
  std::vector<size_t> body_at;
  for (const Bytes& body : plan.bodies) {
    body_at.push_back(at);
    at += (body.size() + 3) / 4 * 4;
  }

  Bytes file(at, plan.filler);
  std::fill(file.begin(), file.begin() + static_cast<long>(dsig_at), 0);
  Put32(file, 0, 0x74746366);  // 'ttcf'
  Put16(file, 4, plan.major_version);
  Put16(file, 6, plan.minor_version);
  Put32(file, 8, static_cast<uint32_t>(members.size()));
  for (size_t i = 0; i < members.size(); ++i) {
    Put32(file, 12 + 4 * i, static_cast<uint32_t>(directory_at.at(members[i])));
  }
  if (dsig_fields) {
    const size_t fields = 12 + 4 * members.size();
    Put32(file, fields, plan.dsig_tag);
    Put32(file, fields + 4,
          dsig_block ? static_cast<uint32_t>(plan.dsig_block.size()) : plan.dsig_length);
    Put32(file, fields + 8, dsig_block ? static_cast<uint32_t>(dsig_at) : plan.dsig_offset);
  }
  for (size_t k = 0; k < plan.directories.size(); ++k) {
    const TestDirectory& directory = plan.directories[k];
    const size_t base = directory_at[k];
    Put32(file, base, directory.sfnt_version);
    Put16(file, base + 4, static_cast<uint32_t>(directory.tables.size()));
    Put16(file, base + 6, 0xAAAA);
    Put16(file, base + 8, 0xAAAA);
    Put16(file, base + 10, 0xAAAA);
    for (size_t i = 0; i < directory.tables.size(); ++i) {
      const std::string& tag = directory.tables[i].first;
      const size_t body = directory.tables[i].second;
      if (tag.size() != 4) throw std::invalid_argument("a tag is four bytes");
      const size_t entry = base + 12 + 16 * i;
      for (size_t b = 0; b < 4; ++b) file[entry + b] = static_cast<uint8_t>(tag[b]);
      Put32(file, entry + 4, 0xDEADBEEF);
      Put32(file, entry + 8, static_cast<uint32_t>(body_at.at(body)));
      Put32(file, entry + 12, static_cast<uint32_t>(plan.bodies[body].size()));
    }
  }
  if (dsig_block) std::copy(plan.dsig_block.begin(), plan.dsig_block.end(), file.begin() + dsig_at);
  for (size_t b = 0; b < plan.bodies.size(); ++b) {
    std::copy(plan.bodies[b].begin(), plan.bodies[b].end(), file.begin() + body_at[b]);
  }
  return file;
}

// One member of a collection file as its header and directory describe it.
struct WrittenMember {
  uint32_t directory;  // the offset of its offset table
  uint32_t sfnt_version;
  uint32_t num_tables;
  uint32_t search_range, entry_selector, range_shift;
  std::vector<WrittenTable> tables;  // entries past the file's end get what is there
};

// The header and members of a collection file. Throws std::out_of_range
// when the header, offsets or a directory do not fit in the file.
struct WrittenCollection {
  uint32_t major_version, minor_version, num_fonts;
  bool dsig_fields;
  uint32_t dsig_tag, dsig_length, dsig_offset;
  std::vector<WrittenMember> members;
};

inline WrittenCollection ParseCollection(const Bytes& file) {
  WrittenCollection parsed{Get16(file, 4), Get16(file, 6), Get32(file, 8), false, 0, 0, 0, {}};
  parsed.dsig_fields = parsed.major_version == 2;
  const size_t fields = 12 + 4 * size_t{parsed.num_fonts};
  if (parsed.dsig_fields) {
    parsed.dsig_tag = Get32(file, fields);
    parsed.dsig_length = Get32(file, fields + 4);
    parsed.dsig_offset = Get32(file, fields + 8);
  }
  for (uint32_t i = 0; i < parsed.num_fonts; ++i) {
    const uint32_t base = Get32(file, 12 + 4 * size_t{i});
    WrittenMember member{base,
                         Get32(file, base),
                         Get16(file, size_t{base} + 4),
                         Get16(file, size_t{base} + 6),
                         Get16(file, size_t{base} + 8),
                         Get16(file, size_t{base} + 10),
                         {}};
    for (uint32_t t = 0; t < member.num_tables; ++t) {
      const size_t at = size_t{base} + 12 + 16 * size_t{t};
      WrittenTable table{TagAt(file, at), Get32(file, at + 4), Get32(file, at + 8),
                         Get32(file, at + 12), {}};
      const size_t end = std::min<size_t>(file.size(), size_t{table.offset} + table.length);
      if (table.offset < end) {
        table.data.assign(file.begin() + table.offset, file.begin() + static_cast<long>(end));
      }
      member.tables.push_back(table);
    }
    parsed.members.push_back(member);
  }
  return parsed;
}

// The outcome of running the steps of one run on a collection's bytes.
struct CollectionOutcome : StepOutcome {
  uint32_t font_count = 0;     // images (distinct directories) when the steps ended
  uint64_t slot_count = 0;     // the slots those images held
  uint64_t laid_out_size = 0;  // what LayOutCollection returned, 0 if it did not
};

// The collection path of a run on `input`, one step at a time, as RewriteFont
// runs the single-font path.
inline CollectionOutcome RewriteCollection(const Bytes& input) {
  using namespace gaspall;
  CollectionOutcome outcome;
  FontCollection collection;
  RunSteps(
      input, outcome,
      [&](const FontSource& source, const char*& step) {
        step = "ReadCollection";
        ReadCollection(collection, source);
        step = "EditCollection";
        EditCollection(collection);
        step = "LayOutCollection";
        outcome.laid_out_size = LayOutCollection(collection);
      },
      [&](ByteFile& target, const char*& step) {
        step = "WriteCollection";
        WriteCollection(collection, target);
      });
  outcome.font_count = collection.FontCount;
  for (uint32_t k = 0; k < collection.FontCount; ++k) {
    outcome.slot_count += static_cast<uint64_t>(collection.Fonts[k].TableCount);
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
