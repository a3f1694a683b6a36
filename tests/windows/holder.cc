// Holds a file open for writing, shared with no one, the way an editor or a
// font tool that has the file open does:
//   holder.exe FILE
// Prints "held" once the file is open, then keeps it open until its standard
// input ends.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: holder FILE\n");
    return 2;
  }
  const HANDLE file = CreateFileA(argv[1], GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "holder: cannot open %s: %lu\n", argv[1], GetLastError());
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  char buffer[64];
  DWORD got = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) &&
         got > 0) {
  }
  CloseHandle(file);
  return 0;
}
