// The least work any in-place rewrite of a font has to do, as a yardstick
// for gaspall: move the font aside, read it whole with one read, create the
// font anew and write it back with one write. Nothing is parsed or changed.
//   floor FONT
// Exit status 0 on success; 1, with a message on standard error, otherwise.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int Fail(const char* what) {
  std::perror(what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: floor FONT\n", stderr);
    return 1;
  }
  const char* font = argv[1];
  char backup[4096];
  if (std::snprintf(backup, sizeof backup, "%s.$00", font) >= static_cast<int>(sizeof backup)) {
    std::fputs("floor: name too long\n", stderr);
    return 1;
  }
  if (rename(font, backup) != 0) return Fail("rename");

  const int in = open(backup, O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail("open");
  struct stat info;
  if (fstat(in, &info) != 0) return Fail("fstat");
  const size_t size = static_cast<size_t>(info.st_size);
  void* bytes = std::malloc(size > 0 ? size : 1);
  if (bytes == nullptr) return Fail("malloc");
  if (read(in, bytes, size) != static_cast<ssize_t>(size)) return Fail("read");
  if (close(in) != 0) return Fail("close");

  const int out = open(font, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) return Fail("create");
  if (write(out, bytes, size) != static_cast<ssize_t>(size)) return Fail("write");
  if (close(out) != 0) return Fail("close");
  std::free(bytes);
  return 0;
}
