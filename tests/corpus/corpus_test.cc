// The built gaspall on a copy of every .ttf and every .ttc (font
// collection) of the machine's font folder, each result checked by hand
// against its original and then read back by FreeType, ots-sanitize and
// fontTools; in a collection, member by member.
//
// Everything is run and checked once, before the tests; each test then
// reports one kind of finding. The last line of output is one summary.
// A validator missing from the machine is reported as SKIPPED, never as
// passed, and fails the test on CI (CI=true), which installs them all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifdef GASPALL_HAVE_FREETYPE
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GASP_H
#endif

#include "test_support.h"

extern char** environ;

namespace gaspall_test {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kGaspKey = 0x67617370;  // 'gasp'
const Bytes kGaspBody = {0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0x00, 0x03};

bool OnCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// ---------------------------------------------------------------------------
// Running programs

struct Command {
  std::vector<std::string> argv;
  std::string out_path;  // standard output goes here
  std::string err_path;  // standard error goes here
};

// Runs the commands, as many at a time as there are processors, and returns
// each one's exit status (128 + the signal for one that was killed, -1 for
// one that could not be started).
std::vector<int> RunAll(const std::vector<Command>& commands) {
  const size_t parallel = std::max(1u, std::thread::hardware_concurrency());
  std::vector<int> status(commands.size(), -1);
  std::map<pid_t, size_t> running;
  size_t next = 0;
  while (next < commands.size() || !running.empty()) {
    while (next < commands.size() && running.size() < parallel) {
      const Command& command = commands[next];
      std::vector<char*> argv;
      for (const std::string& arg : command.argv) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 1, command.out_path.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
      posix_spawn_file_actions_addopen(&actions, 2, command.err_path.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
      pid_t pid = 0;
      const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&actions);
      if (failed == 0) running[pid] = next;
      ++next;
    }
    if (running.empty()) continue;
    int wait_status = 0;
    const pid_t pid = waitpid(-1, &wait_status, 0);
    if (pid < 0) break;
    const auto found = running.find(pid);
    if (found == running.end()) continue;
    status[found->second] =
        WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    running.erase(found);
  }
  return status;
}

// The whole file in one read (the fonts are large enough for a
// byte-by-byte read to show in a sanitizer build).
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot read " + path);
  Bytes bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!in) throw std::runtime_error("cannot read " + path);
  return bytes;
}

std::string ReadText(const std::string& path) {
  const Bytes bytes = ReadFile(path);
  return std::string(bytes.begin(), bytes.end());
}

// The first line of a program's output, for a finding.
std::string FirstLine(const std::string& text) {
  const std::string line = text.substr(0, text.find('\n'));
  return line.size() > 160 ? line.substr(0, 160) + "..." : line;
}

// ---------------------------------------------------------------------------
// Reading an sfnt by hand

struct Entry {
  uint32_t key;  // the tag as a big-endian number
  uint32_t checkSum;
  uint32_t offset;
  uint32_t length;
};

struct Sfnt {
  uint32_t numTables = 0;
  std::vector<Entry> entries;
};

// The offset table at `base` and the directory that follows it; false when
// they do not fit.
bool ParseSfnt(const Bytes& font, Sfnt& sfnt, size_t base = 0) {
  if (font.size() < base || font.size() - base < 12) return false;
  sfnt.numTables = Get16(font, base + 4);
  if (font.size() - base < 12 + 16 * size_t{sfnt.numTables}) return false;
  for (uint32_t i = 0; i < sfnt.numTables; ++i) {
    const size_t at = base + 12 + 16 * size_t{i};
    sfnt.entries.push_back(
        {Get32(font, at), Get32(font, at + 4), Get32(font, at + 8), Get32(font, at + 12)});
  }
  return true;
}

std::string TagText(uint32_t key) {
  std::string tag;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>(key >> shift);
    tag += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return tag;
}

uint64_t Padded(uint32_t length) { return (uint64_t{length} + 3) & ~uint64_t{3}; }

// The sum of the big-endian words of `length` bytes at `at`, the last word
// completed with zero bytes.
uint32_t WordSum(const Bytes& font, size_t at, uint32_t length) {
  const uint8_t* p = font.data() + at;
  uint32_t sum = 0;
  uint32_t k = 0;
  for (; k + 4 <= length; k += 4) {
    sum +=
        (uint32_t{p[k]} << 24) | (uint32_t{p[k + 1]} << 16) | (uint32_t{p[k + 2]} << 8) | p[k + 3];
  }
  for (; k < length; ++k) sum += uint32_t{p[k]} << (24 - 8 * (k % 4));
  return sum;
}

// ---------------------------------------------------------------------------
// One font and what became of it

struct FontCase {
  std::string original;  // under the font folder; never written
  std::string copy;      // the scratch copy the tool runs on
  Bytes input;
  uint32_t members = 1;  // numFonts of a collection
  int tool_status = -1;
  std::string tool_stdout, tool_stderr;
  int ots_before = -1, ots_after = -1;
  std::string ots_after_output;
};

// The findings of one kind of check over the whole corpus.
struct Verdict {
  bool skipped = false;
  std::string skip_reason;
  size_t passed = 0;
  size_t checked = 0;
  std::vector<std::string> findings;

  void Skip(const std::string& reason) {
    skipped = true;
    skip_reason = reason;
  }
  void Record(const std::string& font, const std::string& finding) {
    ++checked;
    if (finding.empty()) {
      ++passed;
    } else {
      findings.push_back(font + ": " + finding);
    }
  }
  std::string Count() const {
    return skipped ? "SKIPPED" : std::to_string(passed) + "/" + std::to_string(checked);
  }
};

// Checks the layout of the written font: a directory of numTables entries,
// tags in order, bodies 4-aligned and back to back from the directory's end
// with zero padding, each checkSum the word sum of its body, the file exactly
// as long as that, and the search fields those of numTables. Returns the
// first fault found, or "".
std::string LayoutFault(const Bytes& input, const Bytes& output) {
  Sfnt in, out;
  if (!ParseSfnt(input, in)) return "the original is not an sfnt";
  if (!ParseSfnt(output, out)) return "the directory does not fit in the file";
  bool had_gasp = false;
  for (const Entry& e : in.entries) had_gasp = had_gasp || e.key == kGaspKey;
  const uint32_t n = out.numTables;
  if (n != in.numTables + (had_gasp ? 0 : 1)) {
    return "numTables " + std::to_string(n) + " after " + std::to_string(in.numTables);
  }
  if (!std::equal(input.begin(), input.begin() + 4, output.begin())) return "sfntVersion changed";
  uint32_t power = 1, log = 0;
  while (2 * power <= n) {
    power *= 2;
    ++log;
  }
  if (Get16(output, 6) != 16 * power || Get16(output, 8) != log ||
      Get16(output, 10) != 16 * n - 16 * power) {
    return "search fields";
  }
  uint64_t position = 12 + 16 * uint64_t{n};
  for (size_t i = 0; i < out.entries.size(); ++i) {
    const Entry& e = out.entries[i];
    const std::string tag = "'" + TagText(e.key) + "' ";
    if (i > 0 && e.key < out.entries[i - 1].key) return tag + "is out of order";
    if (e.offset % 4 != 0) return tag + "is not 4-aligned";
    if (e.offset != position) return tag + "does not follow the previous body";
    if (position + Padded(e.length) > output.size()) return tag + "runs past the end";
    for (uint64_t k = e.length; k < Padded(e.length); ++k) {
      if (output[e.offset + k] != 0) return tag + "is padded with non-zero bytes";
    }
    if (e.checkSum != WordSum(output, e.offset, e.length)) return tag + "has a wrong checkSum";
    position += Padded(e.length);
  }
  if (output.size() != position) {
    return "file length " + std::to_string(output.size()) + ", the layout says " +
           std::to_string(position);
  }
  return "";
}

// Checks that the written font holds every table of the original but its
// first gasp table with the same bytes, and the installed gasp table first
// among its gasp tables. In a collection, the fonts whose offset tables lie
// at `in_base` and `out_base`. Returns the first fault found, or "".
std::string TablesFault(const Bytes& input, const Bytes& output, size_t in_base = 0,
                        size_t out_base = 0) {
  Sfnt in, out;
  if (!ParseSfnt(input, in, in_base) || !ParseSfnt(output, out, out_base)) return "not an sfnt";
  using Table = std::pair<uint32_t, Bytes>;
  std::vector<Table> expected, written;
  bool installed = false;
  size_t gasp_tables = 0;
  for (const Entry& e : in.entries) {
    if (uint64_t{e.offset} + e.length > input.size()) return "the original is cut short";
    if (e.key == kGaspKey) ++gasp_tables;
    if (e.key == kGaspKey && !installed) {
      installed = true;
      continue;
    }
    expected.emplace_back(e.key,
                          Bytes(input.begin() + e.offset, input.begin() + e.offset + e.length));
  }
  expected.emplace_back(kGaspKey, kGaspBody);
  bool first_gasp = true;
  for (const Entry& e : out.entries) {
    if (uint64_t{e.offset} + e.length > output.size()) return "a body runs past the end";
    Bytes body(output.begin() + e.offset, output.begin() + e.offset + e.length);
    // With two gasp tables in the original, the sort may put the one kept as
    // read first; the comparison of all tables below still finds both.
    if (e.key == kGaspKey && first_gasp && gasp_tables <= 1 && body != kGaspBody) {
      return "the first gasp table does not hold the installed body";
    }
    if (e.key == kGaspKey) first_gasp = false;
    written.emplace_back(e.key, std::move(body));
  }
  std::sort(expected.begin(), expected.end());
  std::sort(written.begin(), written.end());
  if (written.size() != expected.size()) return "the number of tables is not as expected";
  for (size_t i = 0; i < written.size(); ++i) {
    if (written[i] != expected[i]) {
      return "'" + TagText(expected[i].first) + "' is missing or changed";
    }
  }
  return "";
}

// ---------------------------------------------------------------------------
// Reading a collection by hand

constexpr uint32_t kDsigKey = 0x44534947;  // 'DSIG'

struct Ttc {
  uint32_t majorVersion = 0, minorVersion = 0, numFonts = 0;
  bool dsigFields = false;  // majorVersion 2
  uint32_t dsigTag = 0, dsigLength = 0, dsigOffset = 0;
  std::vector<uint32_t> directories;  // each member's tableDirectoryOffset
  std::vector<Sfnt> members;
};

bool IsCollection(const Bytes& file) {
  return file.size() >= 4 && Get32(file, 0) == 0x74746366;  // 'ttcf'
}

// The header, offsets and every member's directory; false when any of them
// does not fit in the file.
bool ParseTtc(const Bytes& file, Ttc& ttc) {
  if (!IsCollection(file) || file.size() < 12) return false;
  ttc.majorVersion = Get16(file, 4);
  ttc.minorVersion = Get16(file, 6);
  ttc.numFonts = Get32(file, 8);
  ttc.dsigFields = ttc.majorVersion == 2;
  const uint64_t header = 12 + 4 * uint64_t{ttc.numFonts} + (ttc.dsigFields ? 12 : 0);
  if (file.size() < header) return false;
  if (ttc.dsigFields) {
    const size_t fields = 12 + 4 * size_t{ttc.numFonts};
    ttc.dsigTag = Get32(file, fields);
    ttc.dsigLength = Get32(file, fields + 4);
    ttc.dsigOffset = Get32(file, fields + 8);
  }
  for (uint32_t i = 0; i < ttc.numFonts; ++i) {
    ttc.directories.push_back(Get32(file, 12 + 4 * size_t{i}));
    Sfnt member;
    if (!ParseSfnt(file, member, ttc.directories.back())) return false;
    ttc.members.push_back(member);
  }
  return true;
}

// Checks the layout of a written collection against its original: the
// header as read (offsets aside); members that shared a directory share one,
// the others have their own, and the distinct directories lie back to back
// from the header's end in member order; each directory as LayoutFault asks
// of a font's; entries that shared bytes in the original share them, every
// installed gasp table is one body, and the distinct bodies lie back to back
// from the directories' end in order of first appearance (member order, slot
// order), then the DSIG block; the file exactly that long. Returns the first
// fault found, or "".
std::string CollectionLayoutFault(const Bytes& input, const Bytes& output) {
  Ttc in, out;
  if (!ParseTtc(input, in)) return "the original is not a collection";
  if (!ParseTtc(output, out)) return "the header or a directory does not fit in the file";
  if (!std::equal(input.begin(), input.begin() + 12, output.begin())) {
    return "ttcTag, the versions or numFonts changed";
  }
  if (in.dsigFields && (out.dsigTag != in.dsigTag || out.dsigLength != in.dsigLength)) {
    return "ulDsigTag or ulDsigLength changed";
  }
  const bool dsig_block = in.dsigFields && in.dsigTag == kDsigKey;
  if (in.dsigFields && !dsig_block && out.dsigOffset != in.dsigOffset) {
    return "ulDsigOffset changed without a DSIG block";
  }

  uint64_t position = 12 + 4 * uint64_t{in.numFonts} + (in.dsigFields ? 12 : 0);
  std::map<uint32_t, uint32_t> directory_of;  // original directory -> written one
  std::vector<uint32_t> distinct;             // members that name a directory first
  for (uint32_t i = 0; i < in.numFonts; ++i) {
    const std::string member = "member " + std::to_string(i) + ": ";
    const auto known = directory_of.find(in.directories[i]);
    if (known != directory_of.end()) {
      if (out.directories[i] != known->second) return member + "no longer shares its directory";
      continue;
    }
    if (out.directories[i] != position) return member + "its directory is not where it belongs";
    directory_of[in.directories[i]] = out.directories[i];
    distinct.push_back(i);
    position += 12 + 16 * uint64_t{out.members[i].numTables};
  }
  if (directory_of.size() !=
      std::set<uint32_t>(out.directories.begin(), out.directories.end()).size()) {
    return "members that had directories of their own share one";
  }

  // Each distinct member's directory, and its entries in writing order.
  std::map<std::pair<uint32_t, uint32_t>, std::pair<uint32_t, uint32_t>>
      moved;  // original -> written
  std::map<std::pair<uint32_t, uint32_t>, bool> placed;
  uint32_t installed_at = 0;
  bool installed_seen = false;
  for (const uint32_t i : distinct) {
    const std::string member = "member " + std::to_string(i) + ": ";
    const Sfnt& before = in.members[i];
    const Sfnt& after = out.members[i];
    const size_t base = out.directories[i];
    bool had_gasp = false;
    std::map<uint32_t, size_t> tag_count;
    for (const Entry& e : before.entries) {
      had_gasp = had_gasp || e.key == kGaspKey;
      ++tag_count[e.key];
    }
    const uint32_t n = after.numTables;
    if (n != before.numTables + (had_gasp ? 0 : 1)) return member + "numTables";
    if (!std::equal(input.begin() + in.directories[i], input.begin() + in.directories[i] + 4,
                    output.begin() + static_cast<long>(base))) {
      return member + "sfntVersion changed";
    }
    uint32_t power = 1, log = 0;
    while (2 * power <= n) {
      power *= 2;
      ++log;
    }
    if (Get16(output, base + 6) != 16 * power || Get16(output, base + 8) != log ||
        Get16(output, base + 10) != 16 * n - 16 * power) {
      return member + "search fields";
    }
    for (size_t k = 0; k < after.entries.size(); ++k) {
      const Entry& e = after.entries[k];
      const std::string tag = member + "'" + TagText(e.key) + "' ";
      if (k > 0 && e.key < after.entries[k - 1].key) return tag + "is out of order";
      if (e.offset % 4 != 0) return tag + "is not 4-aligned";
      if (uint64_t{e.offset} + Padded(e.length) > output.size()) return tag + "runs past the end";
      for (uint64_t b = e.length; b < Padded(e.length); ++b) {
        if (output[e.offset + b] != 0) return tag + "is padded with non-zero bytes";
      }
      if (e.checkSum != WordSum(output, e.offset, e.length)) return tag + "has a wrong checkSum";
      const std::pair<uint32_t, uint32_t> key{e.offset, e.length};
      if (!placed[key]) {
        if (e.offset != position) return tag + "is not the next body in order of first appearance";
        placed[key] = true;
        position += Padded(e.length);
      }
      // With one gasp table, it is the installed one (with two, TablesFault
      // tells them apart by their bytes).
      if (e.key == kGaspKey && tag_count[kGaspKey] <= 1) {
        if (e.length != kGaspBody.size() ||
            !std::equal(kGaspBody.begin(), kGaspBody.end(), output.begin() + e.offset)) {
          return tag + "does not hold the installed body";
        }
        if (installed_seen && e.offset != installed_at) return tag + "is a second installed body";
        installed_seen = true;
        installed_at = e.offset;
      }
    }
    // Sharing kept: entries of a unique tag other than the first gasp, matched
    // by tag, map each original (offset, length) to one written one.
    bool first_gasp = true;
    for (const Entry& e : before.entries) {
      if (e.key == kGaspKey && first_gasp) {
        first_gasp = false;
        continue;
      }
      if (tag_count[e.key] != 1 || e.length == 0) continue;
      const auto written = std::find_if(after.entries.begin(), after.entries.end(),
                                        [&e](const Entry& w) { return w.key == e.key; });
      if (written == after.entries.end()) return member + "'" + TagText(e.key) + "' is missing";
      const std::pair<uint32_t, uint32_t> from{e.offset, e.length},
          to{written->offset, written->length};
      const auto seen = moved.find(from);
      if (seen == moved.end()) {
        moved[from] = to;
      } else if (seen->second != to) {
        return member + "'" + TagText(e.key) + "' no longer shares its bytes";
      }
    }
  }
  std::set<std::pair<uint32_t, uint32_t>> targets;
  for (const auto& m : moved) {
    if (!targets.insert(m.second).second)
      return "bytes that were apart in the original share one body";
  }
  if (dsig_block) {
    if (out.dsigOffset != position) return "the DSIG block does not follow the bodies";
    if (uint64_t{in.dsigOffset} + in.dsigLength > input.size() ||
        position + Padded(in.dsigLength) > output.size() ||
        !std::equal(input.begin() + in.dsigOffset, input.begin() + in.dsigOffset + in.dsigLength,
                    output.begin() + static_cast<long>(position))) {
      return "the DSIG block changed";
    }
    position += Padded(in.dsigLength);
  }
  if (output.size() != position) {
    return "file length " + std::to_string(output.size()) + ", the layout says " +
           std::to_string(position);
  }
  return "";
}

// TablesFault for every member of a collection.
std::string CollectionTablesFault(const Bytes& input, const Bytes& output) {
  Ttc in, out;
  if (!ParseTtc(input, in) || !ParseTtc(output, out)) return "not a collection";
  if (in.numFonts != out.numFonts) return "numFonts changed";
  for (uint32_t i = 0; i < in.numFonts; ++i) {
    const std::string fault = TablesFault(input, output, in.directories[i], out.directories[i]);
    if (!fault.empty()) return "member " + std::to_string(i) + ": " + fault;
  }
  return "";
}

#ifdef GASPALL_HAVE_FREETYPE
// Opens face `index` of the written font with FreeType and asks for its gasp
// behaviour; in a collection, the face must also count all `faces` members.
std::string FreeTypeFault(FT_Library library, const std::string& path, FT_Long index = 0,
                          FT_Long faces = 0) {
  FT_Face face = nullptr;
  if (FT_New_Face(library, path.c_str(), index, &face) != 0) {
    return "FreeType cannot open face " + std::to_string(index);
  }
  std::string fault;
  if (faces > 0 && face->num_faces != faces) {
    fault = "FreeType counts " + std::to_string(face->num_faces) + " faces";
  }
  for (const FT_UInt ppem : {8u, 12u, 100u, 65535u}) {
    const FT_Int behaviour = FT_Get_Gasp(face, ppem);
    if (fault.empty() && behaviour != (FT_GASP_DO_GRIDFIT | FT_GASP_DO_GRAY)) {
      fault = "FT_Get_Gasp gives " + std::to_string(behaviour) + " at " + std::to_string(ppem) +
              " ppem";
      break;
    }
  }
  FT_Done_Face(face);
  return fault;
}
#endif

// ---------------------------------------------------------------------------
// The whole corpus, run and checked once

struct Corpus {
  std::unique_ptr<ScratchDir> scratch;
  std::vector<FontCase> fonts;
  Verdict run;       // exit 0, silent, backup identical
  Verdict layout;    // LayoutFault
  Verdict tables;    // TablesFault
  Verdict freetype;  // FreeTypeFault
  Verdict ots;       // accepted after wherever accepted before
  size_t ots_accepted_before = 0, ots_accepted_after = 0;
  std::vector<std::string> ots_rejected_before;
  Verdict fonttools;

  // The .ttc files, checked file by file (run, layout, tables, size,
  // fontTools) and member by member (FreeType, ots-sanitize).
  std::vector<FontCase> collections;
  size_t members = 0;
  Verdict ttc_run, ttc_layout, ttc_tables, ttc_size, ttc_freetype, ttc_ots, ttc_fonttools;
  size_t ttc_ots_accepted_before = 0, ttc_ots_accepted_after = 0;
  std::vector<std::string> ttc_ots_rejected_before;
};

Corpus* g_corpus = nullptr;

std::vector<std::string> FindFonts(const std::string& root, const std::string& extension) {
  std::vector<std::string> found;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file() && it->path().extension() == extension) {
      found.push_back(it->path().string());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

void RunTheTool(Corpus& corpus) {
  std::vector<FontCase*> all;
  for (FontCase& font : corpus.fonts) all.push_back(&font);
  for (FontCase& collection : corpus.collections) all.push_back(&collection);
  std::vector<Command> commands;
  for (FontCase* font : all) {
    font->input = ReadFile(font->original);
    WriteWholeFile(font->copy, font->input);
    commands.push_back({{GASPALL_BINARY, font->copy}, font->copy + ".out", font->copy + ".err"});
  }
  const std::vector<int> status = RunAll(commands);
  for (size_t i = 0; i < all.size(); ++i) {
    FontCase& font = *all[i];
    font.tool_status = status[i];
    font.tool_stdout = ReadText(font.copy + ".out");
    font.tool_stderr = ReadText(font.copy + ".err");
  }
  for (FontCase& collection : corpus.collections) {
    collection.members = collection.input.size() >= 12 ? Get32(collection.input, 8) : 0;
    corpus.members += collection.members;
  }
}

// Exit 0, nothing printed, the original kept byte for byte as FONT.$00.
std::string RunFault(const FontCase& font) {
  if (font.tool_status != 0) {
    return "exit status " + std::to_string(font.tool_status) + ": " +
           FirstLine(font.tool_stdout + font.tool_stderr);
  }
  if (!font.tool_stdout.empty() || !font.tool_stderr.empty()) {
    return "printed " + FirstLine(font.tool_stdout + font.tool_stderr);
  }
  if (access((font.copy + ".$00").c_str(), F_OK) != 0) return "no backup " + font.copy + ".$00";
  if (ReadFile(font.copy + ".$00") != font.input) return "the backup differs from the original";
  return "";
}

void CheckRunsAndLayout(Corpus& corpus) {
  for (FontCase& font : corpus.fonts) {
    corpus.run.Record(font.original, RunFault(font));
    if (font.tool_status != 0 || access(font.copy.c_str(), F_OK) != 0) {
      corpus.layout.Record(font.original, "nothing written");
      corpus.tables.Record(font.original, "nothing written");
      continue;
    }
    const Bytes output = ReadFile(font.copy);
    corpus.layout.Record(font.original, LayoutFault(font.input, output));
    corpus.tables.Record(font.original, TablesFault(font.input, output));
  }
  for (FontCase& collection : corpus.collections) {
    corpus.ttc_run.Record(collection.original, RunFault(collection));
    if (collection.tool_status != 0 || access(collection.copy.c_str(), F_OK) != 0) {
      corpus.ttc_layout.Record(collection.original, "nothing written");
      corpus.ttc_tables.Record(collection.original, "nothing written");
      corpus.ttc_size.Record(collection.original, "nothing written");
      continue;
    }
    const Bytes output = ReadFile(collection.copy);
    corpus.ttc_layout.Record(collection.original, CollectionLayoutFault(collection.input, output));
    corpus.ttc_tables.Record(collection.original, CollectionTablesFault(collection.input, output));
    // At most a 16-byte gasp entry a member more, the one shared 8-byte gasp
    // body, and up to 3 bytes padding a source whose last body ends unpadded.
    const uint64_t most = collection.input.size() + 16 * uint64_t{collection.members} + 8 + 3;
    corpus.ttc_size.Record(collection.original,
                           output.size() <= most ? ""
                                                 : std::to_string(output.size()) + " bytes from " +
                                                       std::to_string(collection.input.size()));
  }
}

void CheckWithFreeType(Corpus& corpus) {
#ifdef GASPALL_HAVE_FREETYPE
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) {
    corpus.freetype.Skip("FT_Init_FreeType failed");
    return;
  }
  for (const FontCase& font : corpus.fonts) {
    corpus.freetype.Record(font.original, FreeTypeFault(library, font.copy));
  }
  for (const FontCase& collection : corpus.collections) {
    for (uint32_t i = 0; i < collection.members; ++i) {
      corpus.ttc_freetype.Record(collection.original + " face " + std::to_string(i),
                                 FreeTypeFault(library, collection.copy, i, collection.members));
    }
  }
  FT_Done_FreeType(library);
#else
  corpus.freetype.Skip("built without FreeType (pkg-config freetype2 not found)");
  corpus.ttc_freetype.Skip("built without FreeType (pkg-config freetype2 not found)");
#endif
}

// The ERROR lines of ots-sanitize's output, joined with "; ".
std::string OtsErrors(const std::string& output) {
  std::istringstream lines(output);
  std::string line, errors;
  while (std::getline(lines, line)) {
    if (line.rfind("ERROR: ", 0) != 0) continue;
    errors += (errors.empty() ? "" : "; ") + line.substr(7);
  }
  return errors;
}

// True when every error that OtsErrors lists is a misaligned table.
bool OnlyMisaligned(const std::string& errors) {
  if (errors.empty()) return false;
  std::istringstream list(errors);
  std::string error;
  while (std::getline(list, error, ';')) {
    const std::string suffix = ": misaligned table";
    if (error.size() < suffix.size() ||
        error.compare(error.size() - suffix.size(), suffix.size(), suffix) != 0) {
      return false;
    }
  }
  return true;
}

void CheckWithOts(Corpus& corpus) {
  const std::string ots = GASPALL_OTS_SANITIZE;
  if (ots.empty() || access(ots.c_str(), X_OK) != 0) {
    corpus.ots.Skip("ots-sanitize not found");
    corpus.ttc_ots.Skip("ots-sanitize not found");
    return;
  }
  std::vector<Command> commands;
  for (const FontCase& font : corpus.fonts) {
    commands.push_back({{ots, font.original}, "/dev/null", "/dev/null"});
    commands.push_back({{ots, font.copy}, font.copy + ".ots.out", font.copy + ".ots.err"});
  }
  const std::vector<int> status = RunAll(commands);
  for (size_t i = 0; i < corpus.fonts.size(); ++i) {
    FontCase& font = corpus.fonts[i];
    font.ots_before = status[2 * i];
    font.ots_after = status[2 * i + 1];
    if (font.ots_before == 0) {
      ++corpus.ots_accepted_before;
    } else {
      corpus.ots_rejected_before.push_back(font.original);
    }
    if (font.ots_after == 0) ++corpus.ots_accepted_after;
    std::string fault;
    if (font.ots_before == 0 && font.ots_after != 0) {
      fault = "rejected after the run: " +
              FirstLine(ReadText(font.copy + ".ots.err") + ReadText(font.copy + ".ots.out"));
    }
    corpus.ots.Record(font.original, fault);
  }

  // A collection member by member: ots-sanitize FONT DEST INDEX. The new
  // file's bodies are all 4-aligned, so a member rejected before for
  // misaligned tables alone must be accepted after.
  commands.clear();
  std::vector<std::pair<const FontCase*, uint32_t>> members;
  for (const FontCase& collection : corpus.collections) {
    for (uint32_t i = 0; i < collection.members; ++i) {
      const std::string index = std::to_string(i);
      const std::string log = collection.copy + ".ots" + index;
      commands.push_back({{ots, collection.original, "/dev/null", index},
                          log + ".before.out",
                          log + ".before.err"});
      commands.push_back({{ots, collection.copy, "/dev/null", index}, log + ".out", log + ".err"});
      members.emplace_back(&collection, i);
    }
  }
  const std::vector<int> member_status = RunAll(commands);
  for (size_t m = 0; m < members.size(); ++m) {
    const std::string index = std::to_string(members[m].second);
    const std::string name = members[m].first->original + " face " + index;
    const std::string log = members[m].first->copy + ".ots" + index;
    const bool before = member_status[2 * m] == 0;
    const bool after = member_status[2 * m + 1] == 0;
    const std::string reasons = OtsErrors(ReadText(log + ".before.err"));
    if (before) {
      ++corpus.ttc_ots_accepted_before;
    } else {
      corpus.ttc_ots_rejected_before.push_back(name + " (" + reasons + ")");
    }
    if (after) ++corpus.ttc_ots_accepted_after;
    const bool only_misaligned = !before && OnlyMisaligned(reasons);
    corpus.ttc_ots.Record(name, (before || only_misaligned) && !after
                                    ? "rejected after the run: " +
                                          FirstLine(ReadText(log + ".err") + ReadText(log + ".out"))
                                    : "");
  }
}

void CheckWithFontTools(Corpus& corpus) {
  const std::string python = GASPALL_FONTTOOLS_PYTHON;
  if (access(python.c_str(), X_OK) != 0) {
    corpus.fonttools.Skip(python + " not found");
    corpus.ttc_fonttools.Skip(python + " not found");
    return;
  }
  const std::string manifest = *corpus.scratch / "manifest";
  std::string lines;
  // Each written file and the verdict its line goes to.
  std::map<std::string, std::pair<const FontCase*, Verdict*>> by_copy;
  for (const FontCase& font : corpus.fonts) {
    lines += font.original + "\t" + font.copy + "\n";
    by_copy[font.copy] = {&font, &corpus.fonttools};
  }
  for (const FontCase& collection : corpus.collections) {
    lines += collection.original + "\t" + collection.copy + "\n";
    by_copy[collection.copy] = {&collection, &corpus.ttc_fonttools};
  }
  WriteWholeFile(manifest, Bytes(lines.begin(), lines.end()));
  const std::string out = *corpus.scratch / "fonttools.out";
  const std::string err = *corpus.scratch / "fonttools.err";
  const int status =
      RunAll({{{python, GASPALL_CORPUS_DIR "/fonttools_check.py", manifest}, out, err}})[0];
  const std::string report = ReadText(out);
  if (status == 77) {
    corpus.fonttools.Skip(FirstLine(report));
    corpus.ttc_fonttools.Skip(FirstLine(report));
    return;
  }
  if (status != 0) {
    corpus.fonttools.Record("fonttools_check.py", "exit status " + std::to_string(status) + ": " +
                                                      FirstLine(ReadText(err)));
    return;
  }
  std::istringstream stream(report);
  std::string line;
  std::map<std::string, bool> seen;
  while (std::getline(stream, line)) {
    const size_t tab = line.find('\t');
    const std::string verdict = line.substr(0, tab);
    std::string rest = tab == std::string::npos ? "" : line.substr(tab + 1);
    const size_t tab2 = rest.find('\t');
    const std::string copy = rest.substr(0, tab2);
    const std::string reason = tab2 == std::string::npos ? "" : rest.substr(tab2 + 1);
    const auto font = by_copy.find(copy);
    if (font == by_copy.end() || seen[copy]) continue;
    seen[copy] = true;
    font->second.second->Record(font->second.first->original,
                                verdict == "ok" ? "" : (reason.empty() ? line : reason));
  }
  for (const auto& entry : by_copy) {
    if (!seen[entry.first]) {
      entry.second.second->Record(entry.second.first->original, "no verdict from fontTools");
    }
  }
}

class CorpusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_corpus = new Corpus;
    Corpus& corpus = *g_corpus;
    corpus.scratch = std::make_unique<ScratchDir>();
    const std::vector<std::string> found = FindFonts(GASPALL_FONT_ROOT, ".ttf");
    for (size_t i = 0; i < found.size(); ++i) {
      char prefix[32];
      std::snprintf(prefix, sizeof prefix, "%03zu-", i);
      const std::string copy = *corpus.scratch / (prefix + fs::path(found[i]).filename().string());
      corpus.fonts.push_back({found[i], copy, {}, 1, -1, {}, {}, -1, -1, {}});
    }
    const std::vector<std::string> ttc = FindFonts(GASPALL_FONT_ROOT, ".ttc");
    for (size_t i = 0; i < ttc.size(); ++i) {
      char prefix[32];
      std::snprintf(prefix, sizeof prefix, "c%02zu-", i);
      const std::string copy = *corpus.scratch / (prefix + fs::path(ttc[i]).filename().string());
      corpus.collections.push_back({ttc[i], copy, {}, 0, -1, {}, {}, -1, -1, {}});
    }
    RunTheTool(corpus);
    CheckRunsAndLayout(corpus);
    CheckWithFreeType(corpus);
    CheckWithOts(corpus);
    CheckWithFontTools(corpus);
  }

  static void TearDownTestSuite() {
    const Corpus& c = *g_corpus;
    std::string ots = "ots SKIPPED";
    if (!c.ots.skipped) {
      const std::string total = std::to_string(c.fonts.size());
      ots = "ots accepted " + std::to_string(c.ots_accepted_before) + "/" + total + " before and " +
            std::to_string(c.ots_accepted_after) + "/" + total + " after";
    }
    std::string ttc_ots = "ots SKIPPED";
    if (!c.ttc_ots.skipped) {
      const std::string total = std::to_string(c.members);
      ttc_ots = "ots accepted " + std::to_string(c.ttc_ots_accepted_before) + "/" + total +
                " members before and " + std::to_string(c.ttc_ots_accepted_after) + "/" + total +
                " after";
    }
    std::printf(
        "corpus: %zu fonts, gaspall %s, layout %s, tables %s, %s, fontTools %s, "
        "FreeType %s; collections %zu (%zu members), gaspall %s, layout %s, tables %s, size %s, "
        "%s, fontTools %s, FreeType %s\n",
        c.fonts.size(), c.run.Count().c_str(), c.layout.Count().c_str(), c.tables.Count().c_str(),
        ots.c_str(), c.fonttools.Count().c_str(), c.freetype.Count().c_str(), c.collections.size(),
        c.members, c.ttc_run.Count().c_str(), c.ttc_layout.Count().c_str(),
        c.ttc_tables.Count().c_str(), c.ttc_size.Count().c_str(), ttc_ots.c_str(),
        c.ttc_fonttools.Count().c_str(), c.ttc_freetype.Count().c_str());
    std::fflush(stdout);
    delete g_corpus;
    g_corpus = nullptr;
  }

  // Fails with up to 20 findings of `verdict`; skips (fails on CI) when its
  // validator is missing.
  static void ExpectClean(const Verdict& verdict) {
    if (verdict.skipped) {
      if (OnCi()) FAIL() << "SKIPPED on CI: " << verdict.skip_reason;
      GTEST_SKIP() << verdict.skip_reason;
    }
    std::string shown;
    for (size_t i = 0; i < verdict.findings.size() && i < 20; ++i) {
      shown += "\n  " + verdict.findings[i];
    }
    EXPECT_TRUE(verdict.findings.empty())
        << verdict.findings.size() << " of " << verdict.checked << " fonts:" << shown;
    EXPECT_GT(verdict.checked, 0u);
  }

  // ExpectClean for a verdict on the collections; skips (fails on CI) when
  // the machine has none.
  static void ExpectCleanCollections(const Verdict& verdict) {
    if (g_corpus->collections.empty()) {
      if (OnCi()) FAIL() << "no .ttc under " << GASPALL_FONT_ROOT << " on CI";
      GTEST_SKIP() << "no .ttc under " << GASPALL_FONT_ROOT;
    }
    ExpectClean(verdict);
  }
};

TEST_F(CorpusTest, FindsFonts) {
  EXPECT_FALSE(g_corpus->fonts.empty()) << "no .ttf under " << GASPALL_FONT_ROOT;
}

TEST_F(CorpusTest, RunsSilentlyAndKeepsTheOriginalAsBackup) { ExpectClean(g_corpus->run); }

TEST_F(CorpusTest, WritesTheLayout) { ExpectClean(g_corpus->layout); }

TEST_F(CorpusTest, KeepsEveryTableAndInstallsGasp) { ExpectClean(g_corpus->tables); }

TEST_F(CorpusTest, FreeTypeFindsGridFitAndGrayAtEverySize) { ExpectClean(g_corpus->freetype); }

TEST_F(CorpusTest, OtsAcceptsEveryFontItAcceptedBefore) {
  for (const std::string& font : g_corpus->ots_rejected_before) {
    std::printf("ots-sanitize rejects the original %s\n", font.c_str());
  }
  ExpectClean(g_corpus->ots);
}

TEST_F(CorpusTest, FontToolsListsTheTablesAndFindsTheChecksums) {
  ExpectClean(g_corpus->fonttools);
}

TEST_F(CorpusTest, CollectionsRunSilentlyAndKeepTheOriginalAsBackup) {
  ExpectCleanCollections(g_corpus->ttc_run);
}

TEST_F(CorpusTest, CollectionsWriteTheLayoutAndKeepWhatWasShared) {
  ExpectCleanCollections(g_corpus->ttc_layout);
}

TEST_F(CorpusTest, CollectionsKeepEveryTableOfEveryMemberAndInstallGasp) {
  ExpectCleanCollections(g_corpus->ttc_tables);
}

TEST_F(CorpusTest, CollectionsGrowByAtMostAGaspEntryAMember) {
  ExpectCleanCollections(g_corpus->ttc_size);
}

TEST_F(CorpusTest, FreeTypeFindsGridFitAndGrayInEveryMember) {
  ExpectCleanCollections(g_corpus->ttc_freetype);
}

TEST_F(CorpusTest, OtsAcceptsEveryMemberItAcceptedBefore) {
  for (const std::string& member : g_corpus->ttc_ots_rejected_before) {
    std::printf("ots-sanitize rejects the original %s\n", member.c_str());
  }
  ExpectCleanCollections(g_corpus->ttc_ots);
}

TEST_F(CorpusTest, FontToolsReadsEveryMemberOfTheCollections) {
  ExpectCleanCollections(g_corpus->ttc_fonttools);
}

}  // namespace
}  // namespace gaspall_test
