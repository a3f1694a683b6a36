/* Runs one command and reports what that child alone cost, from wait4:
 *   cputime OUT COMMAND [ARG...]
 * The command's standard output goes to the file OUT (created or emptied).
 * Prints one line:
 *   "<user+system microseconds> <peak RSS KiB> <status> <wall microseconds>
 *    <minor page faults>",
 * status being the exit status, or minus the signal that ended the child.
 * The CPU time, peak RSS and minor faults (ru_minflt: faults served without
 * reading from disk, first touches of fresh pages among them) are those
 * wait4 gives for the child, which take
 * in every descendant that it waited for (a shell running find | xargs, say);
 * the wall time runs from just before the fork to the end of wait4.
 *
 * Written in C and kept small on purpose: Linux carries the RSS that the
 * forked copy of this process had over into the child's ru_maxrss at exec,
 * so the measuring process must be tiny (a Python parent would add its own
 * megabytes to every figure). */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    fputs("usage: cputime OUT COMMAND [ARG...]\n", stderr);
    return 2;
  }
  const int out = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    perror(argv[1]);
    return 2;
  }
  fflush(NULL);
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const pid_t child = fork();
  if (child < 0) {
    perror("fork");
    return 2;
  }
  if (child == 0) {
    if (dup2(out, STDOUT_FILENO) < 0) _exit(126);
    execv(argv[2], argv + 2);
    perror(argv[2]);
    _exit(127);
  }
  close(out);
  int status = 0;
  struct rusage usage;
  if (wait4(child, &status, 0, &usage) != child) {
    perror("wait4");
    return 2;
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  const long long wall = (long long)(end.tv_sec - start.tv_sec) * 1000000 +
                         (end.tv_nsec - start.tv_nsec) / 1000;
  const long long micros =
      (long long)usage.ru_utime.tv_sec * 1000000 + usage.ru_utime.tv_usec +
      (long long)usage.ru_stime.tv_sec * 1000000 + usage.ru_stime.tv_usec;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  printf("%lld %ld %d %lld %ld\n", micros, usage.ru_maxrss, code, wall, usage.ru_minflt);
  return 0;
}
