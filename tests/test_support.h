// Small fonts built in code, and files in a scratch folder, for the tests.
#ifndef GASPALL_TESTS_TEST_SUPPORT_H_
#define GASPALL_TESTS_TEST_SUPPORT_H_

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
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

// A fresh folder under $TMPDIR (or /tmp), removed with its contents at the end.
class ScratchDir {
 public:
  ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/gaspall-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    // Permission tests may leave read-only folders behind: open them first.
    const std::string command = "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
    if (std::system(command.c_str()) != 0) {
    }
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace gaspall_test

#endif  // GASPALL_TESTS_TEST_SUPPORT_H_
