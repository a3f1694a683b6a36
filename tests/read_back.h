// Reading a new file back against its input: what must hold of any font or
// collection the tool writes, checked field by field rather than against a
// worked copy (rewrite_model.h makes that). The one checker of written files
// for the tests, the corpus test and the fuzz target.
//
// Each check returns the first fault it finds, or "" when there is none. It
// uses no test framework and none of the tool's code; a file whose directory
// does not fit is a fault, never an exception.
#ifndef GASPALL_TESTS_READ_BACK_H_
#define GASPALL_TESTS_READ_BACK_H_

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace gaspall_test {
namespace read_back {

// A tag for a message: printable bytes as they are, others as '?'.
inline std::string Shown(const std::string& tag) {
  std::string shown;
  for (const char c : tag) shown += (c >= 0x20 && c < 0x7F) ? c : '?';
  return "'" + shown + "' ";
}

// The directory of the offset table at `base`; throws std::out_of_range
// when it does not fit in the file.
inline std::vector<WrittenTable> TablesAt(const Bytes& file, size_t base) {
  return ParseEntries(file, base + 12, Get16(file, base + 4));
}

inline bool IsCollection(const Bytes& file) {
  return file.size() >= 4 && Get32(file, 0) == 0x74746366;  // 'ttcf'
}

inline bool SearchFieldsFit(const Bytes& file, size_t base, uint32_t n) {
  const SearchFieldValues fields = ExpectedSearchFields(n);
  return Get16(file, base + 6) == fields.search_range &&
         Get16(file, base + 8) == fields.entry_selector &&
         Get16(file, base + 10) == fields.range_shift;
}

// The bytes from `length` to the padded length of a body at `offset` are all
// zero.
inline bool ZeroPadded(const Bytes& file, uint64_t offset, uint32_t length) {
  for (uint64_t b = offset + length; b < offset + Padded(length); ++b) {
    if (file[b] != 0) return false;
  }
  return true;
}

}  // namespace read_back

// The layout of a written font: a directory of numTables entries (the
// input's, plus one when it had no gasp table), the sfntVersion as read, the
// search fields of numTables, tags in order, bodies 4-aligned and back to
// back from the directory's end with zero padding, each checkSum the word
// sum of its body, and the file exactly as long as that.
inline std::string FontLayoutFault(const Bytes& input, const Bytes& output) {
  using namespace read_back;
  std::vector<WrittenTable> in, out;
  try {
    in = TablesAt(input, 0);
  } catch (const std::out_of_range&) {
    return "the original is not an sfnt";
  }
  try {
    out = TablesAt(output, 0);
  } catch (const std::out_of_range&) {
    return "the directory does not fit in the file";
  }
  const bool had_gasp =
      std::any_of(in.begin(), in.end(), [](const WrittenTable& t) { return t.tag == "gasp"; });
  const uint32_t n = static_cast<uint32_t>(out.size());
  if (n != in.size() + (had_gasp ? 0 : 1)) {
    return "numTables " + std::to_string(n) + " after " + std::to_string(in.size());
  }
  if (!std::equal(input.begin(), input.begin() + 4, output.begin())) return "sfntVersion changed";
  if (!SearchFieldsFit(output, 0, n)) return "search fields";
  uint64_t position = 12 + 16 * uint64_t{n};
  for (size_t i = 0; i < out.size(); ++i) {
    const WrittenTable& t = out[i];
    const std::string tag = Shown(t.tag);
    if (i > 0 && t.tag < out[i - 1].tag) return tag + "is out of order";
    if (t.offset % 4 != 0) return tag + "is not 4-aligned";
    if (t.offset != position) return tag + "does not follow the previous body";
    if (position + Padded(t.length) > output.size()) return tag + "runs past the end";
    if (!ZeroPadded(output, t.offset, t.length)) return tag + "is padded with non-zero bytes";
    if (t.checkSum != WordSum(t.data)) return tag + "has a wrong checkSum";
    position += Padded(t.length);
  }
  if (output.size() != position) {
    return "file length " + std::to_string(output.size()) + ", the layout says " +
           std::to_string(position);
  }
  return "";
}

// The tables of a written font: every table of the input but its first gasp
// table, with the same bytes, and the installed gasp table, which comes
// first among the gasp tables (with two gasp tables in the input, the sort
// may put the one kept as read first). In a collection, the fonts whose
// offset tables lie at `in_base` and `out_base`.
inline std::string FontTablesFault(const Bytes& input, const Bytes& output, size_t in_base = 0,
                                   size_t out_base = 0) {
  using namespace read_back;
  std::vector<WrittenTable> in, out;
  try {
    in = TablesAt(input, in_base);
    out = TablesAt(output, out_base);
  } catch (const std::out_of_range&) {
    return "not an sfnt";
  }
  using Table = std::pair<std::string, Bytes>;
  std::vector<Table> expected, written;
  bool installed = false;
  size_t gasp_tables = 0;
  for (const WrittenTable& t : in) {
    if (t.data.size() != t.length) return "the original is cut short";
    if (t.tag == "gasp") ++gasp_tables;
    if (t.tag == "gasp" && !installed) {
      installed = true;
      continue;
    }
    expected.emplace_back(t.tag, t.data);
  }
  expected.emplace_back("gasp", kInstalledGasp);
  bool first_gasp = true;
  for (const WrittenTable& t : out) {
    if (t.data.size() != t.length) return "a body runs past the end";
    if (t.tag == "gasp" && first_gasp && gasp_tables <= 1 && t.data != kInstalledGasp) {
      return "the first gasp table does not hold the installed body";
    }
    if (t.tag == "gasp") first_gasp = false;
    written.emplace_back(t.tag, t.data);
  }
  std::sort(expected.begin(), expected.end());
  std::sort(written.begin(), written.end());
  if (written.size() != expected.size()) return "the number of tables is not as expected";
  for (size_t i = 0; i < written.size(); ++i) {
    if (written[i] != expected[i]) return Shown(expected[i].first) + "is missing or changed";
  }
  return "";
}

// The layout of a written collection: the header as read (offsets aside);
// members that shared a directory share one, the others have their own, and
// the distinct directories lie back to back from the header's end in member
// order; each directory as FontLayoutFault asks of a font's; entries that
// shared bytes in the input share them, bytes that were apart stay apart,
// every installed gasp table is one body, and the distinct bodies lie back to
// back from the directories' end in order of first appearance (member order,
// slot order), then the DSIG block; the file exactly that long.
inline std::string CollectionLayoutFault(const Bytes& input, const Bytes& output) {
  using namespace read_back;
  WrittenCollection in, out;
  try {
    in = ParseCollection(input);
  } catch (const std::out_of_range&) {
    return "the original is not a collection";
  }
  try {
    out = ParseCollection(output);
  } catch (const std::out_of_range&) {
    return "the header or a directory does not fit in the file";
  }
  if (!std::equal(input.begin(), input.begin() + 12, output.begin())) {
    return "ttcTag, the versions or numFonts changed";
  }
  if (in.dsig_fields && (out.dsig_tag != in.dsig_tag || out.dsig_length != in.dsig_length)) {
    return "ulDsigTag or ulDsigLength changed";
  }
  const bool dsig_block = in.dsig_fields && in.dsig_tag == 0x44534947;  // 'DSIG'
  if (in.dsig_fields && !dsig_block && out.dsig_offset != in.dsig_offset) {
    return "ulDsigOffset changed without a DSIG block";
  }

  uint64_t position = 12 + 4 * uint64_t{in.num_fonts} + (in.dsig_fields ? 12 : 0);
  std::map<uint32_t, uint32_t> directory_of;  // the input's directory -> the written one
  std::vector<uint32_t> distinct;             // members that name a directory first
  for (uint32_t i = 0; i < in.num_fonts; ++i) {
    const std::string member = "member " + std::to_string(i) + ": ";
    const uint32_t from = in.members[i].directory;
    const auto known = directory_of.find(from);
    if (known != directory_of.end()) {
      if (out.members[i].directory != known->second) return member + "no longer shares its directory";
      continue;
    }
    if (out.members[i].directory != position) return member + "its directory is not where it belongs";
    directory_of[from] = out.members[i].directory;
    distinct.push_back(i);
    position += 12 + 16 * uint64_t{out.members[i].num_tables};
  }
  std::set<uint32_t> written_directories;
  for (const WrittenMember& member : out.members) written_directories.insert(member.directory);
  if (directory_of.size() != written_directories.size()) {
    return "members that had directories of their own share one";
  }

  // Each distinct member's directory, and its entries in writing order.
  std::map<std::pair<uint32_t, uint32_t>, std::pair<uint32_t, uint32_t>> moved;  // in -> out
  std::set<std::pair<uint32_t, uint32_t>> placed;
  uint32_t installed_at = 0;
  bool installed_seen = false;
  for (const uint32_t i : distinct) {
    const std::string member = "member " + std::to_string(i) + ": ";
    const WrittenMember& before = in.members[i];
    const WrittenMember& after = out.members[i];
    std::map<std::string, size_t> tag_count;
    for (const WrittenTable& t : before.tables) ++tag_count[t.tag];
    const uint32_t n = after.num_tables;
    if (n != before.num_tables + (tag_count.count("gasp") > 0 ? 0 : 1)) {
      return member + "numTables";
    }
    if (after.sfnt_version != before.sfnt_version) return member + "sfntVersion changed";
    if (!SearchFieldsFit(output, after.directory, n)) return member + "search fields";
    for (size_t k = 0; k < after.tables.size(); ++k) {
      const WrittenTable& t = after.tables[k];
      const std::string tag = member + Shown(t.tag);
      if (k > 0 && t.tag < after.tables[k - 1].tag) return tag + "is out of order";
      if (t.offset % 4 != 0) return tag + "is not 4-aligned";
      if (uint64_t{t.offset} + Padded(t.length) > output.size()) return tag + "runs past the end";
      if (!ZeroPadded(output, t.offset, t.length)) return tag + "is padded with non-zero bytes";
      if (t.checkSum != WordSum(t.data)) return tag + "has a wrong checkSum";
      if (placed.insert({t.offset, t.length}).second) {
        if (t.offset != position) return tag + "is not the next body in order of first appearance";
        position += Padded(t.length);
      }
      // With one gasp table, it is the installed one (with two,
      // FontTablesFault tells them apart by their bytes).
      if (t.tag == "gasp" && tag_count["gasp"] <= 1) {
        if (t.data != kInstalledGasp) return tag + "does not hold the installed body";
        if (installed_seen && t.offset != installed_at) return tag + "is a second installed body";
        installed_seen = true;
        installed_at = t.offset;
      }
    }
    // Sharing kept: entries of a unique tag other than the first gasp,
    // matched by tag, map each of the input's (offset, length) to one
    // written one.
    bool first_gasp = true;
    for (const WrittenTable& t : before.tables) {
      if (t.tag == "gasp" && first_gasp) {
        first_gasp = false;
        continue;
      }
      if (tag_count[t.tag] != 1 || t.length == 0) continue;
      const auto written = std::find_if(after.tables.begin(), after.tables.end(),
                                        [&t](const WrittenTable& w) { return w.tag == t.tag; });
      if (written == after.tables.end()) return member + Shown(t.tag) + "is missing";
      const std::pair<uint32_t, uint32_t> from{t.offset, t.length}, to{written->offset,
                                                                        written->length};
      const auto seen = moved.find(from);
      if (seen == moved.end()) {
        moved[from] = to;
      } else if (seen->second != to) {
        return member + Shown(t.tag) + "no longer shares its bytes";
      }
    }
  }
  std::set<std::pair<uint32_t, uint32_t>> targets;
  for (const auto& m : moved) {
    if (!targets.insert(m.second).second) return "bytes that were apart in the original share one body";
  }
  if (dsig_block) {
    if (out.dsig_offset != position) return "the DSIG block does not follow the bodies";
    const uint32_t length = in.dsig_length;
    if (length > 0 &&
        (uint64_t{in.dsig_offset} + length > input.size() ||
         position + Padded(length) > output.size() ||
         !std::equal(input.begin() + in.dsig_offset, input.begin() + in.dsig_offset + length,
                     output.begin() + static_cast<long>(position)))) {
      return "the DSIG block changed";
    }
    if (!ZeroPadded(output, position, length)) return "the DSIG block is padded with non-zero bytes";
    position += Padded(length);
  }
  if (output.size() != position) {
    return "file length " + std::to_string(output.size()) + ", the layout says " +
           std::to_string(position);
  }
  return "";
}

// FontTablesFault for every member of a collection.
inline std::string CollectionTablesFault(const Bytes& input, const Bytes& output) {
  WrittenCollection in, out;
  try {
    in = ParseCollection(input);
    out = ParseCollection(output);
  } catch (const std::out_of_range&) {
    return "not a collection";
  }
  if (in.num_fonts != out.num_fonts) return "numFonts changed";
  for (uint32_t i = 0; i < in.num_fonts; ++i) {
    const std::string fault =
        FontTablesFault(input, output, in.members[i].directory, out.members[i].directory);
    if (!fault.empty()) return "member " + std::to_string(i) + ": " + fault;
  }
  return "";
}

// Every check that applies to `output` as the new file made of `input`, a
// collection's when the input starts with 'ttcf', a font's otherwise.
inline std::string ReadBackFault(const Bytes& input, const Bytes& output) {
  const bool collection = read_back::IsCollection(input);
  std::string fault = collection ? CollectionLayoutFault(input, output) : FontLayoutFault(input, output);
  if (fault.empty()) {
    fault = collection ? CollectionTablesFault(input, output) : FontTablesFault(input, output);
  }
  return fault;
}

}  // namespace gaspall_test

#endif  // GASPALL_TESTS_READ_BACK_H_
