// The run: one straight sequence from the command line to the new font.
#ifndef GASPALL_DRIVER_RUN_H_
#define GASPALL_DRIVER_RUN_H_

#include "io/platform.h"

namespace gaspall {

// The font path: the first non-empty argument, or "" when there is none.
// Later arguments are never looked at.
const char* FontPathArgument(const Arguments& arguments);

// Moves the font at `font_path` to its backup name, reads it,
// installs the gasp table, sorts the directory, recomputes the checksums and
// writes the font anew under the name given. Raises on the first failure;
// nothing is caught or undone, so the backup always holds the original.
void Run(const char* font_path);

}  // namespace gaspall

#endif  // GASPALL_DRIVER_RUN_H_
