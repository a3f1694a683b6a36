// Writes the fuzzer's starting inputs, a few small fonts and collections,
// into the folder named on the command line:  font_fuzz_seeds DIR
//
// Each shows the fuzzer one shape the code must handle: an empty directory,
// tables out of order with odd lengths, gasp tables found, doubled or
// missing, tags that only look like gasp, empty and shared bodies; head
// tables for the OpenType checksums: one too short to hold
// checkSumAdjustment, two entries tagged head that share one body (which
// the sort puts in the other order), a font the --symmetric edit leaves as
// it is; and collections: shared tables and directories, gasp in some
// members, version 2 headers with and without a DSIG block, empty members,
// overlapping directories, entries that all name one body, members sharing
// a head table, one naming it twice. Besides these sound ones,
// every hostile case of the tests (tests/hostile_cases.h) of up to 16 KiB:
// directories and bodies the file does not hold, claims of 4 GiB, more
// tables than there is room for, new files beyond the growth bound.
#include <cstdio>
#include <string>
#include <vector>

#include "hostile_cases.h"
#include "rewrite_model.h"
#include "test_support.h"

using gaspall_test::Bytes;
using gaspall_test::Counting;
using gaspall_test::HostileCase;
using gaspall_test::HostileCases;
using gaspall_test::kDsigTag;
using gaspall_test::MakeCollection;
using gaspall_test::MakeFont;
using gaspall_test::Put16;
using gaspall_test::Put32;
using gaspall_test::TestCollection;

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

// A version 1 gasp table of two ranges, as a font may have it already.
Bytes OldGasp() { return {0, 1, 0, 2, 0, 8, 0, 0x0A, 0xFF, 0xFF, 0, 0x0F}; }

struct Seed {
  std::string name;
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
  // Head tables. The font's last byte chooses the fuzzer's option edit: 0
  // gives --symmetric's.
  seeds.push_back({"head-too-short", MakeFont({{"maxp", Counting(6)},
                                               {"head", Counting(11)},
                                               {"name", {1, 2, 3, 0}}})});
  for (const uint32_t second_length : {54u, 4u}) {
    // 'gasp' first, then 'head' twice on one body, the second entry as long
    // as the first or too short for checkSumAdjustment: the sort leaves the
    // second before the first, and only the first is the head table.
    Bytes font = MakeFont({{"gasp", OldGasp()},
                           {"head", Head()},
                           {"head", {}},
                           {"OS/2", {1, 2, 3, 0}}});
    Put32(font, 12 + 16 * 2 + 8, 12 + 16 * 4 + 12);
    Put32(font, 12 + 16 * 2 + 12, second_length);
    seeds.push_back({"two-head-entries-one-body-" + std::to_string(second_length), font});
  }
  seeds.push_back({"already-symmetric",
                   gaspall_test::ExpectedFontRun(MakeFont({{"cmap", Counting(9)},
                                                           {"head", Head()},
                                                           {"OS/2", Counting(5)}}),
                                                 gaspall_test::SymmetricEdit())
                       .file});
  // Collections.
  const Bytes old_gasp = OldGasp();
  {
    TestCollection plan;
    plan.bodies = {Counting(6), Counting(13, 0x30), Head(), old_gasp, Counting(9, 0x90)};
    plan.directories = {{0x00010000, {{"head", 2}, {"glyf", 1}, {"gasp", 3}, {"cmap", 0}}},
                        {0x4F54544F, {{"cmap", 0}, {"glyf", 1}, {"name", 4}}}};
    plan.filler = 0xEE;
    seeds.push_back({"ttc-shared-tables", MakeCollection(plan)});
    plan.members = {1, 0, 1};
    seeds.push_back({"ttc-shared-directory", MakeCollection(plan)});
    plan.members = {};
    plan.major_version = 2;
    plan.dsig_tag = kDsigTag;
    plan.dsig_block = Counting(13, 0x70);
    seeds.push_back({"ttc-v2-dsig", MakeCollection(plan)});
    plan.dsig_tag = 0;
    plan.dsig_length = 0x10;
    plan.dsig_offset = 0x20;
    seeds.push_back({"ttc-v2-no-dsig", MakeCollection(plan)});
  }
  {
    TestCollection plan;
    plan.bodies = {Counting(12, 0xA0), Counting(8, 0xB0), Counting(6)};
    plan.directories = {{0x00010000, {{"gasp", 0}, {"gasp", 1}, {"cmap", 2}}},
                        {0x00010000, {{"gasp", 1}, {"GASP", 1}, {"cmap", 2}}},
                        {0x00010000, {}}};
    seeds.push_back({"ttc-two-gasp-and-empty-member", MakeCollection(plan)});
  }
  {
    // Two members sharing one head table.
    TestCollection plan;
    plan.bodies = {Head(), old_gasp, Counting(7)};
    plan.directories = {{0x00010000, {{"cmap", 2}, {"head", 0}}},
                        {0x00010000, {{"gasp", 1}, {"head", 0}, {"cmap", 2}}}};
    seeds.push_back({"ttc-shared-head", MakeCollection(plan)});
    // The second member names it twice, behind its gasp table.
    plan.directories[1].tables = {{"gasp", 1}, {"head", 0}, {"head", 0}, {"cmap", 2}};
    seeds.push_back({"ttc-head-named-twice", MakeCollection(plan)});
  }
  {
    TestCollection none;
    seeds.push_back({"ttc-no-members", MakeCollection(none)});
  }
  {
    // Eight members whose directories start 16 bytes apart in one run of
    // entries, each 'gasp' with an empty body far past the end.
    Bytes ttc(12 + 4 * 8 + 16 * 8 + 12 + 16 * 20, 0);
    Put32(ttc, 0, 0x74746366);
    Put16(ttc, 4, 1);
    Put32(ttc, 8, 8);
    for (size_t i = 0; i < 8; ++i) Put32(ttc, 12 + 4 * i, static_cast<uint32_t>(44 + 16 * i));
    for (size_t at = 44; at + 16 <= ttc.size(); at += 16) {
      Put16(ttc, at + 4, 20);
      Put32(ttc, at + 12, 0x67617370);
    }
    seeds.push_back({"ttc-overlapping-directories", ttc});
  }
  {
    // Two members of 60 entries each that all name one 2 KiB body: written
    // once.
    TestCollection plan;
    plan.bodies = {Counting(2048, 5)};
    plan.directories.resize(2);
    for (int i = 0; i < 120; ++i) {
      plan.directories[i % 2].tables.push_back(
          {{'b', static_cast<char>('a' + i / 26), static_cast<char>('a' + i % 26), ' '}, 0});
    }
    seeds.push_back({"ttc-one-body-many-entries", MakeCollection(plan)});
  }

  // The hostile cases small enough for the fuzzer to mutate quickly.
  for (const HostileCase& hostile : HostileCases()) {
    if (hostile.input.size() <= (16u << 10)) {
      seeds.push_back({"hostile-" + hostile.name, hostile.input});
    }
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
