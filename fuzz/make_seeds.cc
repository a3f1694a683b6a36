// Writes the fuzzer's starting inputs, a few small fonts, into the folder
// named on the command line:  font_fuzz_seeds DIR
//
// Each shows the fuzzer one shape the code must handle: an empty directory,
// tables out of order with odd lengths, gasp tables found, doubled or
// missing, tags that only look like gasp, empty and shared bodies, and the
// hostile claims (a directory or body the file does not hold).
#include <cstdio>
#include <string>
#include <vector>

#include "test_support.h"

using gaspall_test::Bytes;
using gaspall_test::Counting;
using gaspall_test::MakeFont;
using gaspall_test::Put16;
using gaspall_test::Put32;
using gaspall_test::TestTable;

namespace {

// A head table of the usual 54 bytes with a non-zero checkSumAdjustment.
Bytes Head() {
  Bytes head(54, 0);
  Put32(head, 0, 0x00010000);
  Put32(head, 8, 0x1234ABCD);
  Put32(head, 12, 0x5F0F3CF5);
  Put16(head, 18, 2048);
  return head;
}

struct Seed {
  const char* name;
  Bytes bytes;
};

std::vector<Seed> Seeds() {
  std::vector<Seed> seeds;
  seeds.push_back({"empty-directory", MakeFont({})});
  seeds.push_back({"no-gasp-unsorted", MakeFont({{"head", Head()},
                                                 {"glyf", Counting(13)},
                                                 {"OS/2", Counting(7, 0x80)},
                                                 {"cmap", Counting(22)}},
                                                0xEE)});
  seeds.push_back(
      {"gasp-long-version-1", MakeFont({{"maxp", Counting(6)},
                                        {"gasp", {0, 1, 0, 2, 0, 8, 0, 0x0A, 0xFF, 0xFF, 0, 0x0F}},
                                        {"head", Head()}})});
  seeds.push_back(
      {"two-gasp",
       MakeFont({{"gasp", Counting(5)}, {"gasp", Counting(3)}, {"cmap", Counting(4)}})});
  seeds.push_back({"gasp-look-alikes", MakeFont({{"GASP", Counting(8)},
                                                 {"Gasp", Counting(8)},
                                                 {std::string("gas\0", 4), Counting(1)},
                                                 {"gas ", Counting(2)},
                                                 {std::string("\xFF\x00\x80 ", 4), Counting(9)}})});
  {
    // Two entries sharing one body, and empty tables, one of them pointing
    // far past the end.
    Bytes font = MakeFont({{"aaaa", Counting(10)}, {"bbbb", {}}, {"cccc", {}}, {"dddd", {}}});
    Put32(font, 12 + 16 * 1 + 8, 12 + 16 * 4);
    Put32(font, 12 + 16 * 1 + 12, 10);
    Put32(font, 12 + 16 * 2 + 8, 0xFFFFFFF0);
    seeds.push_back({"shared-and-empty-bodies", font});
  }
  {
    // The directory claims four entries and the file holds two.
    Bytes font = MakeFont({{"cmap", Counting(4)}, {"glyf", Counting(4)}});
    Put16(font, 4, 4);
    font.resize(12 + 16 * 2);
    seeds.push_back({"directory-cut-short", font});
  }
  {
    Bytes font = MakeFont({{"glyf", Counting(16)}, {"loca", Counting(4)}});
    Put32(font, 12 + 12, 0xFFFFFFFF);
    seeds.push_back({"length-4gib", font});
  }
  {
    Bytes font = MakeFont({{"glyf", Counting(16)}, {"loca", Counting(4)}});
    Put32(font, 12 + 16 + 8, 0x80000000);
    seeds.push_back({"offset-2gib", font});
  }
  return seeds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  for (const Seed& seed : Seeds()) {
    const std::string path = std::string(argv[1]) + "/" + seed.name;
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr ||
        std::fwrite(seed.bytes.data(), 1, seed.bytes.size(), out) != seed.bytes.size() ||
        std::fclose(out) != 0) {
      std::perror(path.c_str());
      return 1;
    }
  }
  return 0;
}
