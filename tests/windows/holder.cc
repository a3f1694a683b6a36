// Holds a file open, the way an editor or a font tool that has the file open
// does:
//   holder.exe FILE [ACCESS SHARE]
// ACCESS is what the holder opens the file for and SHARE what it lets
// others do meanwhile, each as letters: r (read), w (write), d (delete,
// which covers renaming), or - for nothing. Without them the file is open
// for writing, shared with no one. Prints "held" once the file is open,
// then keeps it open until its standard input ends.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>

namespace {

// The rights or sharing that `letters` name, or false for a letter that
// names none.
bool ParseLetters(const char* letters, DWORD read, DWORD write, DWORD erase, DWORD& out) {
  out = 0;
  for (const char* at = letters; *at != '\0'; ++at) {
    switch (*at) {
      case 'r': out |= read; break;
      case 'w': out |= write; break;
      case 'd': out |= erase; break;
      case '-': break;
      default: return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  DWORD access = GENERIC_WRITE;
  DWORD share = 0;
  const bool parsed =
      argc == 2 ||
      (argc == 4 && ParseLetters(argv[2], GENERIC_READ, GENERIC_WRITE, DELETE, access) &&
       ParseLetters(argv[3], FILE_SHARE_READ, FILE_SHARE_WRITE, FILE_SHARE_DELETE, share));
  if (!parsed) {
    std::fprintf(stderr, "usage: holder FILE [ACCESS SHARE] (letters r, w, d, or -)\n");
    return 2;
  }
  const HANDLE file = CreateFileA(argv[1], access, share, nullptr, OPEN_EXISTING,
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
