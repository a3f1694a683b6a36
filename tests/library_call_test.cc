// The C face as a careless caller meets it: a NULL where a pointer is
// needed, and ranges past what a gasp table holds, are wrong calls (2, a
// message, nothing touched), never a crash or a table that says it has no
// ranges; the NULLs that are allowed leave a working call.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "driver/options.h"
#include "gaspall.h"
#include "test_support.h"

namespace gaspall_test {
namespace {

// Every name in `folder` and its bytes.
std::map<std::string, Bytes> FolderState(const ScratchDir& folder) {
  std::map<std::string, Bytes> state;
  const std::filesystem::path where = std::filesystem::u8path(folder.path());
  for (const auto& entry : std::filesystem::directory_iterator(where)) {
    const std::string name = entry.path().filename().u8string();
    state[name] = ReadWholeFile(folder / name);
  }
  return state;
}

// The body of the table tagged `tag` in a single font's file, or nothing.
Bytes TableOf(const Bytes& font, const std::string& tag) {
  for (const WrittenTable& table : ParseTables(font)) {
    if (table.tag == tag) return table.data;
  }
  return {};
}

bool Has(const std::string& nulls, const char* pointer) {
  std::istringstream list(nulls);
  for (std::string item; std::getline(list, item, ',');) {
    if (item == pointer) return true;
  }
  return false;
}

// One call with some pointers NULL. `nulls` names them: "path" (of
// gaspall_rewrite_file), "font" (gaspall_transform's, with the font's size
// kept), "out", "out_size", "result".
struct NullCase {
  const char* title;
  bool transform;      // gaspall_transform on the font's bytes, else gaspall_rewrite_file
  const char* nulls;
  bool check;
  int status;          // what the call returns
  const char* message; // part of failure_message when there is a result and status is 2
};

const NullCase kNullCases[] = {
    {"rewrite, path NULL", false, "path", false, 2, "the path is NULL"},
    {"rewrite, path NULL, check", false, "path", true, 2, "the path is NULL"},
    {"rewrite, path and result NULL", false, "path,result", false, 2, nullptr},
    {"rewrite, result NULL", false, "result", false, 0, nullptr},
    {"rewrite, result NULL, check", false, "result", true, 0, nullptr},
    {"transform, font NULL with a size", true, "font", false, 2, "the font is NULL"},
    {"transform, font NULL with a size, check", true, "font", true, 2, "the font is NULL"},
    {"transform, font NULL with a size, out NULL too", true, "font,out", false, 2,
     "the font is NULL"},
    {"transform, out NULL", true, "out", false, 2, "out is NULL"},
    {"transform, out_size NULL", true, "out_size", false, 2, "out_size is NULL"},
    {"transform, out and out_size NULL", true, "out,out_size", false, 2, "is NULL"},
    {"transform, out and out_size NULL, result NULL", true, "out,out_size,result", false, 2,
     nullptr},
    {"transform, out NULL, check", true, "out", true, 0, nullptr},
    {"transform, out_size NULL, check", true, "out_size", true, 0, nullptr},
    {"transform, out and out_size NULL, check", true, "out,out_size", true, 0, nullptr},
    {"transform, out, out_size and result NULL, check", true, "out,out_size,result", true, 0,
     nullptr},
    {"transform, result NULL", true, "result", false, 0, nullptr},
};

TEST(LibraryCallTest, NullPointersAreWrongCallsOrAllowedNeverACrash) {
  // These three take NULL as nothing to do; a dereference would end the test.
  gaspall_options_init(nullptr);
  gaspall_result_init(nullptr);
  gaspall_result_free(nullptr);
  gaspall_free(nullptr);

  const Bytes font = SmallFont();
  for (const NullCase& c : kNullCases) {
    SCOPED_TRACE(c.title);
    ScratchDir folder;
    const std::string path = folder / "face.ttf";
    WriteWholeFile(path, font);
    const auto before = FolderState(folder);

    gaspall_options options;
    gaspall_options_init(&options);
    options.check = c.check ? 1 : 0;
    gaspall_result result;
    gaspall_result_init(&result);
    gaspall_result* result_pointer = Has(c.nulls, "result") ? nullptr : &result;
    // Stale values the call must clear whenever it is given the place.
    unsigned char stale = 0;
    unsigned char* out = &stale;
    size_t out_size = 12345;
    int status;
    if (c.transform) {
      status = gaspall_transform(Has(c.nulls, "font") ? nullptr : font.data(), font.size(),
                                 &options, Has(c.nulls, "out") ? nullptr : &out,
                                 Has(c.nulls, "out_size") ? nullptr : &out_size, result_pointer);
    } else {
      status = gaspall_rewrite_file(Has(c.nulls, "path") ? nullptr : path.c_str(), &options,
                                    result_pointer);
    }
    EXPECT_EQ(status, c.status);
    const bool made = status == 0 && !c.check;

    if (result_pointer != nullptr) {
      if (c.status == 2) {
        EXPECT_EQ(result.verdict, GASPALL_FAILED);
        EXPECT_NE(std::strstr(result.failure_message, c.message), nullptr)
            << result.failure_message;
      } else {
        EXPECT_EQ(result.verdict, c.check ? GASPALL_WOULD_CHANGE : GASPALL_DONE)
            << result.failure_message;
        EXPECT_EQ(result.gasp_after.range_count, 1u);
      }
      gaspall_result_free(&result);
    }

    if (c.transform) {
      // The font file is not the transform's; its out and out_size are.
      if (!Has(c.nulls, "out")) {
        if (made) {
          ASSERT_NE(out, nullptr);
          ASSERT_NE(out, &stale);
          EXPECT_EQ(TableOf(Bytes(out, out + out_size), "gasp"), kInstalledGasp);
          gaspall_free(out);
        } else {
          EXPECT_EQ(out, nullptr);
        }
      }
      if (!Has(c.nulls, "out_size") && !made) {
        EXPECT_EQ(out_size, 0u);
      }
    } else if (made) {
      EXPECT_EQ(TableOf(ReadWholeFile(path), "gasp"), kInstalledGasp);
      EXPECT_EQ(ReadWholeFile(path + ".$00"), font);
    } else {
      EXPECT_EQ(FolderState(folder), before);
    }
  }
}

// An empty font given as NULL with size 0 is a call like any other: no
// font, so it fails as one too short to be a font.
TEST(LibraryCallTest, NullFontOfSizeZeroIsAnEmptyFont) {
  gaspall_result result;
  gaspall_result_init(&result);
  unsigned char* out = nullptr;
  size_t out_size = 0;
  const int status = gaspall_transform(nullptr, 0, nullptr, &out, &out_size, &result);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(result.verdict, GASPALL_FAILED);
  EXPECT_NE(result.failure_message[0], '\0');
  EXPECT_EQ(out, nullptr);
  gaspall_result_free(&result);
}

// A result's size says how much of it a call may write. gaspall_result_init
// was not called (size 0), or the size ends before the first layout that
// had one: the call returns 2 and writes not one byte of the result, reads
// no font and touches no file; gaspall_result_free leaves it too. A size
// past this header's layout (a caller built against a newer gaspall.h) is
// filled as far as the library's layout reaches and no further, and the
// result keeps its size through gaspall_result_free, ready for the next
// call.
struct NewerResult {
  gaspall_result known;
  int added_later;
  char more[60];
};

struct SizeCase {
  const char* title;
  size_t size;
  int status;
};

TEST(LibraryCallTest, AResultIsFilledAsFarAsItsSizeReaches) {
  const SizeCase cases[] = {
      {"not initialised: size 0", 0, 2},
      {"the size of a size_t alone", sizeof(size_t), 2},
      {"a layout that ends before its last field", offsetof(gaspall_result, drops_dsig), 2},
      {"this header's layout", sizeof(gaspall_result), 0},
      {"a newer header's, with fields this library does not know", sizeof(NewerResult), 0},
  };
  const Bytes font = SmallFont();
  for (const SizeCase& c : cases) {
    for (const bool transform : {false, true}) {
      SCOPED_TRACE(std::string(c.title) + (transform ? ", transform" : ", rewrite"));
      ScratchDir folder;
      const std::string path = folder / "face.ttf";
      WriteWholeFile(path, font);
      const auto before = FolderState(folder);

      // Every byte past the size (and, for a wrong call, every byte) holds
      // a mark that a write would change.
      NewerResult place;
      std::memset(&place, 0xA5, sizeof place);
      gaspall_result* result = &place.known;
      if (c.status == 0) {
        gaspall_result_init_sized(result, c.size);
        std::memset(&place.added_later, 0x5A, sizeof place - offsetof(NewerResult, added_later));
      }
      result->size = c.size;
      NewerResult marked;
      std::memcpy(&marked, &place, sizeof place);

      unsigned char stale = 0;
      unsigned char* out = &stale;
      size_t out_size = 12345;
      const int status = transform ? gaspall_transform(font.data(), font.size(), nullptr, &out,
                                                       &out_size, result)
                                   : gaspall_rewrite_file(path.c_str(), nullptr, result);
      EXPECT_EQ(status, c.status);
      if (transform) {
        // Cleared first, whatever the call returns.
        if (c.status != 0) {
          EXPECT_EQ(out, nullptr);
          EXPECT_EQ(out_size, 0u);
        }
        EXPECT_EQ(FolderState(folder), before);
      }

      const auto* bytes = reinterpret_cast<const unsigned char*>(&place);
      const auto* marks = reinterpret_cast<const unsigned char*>(&marked);
      // Past what the call may write: the library's layout, or nothing.
      const size_t written = c.status != 0 ? 0 : sizeof(gaspall_result);
      EXPECT_EQ(std::memcmp(bytes + written, marks + written, sizeof place - written), 0);
      if (c.status != 0) {
        gaspall_result_free(result);
        EXPECT_EQ(std::memcmp(bytes, marks, sizeof place), 0) << "freed a result of no known size";
        EXPECT_EQ(FolderState(folder), before);
        continue;
      }
      EXPECT_EQ(result->size, c.size);
      EXPECT_EQ(result->verdict, GASPALL_DONE) << result->failure_message;
      ASSERT_EQ(result->gasp_after.range_count, 1u);
      EXPECT_EQ(result->gasp_after.ranges[0].flags, 0x0003);
      if (transform) {
        EXPECT_EQ(TableOf(Bytes(out, out + out_size), "gasp"), kInstalledGasp);
        gaspall_free(out);
      } else {
        EXPECT_STREQ(result->backup, (path + ".$00").c_str());
      }

      gaspall_result_free(result);
      EXPECT_EQ(result->size, c.size);
      EXPECT_EQ(result->backup, nullptr);
      EXPECT_EQ(result->gasp_after.ranges, nullptr);
      EXPECT_EQ(std::memcmp(bytes + written, marks + written, sizeof place - written), 0);

      // The freed result, given again as it is, takes the next call: a check
      // of the font as it now stands.
      gaspall_options options;
      gaspall_options_init(&options);
      options.check = 1;
      const Bytes now = ReadWholeFile(path);
      const int again = transform ? gaspall_transform(now.data(), now.size(), &options, nullptr,
                                                      nullptr, result)
                                  : gaspall_rewrite_file(path.c_str(), &options, result);
      EXPECT_EQ(again, 0);
      EXPECT_EQ(result->verdict, transform ? GASPALL_WOULD_CHANGE : GASPALL_OK)
          << result->failure_message;
      gaspall_result_free(result);
    }
  }
}

// gaspall_result_init_sized clears exactly the bytes it is told of and sets
// the size; it cannot set a size into fewer bytes than a size_t.
TEST(LibraryCallTest, ResultInitClearsTheSizeItIsGiven) {
  NewerResult place;
  const size_t sizes[] = {sizeof(gaspall_result), sizeof(NewerResult), sizeof(size_t) - 1};
  for (const size_t size : sizes) {
    SCOPED_TRACE(size);
    std::memset(&place, 0xA5, sizeof place);
    gaspall_result_init_sized(&place.known, size);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&place);
    const bool set = size >= sizeof(size_t);
    if (set) {
      EXPECT_EQ(place.known.size, size);
    }
    for (size_t i = set ? sizeof(size_t) : 0; i < sizeof place; ++i) {
      ASSERT_EQ(bytes[i], i < size && set ? 0x00 : 0xA5) << "byte " << i;
    }
  }
  gaspall_result result;
  gaspall_result_init(&result);
  EXPECT_EQ(result.size, sizeof(gaspall_result));
}

// A failure's reason in the result: the check of the font's structure that
// failed, as a sentence with its full stop, the same from the file call and
// the in-memory one; "" where no such check failed (no file, no failure).
struct ReasonCase {
  const char* title;
  size_t kept;   // the font's first bytes kept; 0 for no file
  bool reason;   // a reason must be there
  int status;
};

TEST(LibraryCallTest, AStructuralFailureGivesItsReason) {
  const Bytes font = SmallFont();
  const ReasonCase cases[] = {
      {"a directory that runs past the end", 12 + 16 + 4, true, 1},
      {"a missing file", 0, false, 1},
      {"a whole font", font.size(), false, 0},
  };
  for (const ReasonCase& c : cases) {
    SCOPED_TRACE(c.title);
    ScratchDir folder;
    const std::string path = folder / "face.ttf";
    const Bytes kept(font.begin(), font.begin() + static_cast<std::ptrdiff_t>(c.kept));
    if (c.kept > 0) WriteWholeFile(path, kept);
    gaspall_options options;
    gaspall_options_init(&options);
    options.check = 1;
    gaspall_result from_file, in_memory;
    gaspall_result_init(&from_file);
    gaspall_result_init(&in_memory);
    EXPECT_EQ(gaspall_rewrite_file(path.c_str(), &options, &from_file), c.status);
    const std::string reason = from_file.failure_reason;
    if (c.reason) {
      ASSERT_FALSE(reason.empty()) << from_file.failure_message;
      EXPECT_EQ(reason.back(), '.') << reason;
      EXPECT_EQ(gaspall_transform(kept.data(), kept.size(), &options, nullptr, nullptr,
                                  &in_memory), c.status);
      EXPECT_EQ(in_memory.failure_reason, reason);
    } else {
      EXPECT_EQ(reason, "") << from_file.failure_message;
    }
    gaspall_result_free(&from_file);
    gaspall_result_free(&in_memory);
  }
}

// `count` ranges whose ppem values rise by one to 65535, flags cycling
// through 0 to 0x000F; and the gasp body they make, worked out here.
std::string RangesText(uint32_t count) {
  std::string text;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t ppem = 65536 - count + i;
    if (i > 0) text += ',';
    text += std::to_string(ppem) + ':' + std::to_string(ppem % 16);
  }
  return text;
}

Bytes RangesBody(uint32_t count) {
  Bytes body(4 + 4 * size_t{count});
  Put16(body, 0, 1);  // flags past 0x0003 make version 1
  Put16(body, 2, count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t ppem = 65536 - count + i;
    Put16(body, 4 + 4 * i, ppem);
    Put16(body, 6 + 4 * i, ppem % 16);
  }
  return body;
}

struct RangesCase {
  uint32_t count;
  bool accepted;
};

// numRanges is 16 bits: 65,535 ranges are a table, 65,536 would be written
// as none. Through the file call, its check, the in-memory call and the
// command line's --ranges (whose text this long no Linux command line can
// carry, so it is parsed here).
TEST(LibraryCallTest, RangesUpTo65535AreATableAndMoreAreWrong) {
  const RangesCase cases[] = {{65535, true}, {65536, false}};
  const Bytes font = SmallFont();
  for (const RangesCase& c : cases) {
    SCOPED_TRACE(c.count);
    const std::string text = RangesText(c.count);
    ScratchDir folder;
    const std::string path = folder / "face.ttf";
    WriteWholeFile(path, font);
    const auto before = FolderState(folder);

    gaspall_options options;
    gaspall_options_init(&options);
    options.ranges = text.c_str();
    gaspall_result result;
    gaspall_result_init(&result);

    options.check = 1;
    EXPECT_EQ(gaspall_rewrite_file(path.c_str(), &options, &result), c.accepted ? 0 : 2);
    EXPECT_EQ(result.verdict, c.accepted ? GASPALL_WOULD_CHANGE : GASPALL_FAILED);
    if (!c.accepted) {
      EXPECT_STREQ(result.failure_message, "too many ranges");
    }
    gaspall_result_free(&result);
    EXPECT_EQ(FolderState(folder), before);

    unsigned char* out = nullptr;
    size_t out_size = 0;
    options.check = 0;
    EXPECT_EQ(gaspall_transform(font.data(), font.size(), &options, &out, &out_size, &result),
              c.accepted ? 0 : 2);
    if (!c.accepted) {
      EXPECT_STREQ(result.failure_message, "too many ranges");
    }
    gaspall_result_free(&result);
    const Bytes made = out != nullptr ? Bytes(out, out + out_size) : Bytes();
    gaspall_free(out);

    EXPECT_EQ(gaspall_rewrite_file(path.c_str(), &options, &result), c.accepted ? 0 : 2);
    if (c.accepted) {
      EXPECT_EQ(result.verdict, GASPALL_DONE) << result.failure_message;
      EXPECT_EQ(result.gasp_after.range_count, c.count);
      const Bytes written = ReadWholeFile(path);
      EXPECT_EQ(TableOf(written, "gasp"), RangesBody(c.count));
      EXPECT_EQ(made, written);
    } else {
      EXPECT_STREQ(result.failure_message, "too many ranges");
      EXPECT_TRUE(made.empty());
      EXPECT_EQ(FolderState(folder), before);
    }
    gaspall_result_free(&result);

    // Read back: the written table is the one asked for, so a check finds
    // the font right.
    if (c.accepted) {
      options.check = 1;
      EXPECT_EQ(gaspall_rewrite_file(path.c_str(), &options, &result), 0);
      EXPECT_EQ(result.verdict, GASPALL_OK) << result.failure_message;
      EXPECT_EQ(result.gasp_before.range_count, c.count);
      gaspall_result_free(&result);
    }

    const char* values[] = {"--ranges", text.c_str(), "face.ttf"};
    gaspall::Arguments arguments;
    arguments.Count = 3;
    arguments.Values = values;
    gaspall::RunOptions run_options;
    gaspall::CommandLine line;
    bool is_font[3] = {};
    char problem[gaspall::kProblemCapacity] = {};
    ASSERT_FALSE(gaspall::ParseOptions(arguments, run_options, line, is_font, problem).Failed());
    EXPECT_STREQ(problem, c.accepted ? "" : "too many ranges");
  }
}

}  // namespace
}  // namespace gaspall_test
