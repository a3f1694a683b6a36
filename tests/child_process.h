// Running a program, the built gaspall above all, as a child process: the
// one way the tests start the tool (and the programs that check its work).
// Standard output and standard error are captured in anonymous in-memory
// files, so nothing lands in a scratch folder and a long output cannot block
// the child; standard input is /dev/null.
#ifndef GASPALL_TESTS_CHILD_PROCESS_H_
#define GASPALL_TESTS_CHILD_PROCESS_H_

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// AddressSanitizer cannot run under an address-space limit.
#if defined(__SANITIZE_ADDRESS__)
#define GASPALL_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GASPALL_TEST_ADDRESS_SANITIZER 1
#endif
#endif

namespace gaspall_test {

// How to start the child. The arguments are handed over as they are, without
// a shell, so empty and odd ones arrive unchanged.
struct Invocation {
  std::vector<std::string> args;  // after argv[0]
  std::string cwd;                // the working directory; required
#ifdef GASPALL_BINARY
  std::string program = GASPALL_BINARY;
#else
  std::string program;
#endif
  rlim_t address_space_limit = 0;  // RLIMIT_AS in bytes; 0 leaves it alone
  rlim_t data_limit = 0;           // RLIMIT_DATA in bytes; 0 leaves it alone
  rlim_t file_size_limit = 0;      // RLIMIT_FSIZE in bytes; 0 leaves it alone
  bool unprivileged = false;       // as uid/gid 65534 when we are root
  // Standard streams the child starts without (0, 1, 2), and a descriptor to
  // use as its standard output instead of the capture.
  std::vector<int> closed_streams;
  int stdout_descriptor = -1;
};

// How the child ended and what it wrote.
struct ProcessResult {
  bool exited = false;  // ended through exit rather than a signal
  int status = -1;      // the exit status when it exited
  int signal = 0;       // the signal that ended it otherwise
  std::string out;
  std::string err;
  long max_rss_kib = 0;  // its peak resident memory
};

// Text with line breaks and bytes outside printable ASCII spelled out, for
// a message.
inline std::string Escape(const std::string& text) {
  std::string shown;
  for (unsigned char c : text) {
    if (c == '\n') {
      shown += "\\n";
    } else if (c == '\r') {
      shown += "\\r";
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      shown += hex;
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

// The program `name` in the usual folders, or "".
inline std::string FindOnPath(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin", "/usr/local/bin"}) {
    const std::string candidate = std::string(dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

namespace child_process {

inline std::string ReadDescriptor(int fd) {
  std::string text;
  if (lseek(fd, 0, SEEK_SET) != 0) throw std::runtime_error("lseek on a capture failed");
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::runtime_error("read of a capture failed");
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  return text;
}

inline void ChildSays(const char* text) {
  const ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

inline bool Limit(int resource, rlim_t value) {
  if (value == 0) return true;
  const struct rlimit limit = {value, value};
  return setrlimit(resource, &limit) == 0;
}

}  // namespace child_process

// A child that has been started and not yet waited for.
struct Started {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

// Starts the program.
inline Started Start(const Invocation& how) {
  using namespace child_process;
  std::vector<std::string> words;
  if (how.unprivileged && geteuid() == 0) {
    const std::string setpriv = FindOnPath("setpriv");
    if (setpriv.empty()) throw std::runtime_error("setpriv (util-linux) is missing");
    words = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  words.push_back(how.program);
  words.insert(words.end(), how.args.begin(), how.args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  if (how.cwd.empty()) throw std::logic_error("an invocation needs a working directory");

  const int out = memfd_create("gaspall-stdout", MFD_CLOEXEC);
  const int err = memfd_create("gaspall-stderr", MFD_CLOEXEC);
  if (out < 0 || err < 0) throw std::runtime_error("memfd_create failed");

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    const int in = open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, STDIN_FILENO) < 0) _exit(126);
    if (dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) _exit(126);
    if (how.stdout_descriptor >= 0 && dup2(how.stdout_descriptor, STDOUT_FILENO) < 0) _exit(126);
    if (in > STDERR_FILENO) close(in);
    for (int fd : how.closed_streams) close(fd);
    if (chdir(how.cwd.c_str()) != 0) {
      ChildSays("test harness: chdir failed\n");
      _exit(126);
    }
    if (!Limit(RLIMIT_AS, how.address_space_limit) || !Limit(RLIMIT_DATA, how.data_limit) ||
        !Limit(RLIMIT_FSIZE, how.file_size_limit)) {
      _exit(126);
    }
    execv(argv[0], argv.data());
    // Not on standard error, which may be closed: the status tells.
    _exit(127);
  }
  return Started{pid, out, err};
}

// Waits for a started child and collects what it wrote.
inline ProcessResult Finish(const Started& child) {
  int wait_status = 0;
  struct rusage usage {};
  while (wait4(child.pid, &wait_status, 0, &usage) < 0) {
    if (errno != EINTR) throw std::runtime_error("wait4 failed");
  }
  ProcessResult result;
  result.exited = WIFEXITED(wait_status);
  if (result.exited) result.status = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) result.signal = WTERMSIG(wait_status);
  result.max_rss_kib = usage.ru_maxrss;
  result.out = child_process::ReadDescriptor(child.out);
  result.err = child_process::ReadDescriptor(child.err);
  close(child.out);
  close(child.err);
  return result;
}

// Runs the program to its end.
inline ProcessResult Execute(const Invocation& how) { return Finish(Start(how)); }

// Runs every invocation, `parallel` at a time, and returns what each did, in
// the order given.
inline std::vector<ProcessResult> ExecuteAll(const std::vector<Invocation>& all, size_t parallel) {
  std::vector<ProcessResult> results(all.size());
  std::deque<std::pair<size_t, Started>> running;
  for (size_t i = 0; i < all.size(); ++i) {
    if (running.size() >= std::max<size_t>(1, parallel)) {
      results[running.front().first] = Finish(running.front().second);
      running.pop_front();
    }
    running.emplace_back(i, Start(all[i]));
  }
  for (const auto& child : running) results[child.first] = Finish(child.second);
  return results;
}

}  // namespace gaspall_test

#endif  // GASPALL_TESTS_CHILD_PROCESS_H_
