// What the program needs of its process, which the library never touches:
// its standard streams and signals, its arguments, its name. Each side
// implements it (process_linux.cc, process_windows.cc), built into the
// program only.
#ifndef GASPALL_IO_PROCESS_H_
#define GASPALL_IO_PROCESS_H_

#include <cstddef>
#include <cstdint>

#include "base/failure.h"

namespace gaspall {

// Room for the module name in the report, its NUL included: 63 characters.
constexpr size_t kModuleNameCapacity = 64;

// Makes sure that no file of the run can become standard output and receive
// the report, and that no failure shows as a signal or a dialog: closed
// standard streams opened on the null device, SIGPIPE and SIGXFSZ ignored
// (Linux), no error boxes (Windows). False when that is not possible.
bool PrepareProcess();

// The arguments after the program's own name, in order, as UTF-8 text.
struct Arguments {
  int Count = 0;
  const char* const* Values = nullptr;  // live until the process ends
};

// The command line's arguments: on Linux `argv` itself; on Windows the line
// from GetCommandLineW, split by SplitCommandLine's rules (command_line.h)
// and converted to UTF-8 in storage of the process's own (argc and argv are
// not used). No heap is used.
Arguments CommandLineArguments(int argc, char** argv);

// The file name of the running executable, cut to 63 characters.
void ExecutableName(char (&out)[kModuleNameCapacity]);

// Writes all of `text` to standard output, unbuffered: byte for byte to a
// file or a pipe; to a Windows console as the characters its UTF-8 stands for.
Failure WriteStandardOutput(const char* text, size_t length);

// The same, to standard error: for the one summary line of a run of
// several fonts.
Failure WriteStandardError(const char* text, size_t length);

// What a file failure's code means, in the plain words of someone who meets
// it on a font's line ("the folder does not exist").
struct CodeHint {
  int32_t Code;
  const char* Text;  // no full stop: the line puts it in parentheses
};

// The codes of this platform that have plain words, and the words, in code
// order: the one table the lines, JSON and the help read. On Windows they
// are Windows' own error numbers that a user meets (a missing folder, a
// read-only font, a font held open, a name or a path Windows refuses). On
// Linux `count` is 0: a code there stands for several errors (3 is also
// ENOTDIR, 5 also EROFS and EPERM), which these words would misname.
const CodeHint* CodeHints(size_t& count);

}  // namespace gaspall

#endif  // GASPALL_IO_PROCESS_H_
