// Running the font code on bytes in memory, one step at a time, for the
// tests of the font code.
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
#include "io/platform.h"
#include "test_support.h"

namespace gaspall_test {

// A file of a scratch folder opened through the run's own steps: its folder,
// then the file for reading as the look opens a font, or a new file that
// takes its name once written. `path` must outlive it.
struct TestFile {
  gaspall::FontFolder folder;
  gaspall::LookedFont look;
  gaspall::NewFile made;
  ~TestFile() {
    using namespace gaspall;
    for (ByteFile* file : {&look.Entry, &look.Content, &made.File}) {
      if (file->IsOpen() && CloseFile(*file).Failed()) PendingIoCode = 0;
    }
    DiscardTemporaryName();
    CloseFontFolder(folder);
  }
  // Opens `path` for reading: `look.Content`.
  void OpenForReading(const std::string& path) {
    gaspall::CheckIo(gaspall::OpenFontFolder(path.c_str(), folder));
    gaspall::CheckIo(gaspall::LookAtFont(folder, look));
  }
  // Makes the file that will take the name `path`: `made.File`.
  void Create(const std::string& path) {
    gaspall::CheckIo(gaspall::OpenFontFolder(path.c_str(), folder));
    gaspall::CheckIo(gaspall::CreateNewFile(folder, made, false));
  }
  // Gives the made file its name.
  void Publish() {
    gaspall::CheckIo(gaspall::PublishNewFile(made));
    gaspall::CheckIo(gaspall::CloseFile(made.File));
  }
};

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
  TestFile source, target;
  const char* step = "";
  try {
    step = "OpenForReading";
    source.OpenForReading(source_name);
    step = "LoadSource";
    LoadSource(source_bytes, source.look.Content, input.size());
    edit(source_bytes, step);
    step = "Create";
    target.Create(target_name);
    write(target.made.File, step);
    step = "Publish";
    target.Publish();
  } catch (const Raised& raised) {
    outcome.failed_step = step;
    if (raised.Error == &OutOfMemory()) {
      outcome.out_of_memory = true;
    } else {
      outcome.failure = static_cast<const EInOutError*>(raised.Error)->ErrorCode;
    }
    ReleaseRaised(raised);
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

}  // namespace gaspall_test

#endif  // GASPALL_TESTS_FONT_TEST_SUPPORT_H_
