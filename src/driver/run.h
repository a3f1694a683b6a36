// The run: one straight sequence from the command line to the new font.
#ifndef GASPALL_DRIVER_RUN_H_
#define GASPALL_DRIVER_RUN_H_

namespace gaspall {

// The first non-empty argument after the program's own name, or "".
const char* FontPathArgument(int argc, char** argv);

// Moves the font named on the command line to its backup name, reads it,
// installs the gasp table, sorts the directory, recomputes the checksums and
// writes the font anew under the name given. Raises on the first failure;
// nothing is caught or undone, so the backup always holds the original.
void Run(int argc, char** argv);

}  // namespace gaspall

#endif  // GASPALL_DRIVER_RUN_H_
