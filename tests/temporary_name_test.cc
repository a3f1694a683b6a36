// The run's temporary names on Linux: a process that makes many takes their
// random bytes from one draw it keeps, and a child it forks must never make
// the names its parent makes next.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

#include "io/platform.h"
#include "test_support.h"

namespace gaspall {
namespace {

constexpr int kNames = 4;

// Draws `count` temporary names in `folder`, each for a new file made under
// it (the look cannot be opened again, so no file is unnamed), and
// removed again as the file goes.
std::set<std::string> DrawNames(const FontFolder& folder, int count) {
  LookedFont look;  // Reopenable false: the new file has its name from the start
  std::set<std::string> names;
  for (int i = 0; i < count; ++i) {
    NewFile file(folder);
    if (CreateNewFile(look, file).Failed()) break;
    names.insert(file.TemporaryName);
  }
  return names;
}

TEST(TemporaryName, AForkedChildDrawsNamesOfItsOwn) {
  // Each process makes its names in a folder of its own, so that a name
  // both drew would be made twice, not refused as taken and drawn again.
  gaspall_test::ScratchDir scratch;
  const std::string parent_path = scratch.path() + "/parent/";
  const std::string child_path = scratch.path() + "/child/";
  ASSERT_EQ(mkdir(parent_path.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(child_path.c_str(), 0700), 0);
  FontFolder parent_folder;
  ASSERT_FALSE(OpenFontFolder(parent_path.c_str(), parent_folder).Failed());
  // The first name is drawn by itself; the ones after it come from the
  // bytes the process keeps, which must hold more when it forks.
  const std::set<std::string> before = DrawNames(parent_folder, 2);
  ASSERT_EQ(before.size(), 2u);

  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_ends[0]);
    FontFolder child_folder;
    std::string text;
    if (!OpenFontFolder(child_path.c_str(), child_folder).Failed()) {
      for (const std::string& name : DrawNames(child_folder, kNames)) text += name + "\n";
    }
    const bool sent = write(pipe_ends[1], text.data(), text.size()) ==
                      static_cast<ssize_t>(text.size());
    _exit(sent ? 0 : 1);
  }
  close(pipe_ends[1]);
  const std::set<std::string> parent_names = DrawNames(parent_folder, kNames);
  std::string text;
  char buffer[256];
  for (ssize_t got; (got = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::set<std::string> child_names;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    child_names.insert(text.substr(at, end - at));
  }
  ASSERT_EQ(parent_names.size(), static_cast<size_t>(kNames));
  ASSERT_EQ(child_names.size(), static_cast<size_t>(kNames));
  for (const std::string& name : child_names) {
    EXPECT_EQ(parent_names.count(name), 0u) << name << " drawn by the parent and its child";
    EXPECT_EQ(before.count(name), 0u) << name << " drawn again by the child";
  }
}

}  // namespace
}  // namespace gaspall
