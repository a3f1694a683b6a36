"""gaspall: give TrueType and OpenType fonts a gasp table.

    rewrite(path, ...)   the font file rewritten in place, its original kept
                         beside it (FONT.$00) unless backup=False
    check(path, ...)     whether rewrite would change it; changes nothing
    add_gasp(data, ...)  the same in memory: bytes in, bytes out

Each goes through the bundled library (libgaspall). Failures raise
GaspallError: a file operation's failure is also the matching OSError
(FileNotFoundError, PermissionError, ...), memory also a MemoryError;
options the library refuses raise GaspallOptionsError, also a ValueError.
`python -m gaspall` and the `gaspall` command run the bundled program. See
docs/python.md.
"""
from ._api import (Gasp, GaspallError, GaspallMemoryError, GaspallOptionsError, GaspallOSError,
                   GaspRange, Hinting, Member, Result, Verdict, add_gasp, check, library_version,
                   rewrite)

from importlib.metadata import PackageNotFoundError as _NotInstalled, version as _version

try:
    __version__ = _version("gaspall")
except _NotInstalled:   # imported from the source tree
    __version__ = "unknown"

__all__ = ["rewrite", "check", "add_gasp", "library_version", "GaspallError",
           "GaspallOptionsError", "GaspallOSError", "GaspallMemoryError", "Result", "Member",
           "Gasp", "GaspRange", "Verdict", "Hinting", "__version__"]
