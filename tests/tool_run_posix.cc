// RunTool on Linux: fork, exec and wait4, whose usage gives the peak memory.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "test_support.h"

namespace gaspall_test {

// Runs the tool on one font with its two output streams sent to files, then returns their contents
// with the exit status; a status of 126 can mean the redirection failed, 127 that the exec did.
ToolRun RunTool(const std::string& font, const std::string& out_path) {
  ToolRun run;
  const std::string err_path = out_path + ".err";
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    execl(GASPALL_BINARY, GASPALL_BINARY, font.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // If the fork fails or a signal ends the child, status and max_rss_kib keep ToolRun's initial
  // values.
  int status = 0;
  struct rusage usage {};
  if (pid > 0 && wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status)) {
    run.status = WEXITSTATUS(status);
    run.max_rss_kib = usage.ru_maxrss;
  }
  // Read only after wait4, so a child that was waited for has finished writing.
  const Bytes out = ReadWholeFile(out_path);
  run.out.assign(out.begin(), out.end());
  const Bytes err = ReadWholeFile(err_path);
  run.err.assign(err.begin(), err.end());
  return run;
}

}  // namespace gaspall_test
