// Small fonts built in code, and files in a scratch folder, for the tests.
#ifndef GASPALL_TESTS_TEST_SUPPORT_H_
#define GASPALL_TESTS_TEST_SUPPORT_H_

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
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

inline Bytes ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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
