// Small fonts built in code, values worked out independently of the tool,
// written files read back, and files in a scratch folder, for the tests.
// Nothing here uses the tool's code or a test framework: the fuzz target and
// the corpus test use it too.
#ifndef GASPALL_TESTS_TEST_SUPPORT_H_
#define GASPALL_TESTS_TEST_SUPPORT_H_

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace gaspall_test {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& bytes, size_t at, uint32_t value) {
  bytes.at(at) = static_cast<uint8_t>(value >> 8);
  bytes.at(at + 1) = static_cast<uint8_t>(value);
}

inline void Put32(Bytes& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<uint8_t>(value >> (24 - 8 * i));
}

inline uint32_t Get16(const Bytes& bytes, size_t at) {
  return (uint32_t{bytes.at(at)} << 8) | bytes.at(at + 1);
}

inline uint32_t Get32(const Bytes& bytes, size_t at) {
  return (Get16(bytes, at) << 16) | Get16(bytes, at + 2);
}

inline std::string TagAt(const Bytes& bytes, size_t at) {
  return std::string(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at) + 4);
}

// ---------------------------------------------------------------------------
// Values worked out here, independently of the tool's code

// The body of the gasp table the tool installs: version 0, one range up to
// 65535 ppem, grid-fitting and grayscale.
inline const Bytes kInstalledGasp = {0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0x00, 0x03};

// A length rounded up to the next multiple of 4.
inline uint64_t Padded(uint64_t length) { return (length + 3) & ~uint64_t{3}; }

// The sum of the big-endian 32-bit words of `length` bytes at `data`, the
// last word completed with zero bytes, modulo 2^32.
inline uint32_t WordSum(const uint8_t* data, size_t length) {
  uint32_t sum = 0;
  size_t k = 0;
  for (; k + 4 <= length; k += 4) {
    sum += (uint32_t{data[k]} << 24) | (uint32_t{data[k + 1]} << 16) |
           (uint32_t{data[k + 2]} << 8) | data[k + 3];
  }
  for (; k < length; ++k) sum += uint32_t{data[k]} << (24 - 8 * (k % 4));
  return sum;
}

inline uint32_t WordSum(const Bytes& data) { return WordSum(data.data(), data.size()); }

// The binary-search fields of an offset table of n entries: p is the
// largest power of two not above n (1 for 0 tables), searchRange 16p,
// entrySelector log2 p, rangeShift 16n - 16p, each kept in 16 bits (so 0
// tables give rangeShift 65520 and 65535 tables searchRange 0).
struct SearchFieldValues {
  uint32_t search_range;
  uint32_t entry_selector;
  uint32_t range_shift;
};

inline SearchFieldValues ExpectedSearchFields(uint32_t n) {
  uint32_t power = 1, log = 0;
  while (2 * power <= n) {
    power *= 2;
    ++log;
  }
  return {(16 * power) & 0xFFFF, log, (16 * n - 16 * power) & 0xFFFF};
}

// Writes numTables `n` and its search fields into the offset table at `base`.
inline void PutSearchFields(Bytes& bytes, size_t base, uint32_t n) {
  const SearchFieldValues fields = ExpectedSearchFields(n);
  Put16(bytes, base + 4, n);
  Put16(bytes, base + 6, fields.search_range);
  Put16(bytes, base + 8, fields.entry_selector);
  Put16(bytes, base + 10, fields.range_shift);
}

// A table of a font under construction: a tag of exactly four bytes (zero
// bytes allowed) and the table's own bytes.
struct TestTable {
  std::string tag;
  Bytes data;
};

// An sfnt file: sfntVersion 0x00010000, the directory in the order given,
// the bodies in that order from the end of the directory on, each followed
// by `filler` bytes up to the next multiple of 4. The checkSum fields hold
// 0xDEADBEEF and the search fields 0xAAAA, so a test sees that the writer
// replaces them.
inline Bytes MakeFont(const std::vector<TestTable>& tables, uint8_t filler = 0) {
  const size_t count = tables.size();
  Bytes font(12 + 16 * count, 0);
  Put32(font, 0, 0x00010000);
  Put16(font, 4, static_cast<uint32_t>(count));
  Put16(font, 6, 0xAAAA);
  Put16(font, 8, 0xAAAA);
  Put16(font, 10, 0xAAAA);
  for (size_t i = 0; i < count; ++i) {
    const TestTable& table = tables[i];
    if (table.tag.size() != 4) throw std::invalid_argument("a tag is four bytes");
    const size_t entry = 12 + 16 * i;
    for (size_t k = 0; k < 4; ++k) font[entry + k] = static_cast<uint8_t>(table.tag[k]);
    Put32(font, entry + 4, 0xDEADBEEF);
    Put32(font, entry + 8, static_cast<uint32_t>(font.size()));
    Put32(font, entry + 12, static_cast<uint32_t>(table.data.size()));
    font.insert(font.end(), table.data.begin(), table.data.end());
    while (font.size() % 4 != 0) font.push_back(filler);
  }
  return font;
}

// n bytes counting up from `first`.
inline Bytes Counting(size_t n, uint8_t first = 1) {
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

// A collection under construction.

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

// Four tables out of tag order, no gasp; the last body ends on a multiple
// of 4, so cutting the file short cuts into the table's own bytes.
inline Bytes SmallFont() {
  return MakeFont({{"head", Counting(54)},
                   {"cmap", Counting(10, 0x40)},
                   {"OS/2", Counting(9, 0x80)},
                   {"glyf", Counting(16, 0x20)}});
}

// ---------------------------------------------------------------------------
// Reading a written file

// One table of a written font, as its directory entry and file describe it.
struct WrittenTable {
  std::string tag;
  uint32_t checkSum;
  uint32_t offset;
  uint32_t length;
  Bytes data;  // the `length` bytes at `offset`, or as many of them as the file holds
};

// The `count` directory entries from `at` on, and the bytes each points to.
// Throws std::out_of_range when the entries do not fit in the file.
inline std::vector<WrittenTable> ParseEntries(const Bytes& file, size_t at, uint32_t count) {
  std::vector<WrittenTable> tables;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t entry = at + 16 * size_t{i};
    if (entry + 16 > file.size()) throw std::out_of_range("a directory entry past the end");
    WrittenTable table{TagAt(file, entry), Get32(file, entry + 4), Get32(file, entry + 8),
                       Get32(file, entry + 12), {}};
    const size_t end = std::min<size_t>(file.size(), size_t{table.offset} + table.length);
    if (table.offset < end) {
      table.data.assign(file.begin() + table.offset, file.begin() + static_cast<long>(end));
    }
    tables.push_back(std::move(table));
  }
  return tables;
}

// The directory of an sfnt file and the bytes each entry points to.
inline std::vector<WrittenTable> ParseTables(const Bytes& font) {
  return ParseEntries(font, 12, Get16(font, 4));
}

// One member of a collection file as its header and directory describe it.
struct WrittenMember {
  uint32_t directory;  // the offset of its offset table
  uint32_t sfnt_version;
  uint32_t num_tables;
  uint32_t search_range, entry_selector, range_shift;
  std::vector<WrittenTable> tables;
};

// The header and members of a collection file.
struct WrittenCollection {
  uint32_t major_version, minor_version, num_fonts;
  bool dsig_fields;
  uint32_t dsig_tag, dsig_length, dsig_offset;
  std::vector<WrittenMember> members;
};

// Throws std::out_of_range when the header, offsets or a directory do not
// fit in the file.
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
    member.tables = ParseEntries(file, size_t{base} + 12, member.num_tables);
    parsed.members.push_back(std::move(member));
  }
  return parsed;
}

// The whole file in one read (the corpus's fonts are large enough for a
// byte-by-byte read to show in a sanitizer build).
inline Bytes ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot read " + path);
  Bytes bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!in) throw std::runtime_error("cannot read " + path);
  return bytes;
}

inline void WriteWholeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// True when an entry (a dangling symbolic link included) has the name `path`.
inline bool Exists(const std::string& path) {
  std::error_code error;
  return std::filesystem::symlink_status(std::filesystem::u8path(path), error).type() !=
         std::filesystem::file_type::not_found;
}

// A fresh folder, open to its owner only, under $TMPDIR, else the system's
// temporary folder (/tmp on Linux), removed with its contents at the end.
class ScratchDir {
 public:
  ScratchDir() {
    namespace fs = std::filesystem;
    const char* base = std::getenv("TMPDIR");
    const fs::path parent = base != nullptr ? fs::u8path(base) : fs::temp_directory_path();
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = "gaspall-test-";
      for (int i = 0; i < 6; ++i) name += kLetters[random() % 36];
      const fs::path candidate = parent / name;
      std::error_code error;
      if (fs::create_directory(candidate, error)) {
        fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace, error);
        path_ = candidate.u8string();
        return;
      }
      if (error) throw std::runtime_error("cannot make a folder under " + parent.u8string());
    }
    throw std::runtime_error("no free scratch folder name");
  }
  ~ScratchDir() {
    // Permission tests may leave read-only folders behind: open them first.
    OpenUp(std::filesystem::u8path(path_));
    std::error_code error;
    std::filesystem::remove_all(std::filesystem::u8path(path_), error);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  // Gives the owner every right on `folder` and the folders below it (not
  // following symbolic links).
  static void OpenUp(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, error);
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
      std::error_code type_error;
      if (entry->symlink_status(type_error).type() == fs::file_type::directory) {
        OpenUp(entry->path());
      }
    }
  }

  std::string path_;
};

// A run of the built tool on one font.
struct ToolRun {
  int status = -1;          // the exit status; -1 when it did not exit normally
  std::string out;          // what it wrote to standard output
  std::string err;          // ... and to standard error
  long max_rss_kib = -1;    // its peak resident set in KiB; -1 where it is not known
                            // (Wine gives no counters of a finished process)
};

// Runs the tool built beside the tests (GASPALL_BINARY) on `font`, with its
// standard output and standard error written to files named `out_path` and
// `out_path` + ".err". Defined for each platform (tool_run_posix.cc,
// windows/tool_run_windows.cc).
ToolRun RunTool(const std::string& font, const std::string& out_path);

// The module name that the tool's report gives: its file name.
inline std::string ToolModuleName(const std::string& binary) {
  const size_t slash = binary.find_last_of("/\\");
  return slash == std::string::npos ? binary : binary.substr(slash + 1);
}

}  // namespace gaspall_test

#endif  // GASPALL_TESTS_TEST_SUPPORT_H_
