"""rewrite, check and add_gasp over the library's two entry points."""
from __future__ import annotations

import builtins
import ctypes
import enum
import errno
import os
import pathlib
import sys
from dataclasses import dataclass
from typing import Any, Dict, Mapping, NamedTuple, Optional, Sequence, Tuple, Type, Union

from . import _library as native

PathType = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
# A path as results and errors give it back: a pathlib path for one given,
# else str or bytes as os.fspath gives it.
PathResult = Union[str, bytes, pathlib.PurePath]
RangesType = Union[str, Sequence[Tuple[int, int]], Mapping[int, int], None]

_WINDOWS = sys.platform == "win32"


class Verdict(str, enum.Enum):
    """What became of a font; the values are the program's --json verdicts."""

    DONE = "done"                  # rewritten
    OK = "ok"                      # already right: nothing moved or written
    KEPT = "kept"                  # keep_existing, and every font had a gasp table
    WOULD_CHANGE = "would change"  # check: it would be rewritten
    FAILED = "failed"
    SKIPPED = "skipped"            # the program's lines only: a backup beside its font

    def __str__(self) -> str:
        return self.value


class Hinting(str, enum.Enum):
    """A font's hinting as auto classifies it; the values are the program's
    --json "hinting"."""

    INSTRUCTED = "instructed"      # TrueType outlines, a glyph with instructions
    UNINSTRUCTED = "uninstructed"  # TrueType outlines (or none), no glyph with instructions
    CFF = "cff"                    # CFF or CFF2 outlines: left alone

    def __str__(self) -> str:
        return self.value


_VERDICTS = {native.DONE: Verdict.DONE, native.OK: Verdict.OK, native.KEPT: Verdict.KEPT,
             native.WOULD_CHANGE: Verdict.WOULD_CHANGE, native.FAILED: Verdict.FAILED,
             native.SKIPPED: Verdict.SKIPPED}
_HINTINGS = {native.HINTING_UNKNOWN: None, native.HINTING_INSTRUCTED: Hinting.INSTRUCTED,
             native.HINTING_UNINSTRUCTED: Hinting.UNINSTRUCTED, native.HINTING_CFF: Hinting.CFF}
_KNOWN = {native.UNKNOWN: None, native.NO: False, native.YES: True}


class GaspRange(NamedTuple):
    """One range of a gasp table: rangeMaxPPEM and rangeGaspBehavior."""

    ppem: int
    flags: int


@dataclass(frozen=True)
class Gasp:
    """A gasp table: its version and ranges, or damaged (its ranges do not fit
    its length; then version is None and ranges empty)."""

    version: Optional[int]
    ranges: Tuple[GaspRange, ...]
    length: int
    damaged: bool = False


@dataclass(frozen=True)
class Member:
    """One font of a collection."""

    index: int
    verdict: Verdict
    gasp_before: Optional[Gasp]
    gasp_after: Optional[Gasp]
    head_checksum_before: Optional[bool]   # its head checksum as OpenType defines it
    head_checksum_after: Optional[bool]
    hinting: Optional[Hinting] = None      # with auto, its class; else None


@dataclass(frozen=True)
class Result:
    """What rewrite or check did to a font.

    gasp_before and gasp_after are a single font's first gasp table (None
    when it has none, and for a collection, whose members say it);
    checksum_before and checksum_after whether a single font's words sum as
    OpenType asks (None for a collection); backup the original's name as
    the path leads to it, or None when none was made (or it was removed);
    output the output given, or None. Paths come back of the type given:
    a pathlib path for a pathlib path, else str or bytes.

    hinting is, with auto, a single font's class, or the class that all of
    a collection's members share (None when they differ, and without
    auto); drops_dsig whether drop_dsig found a DSIG table (or a
    collection's signature) to remove."""

    path: PathResult
    verdict: Verdict
    backup: Optional[PathResult]
    gasp_before: Optional[Gasp]
    gasp_after: Optional[Gasp]
    checksum_before: Optional[bool]
    checksum_after: Optional[bool]
    only_checksums: bool    # would change, but every gasp table is right
    is_collection: bool
    members: Tuple[Member, ...]
    hinting: Optional[Hinting] = None
    drops_dsig: bool = False
    output: Optional[PathResult] = None


class GaspallError(Exception):
    """A font that failed: `code` is the file operation's code (None for a
    failure that is no file operation's, such as memory), `message` what
    the program's report says, `reason` which check of the font's structure
    failed, a sentence with its full stop ("The table directory runs past
    the end."), or None, `location` where the library noticed it (an
    offset into the bundled library, for addr2line), `path` the path given,
    `backup` the name the font is under when the failure left it only there
    (as the path leads to it, of the path's type), else None. The text of
    the error says the reason and the backup after the message.

    A failure of a file operation is also the OSError that Python raises for
    it (GaspallOSError); memory that the library could not have is also a
    MemoryError (GaspallMemoryError)."""

    def __init__(self, message: str, *, path: Optional[PathResult] = None,
                 code: Optional[int] = None, location: Optional[int] = None,
                 backup: Optional[PathResult] = None, reason: Optional[str] = None) -> None:
        self.message = message
        self.path = path
        self.code = code
        self.location = location
        self.backup = backup
        self.reason = reason
        where = "" if path is None else "%s: " % (os.fsdecode(path),)
        text = where + message + ("" if code is None else " (code %d)" % code)
        if reason is not None:
            text = "%s. %s" % (text.rstrip("."), reason)
        if backup is not None:
            text = "%s. The font is under %s." % (text.rstrip("."), os.fsdecode(backup))
        self._text = text
        super().__init__(text)

    def __str__(self) -> str:
        return self._text

    def _fields(self) -> Dict[str, Any]:
        return {"path": self.path, "code": self.code, "location": self.location,
                "backup": self.backup, "reason": self.reason}

    def __reduce__(self) -> Any:
        # Through the module's names, so that an error raised in a worker
        # process (multiprocessing, concurrent.futures) comes back whole.
        return _restore_error, (type(self), self.message, self._fields())


class GaspallOptionsError(GaspallError, ValueError):
    """Options the library refused (symmetric with ranges, a ranges text it
    cannot take, more than the 65,535 ranges a gasp table holds, ...):
    nothing was read or changed. Its code, location, backup and reason are
    None."""

    def __init__(self, message: str) -> None:
        super().__init__(message)

    def _fields(self) -> Dict[str, Any]:
        return {}


class GaspallMemoryError(GaspallError, MemoryError):
    """Memory that the library could not have: a GaspallError whose code is
    None, and a MemoryError."""


class GaspallOSError(GaspallError, OSError):
    """A file operation that failed: a GaspallError, and the OSError that
    Python raises for its errno (FileNotFoundError, PermissionError, ...,
    through a subclass made for each: GaspallFileNotFoundError, ...).
    `errno` and `strerror` (the message) are set, `filename` is the path
    given, and on Windows `winerror` where the code is a Windows error."""

    def __init__(self, message: str, *, path: Optional[PathResult] = None,
                 code: Optional[int] = None, location: Optional[int] = None,
                 backup: Optional[PathResult] = None, reason: Optional[str] = None,
                 errno: Optional[int] = None, winerror: Optional[int] = None) -> None:
        GaspallError.__init__(self, message, path=path, code=code, location=location,
                              backup=backup, reason=reason)
        # OSError's own fields; its text stays GaspallError's.
        if winerror is not None and _WINDOWS:
            OSError.__init__(self, None, message, path, winerror)
        elif path is not None:
            OSError.__init__(self, errno, message, path)
        else:
            OSError.__init__(self, errno, message)
        self._winerror = winerror

    def _fields(self) -> Dict[str, Any]:
        return dict(GaspallError._fields(self), errno=self.errno, winerror=self._winerror)


_OS_ERROR_CLASSES: Dict[type, Type[GaspallOSError]] = {}


def _os_error_class(base: type) -> Type[GaspallOSError]:
    """GaspallOSError, or for a subclass of OSError its GaspallOSError
    subclass, made once."""
    if base is OSError:
        return GaspallOSError
    made = _OS_ERROR_CLASSES.get(base)
    if made is None:
        made = type("Gaspall" + base.__name__, (GaspallOSError, base),
                    {"__module__": __name__,
                     "__doc__": "A GaspallOSError that is a %s." % base.__name__})
        made = _OS_ERROR_CLASSES.setdefault(base, made)
    return made


def __getattr__(name: str) -> Any:
    """GaspallFileNotFoundError and the like by name, for pickle."""
    base = getattr(builtins, name[len("Gaspall"):], None) if name.startswith("Gaspall") else None
    if isinstance(base, type) and issubclass(base, OSError):
        return _os_error_class(base)
    raise AttributeError("module %r has no attribute %r" % (__name__, name))


def _restore_error(cls: Type[GaspallError], message: str, fields: Dict[str, Any]) -> GaspallError:
    return cls(message, **fields)  # type: ignore[call-arg]


# The tool's own codes that are negated errnos on every platform: the name
# no longer holds the file looked at, and a value the format cannot hold.
_TOOL_ERRNOS = {-116: "ESTALE", -75: "EOVERFLOW"}


def _os_error_numbers(code: int) -> Optional[Tuple[Optional[int], Optional[int]]]:
    """The errno and the Windows error of a failure code, or None for a
    code that is about the font rather than a file operation (a short read,
    no font, too much growth, ...)."""
    if code in (2, 3):
        return errno.ENOENT, code if _WINDOWS else None
    if code == 4:
        return errno.EMFILE, code if _WINDOWS else None
    if code == 5:
        return errno.EACCES, code if _WINDOWS else None
    if code == 101:                  # a short write, or the disk or a quota full
        return errno.ENOSPC, None
    if 100 <= code <= 107:           # the tool's own: about the font, or an output
        return None                  # that is the font itself
    if code in _TOOL_ERRNOS:
        return getattr(errno, _TOOL_ERRNOS[code], -code), None
    if _WINDOWS:                     # a Windows error, negated when it is 100 to 107
        return None, abs(code)
    if code < 0:                     # a negated errno
        return -code, None
    return None


def _font_error(message: str, *, path: Optional[PathResult], code: Optional[int],
                location: Optional[int], backup: Optional[PathResult],
                reason: Optional[str], out_of_memory: bool) -> GaspallError:
    if out_of_memory:
        return GaspallMemoryError(message, path=path, code=code, location=location,
                                  backup=backup, reason=reason)
    numbers = None if code is None else _os_error_numbers(code)
    if numbers is None:
        return GaspallError(message, path=path, code=code, location=location, backup=backup,
                            reason=reason)
    number, winerror = numbers
    # The subclass that OSError(...) itself picks for the errno (or on
    # Windows for the Windows error).
    if winerror is not None and _WINDOWS:
        base = type(OSError(None, message, None, winerror))
    else:
        base = type(OSError(number, message))
    return _os_error_class(base)(message, path=path, code=code, location=location,
                                 backup=backup, reason=reason, errno=number,
                                 winerror=winerror)


def _path_argument(path: PathType) -> Tuple[Union[str, bytes], bytes]:
    given = os.fspath(path)
    encoded = os.fsencode(given)
    if b"\0" in encoded:
        raise ValueError("embedded null byte in path")
    return given, encoded


def _as_given(path: PathType) -> PathResult:
    """The path as results give it back: a pathlib path as it is, anything
    else as os.fspath gives it."""
    return path if isinstance(path, pathlib.PurePath) else os.fspath(path)


def _like(given: Optional[PathResult], name: bytes) -> PathResult:
    """`name` (bytes from the library) of the type of the path `given`."""
    if isinstance(given, bytes):
        return name
    text = os.fsdecode(name)
    if isinstance(given, pathlib.PurePath):
        return type(given)(text)
    return text


def _ranges_text(ranges: RangesType) -> Optional[bytes]:
    """PPEM:FLAGS,... as bytes, from a text, from (ppem, flags) pairs or from
    a {ppem: flags} mapping (taken in rising ppem); the library judges it."""
    if ranges is None:
        return None
    if isinstance(ranges, str):
        text = ranges
    elif isinstance(ranges, (bytes, bytearray)):
        raise TypeError("ranges is a str such as '8:0x2,65535:0xF', (ppem, flags) pairs "
                        "or a {ppem: flags} dict")
    else:
        if isinstance(ranges, Mapping):
            for number in ranges:
                if isinstance(number, bool) or not isinstance(number, int):
                    raise TypeError("a ranges dict's keys are ppem ints, not %r" % (number,))
            ranges = sorted(ranges.items())
        items = []
        for pair in ranges:
            ppem, flags = pair
            for number in (ppem, flags):
                if isinstance(number, bool) or not isinstance(number, int):
                    raise TypeError("a range is a pair of ints, not %r" % (pair,))
            items.append("%d:%d" % (ppem, flags))
        text = ",".join(items)
    encoded = text.encode("utf-8", "surrogateescape")
    if b"\0" in encoded:
        raise GaspallOptionsError("the ranges hold a NUL character")
    return encoded


def _options(symmetric: bool, ranges: Optional[bytes], keep_existing: bool, check: bool,
             no_backup: bool, auto: bool = False, unhinted_flags: Optional[int] = None,
             drop_dsig: bool = False) -> native.Options:
    if unhinted_flags is not None:
        if isinstance(unhinted_flags, bool) or not isinstance(unhinted_flags, int):
            raise TypeError("unhinted_flags is an int, not %r" % (unhinted_flags,))
        if not auto:
            raise GaspallOptionsError("unhinted_flags is only for auto")
        if not 0 <= unhinted_flags <= 0x000F:
            raise GaspallOptionsError("unhinted_flags is 0 to 0x000F, not %d" % unhinted_flags)
    options = native.Options()
    native.library().gaspall_options_init(ctypes.byref(options))
    options.symmetric = 1 if symmetric else 0
    options.ranges = ranges
    options.keep_existing = 1 if keep_existing else 0
    options.check = 1 if check else 0
    options.no_backup = 1 if no_backup else 0
    options.auto_table = 1 if auto else 0
    if unhinted_flags is not None:
        options.unhinted_flags = unhinted_flags
    options.drop_dsig = 1 if drop_dsig else 0
    return options


def _gasp(gasp: native.Gasp) -> Optional[Gasp]:
    if not gasp.present:
        return None
    if gasp.damaged:
        return Gasp(version=None, ranges=(), length=gasp.length, damaged=True)
    ranges = tuple(GaspRange(gasp.ranges[i].ppem, gasp.ranges[i].flags)
                   for i in range(gasp.range_count))
    return Gasp(version=gasp.version, ranges=ranges, length=gasp.length)


def _backup(result: native.Result, path: Optional[PathResult]) -> Optional[PathResult]:
    """The result's backup name, of the path's type, or None."""
    if result.backup is None:
        return None
    return _like(path, result.backup)


def _raise_failure(status: int, result: native.Result, path: Optional[PathResult]) -> None:
    message = result.failure_message.decode("utf-8", "replace")
    if status == native.WRONG_CALL:
        raise GaspallOptionsError(message)
    if status != native.HANDLED or result.verdict == native.FAILED:
        # A failure that left the font under its backup name says where it is.
        reason = result.failure_reason.decode("utf-8", "replace") or None
        raise _font_error(message, path=path, code=result.failure_code or None,
                          location=result.failure_location, backup=_backup(result, path),
                          reason=reason, out_of_memory=bool(result.out_of_memory))
    if result.out_of_memory:
        raise MemoryError("the font was handled (%s), but its result could not be copied"
                          % _VERDICTS[result.verdict])


def _result(result: native.Result, path: PathResult, output: Optional[PathResult]) -> Result:
    backup = _backup(result, path)
    members = []
    for i in range(result.member_count):
        member = result.members[i]
        members.append(Member(index=i, verdict=_VERDICTS[member.verdict],
                              gasp_before=_gasp(member.gasp_before),
                              gasp_after=_gasp(member.gasp_after),
                              head_checksum_before=_KNOWN[member.head_checksum_before],
                              head_checksum_after=_KNOWN[member.head_checksum_after],
                              hinting=_HINTINGS[member.hinting]))
    return Result(path=path, verdict=_VERDICTS[result.verdict], backup=backup,
                  gasp_before=_gasp(result.gasp_before), gasp_after=_gasp(result.gasp_after),
                  checksum_before=_KNOWN[result.checksum_before],
                  checksum_after=_KNOWN[result.checksum_after],
                  only_checksums=bool(result.only_checksums),
                  is_collection=bool(result.is_collection), members=tuple(members),
                  hinting=_HINTINGS[result.hinting], drops_dsig=bool(result.drops_dsig),
                  output=output)


def _run_file(path: PathType, options: native.Options,
              output: Optional[PathType] = None) -> Result:
    _, encoded = _path_argument(path)
    given = _as_given(path)
    given_output = None
    if output is not None:
        _, options.output = _path_argument(output)
        given_output = _as_given(output)
    lib = native.library()
    result = native.new_result()
    status = lib.gaspall_rewrite_file(encoded, ctypes.byref(options), ctypes.byref(result))
    try:
        _raise_failure(status, result, given)
        return _result(result, given, given_output)
    finally:
        lib.gaspall_result_free(ctypes.byref(result))


def rewrite(path: PathType, *, symmetric: bool = False, ranges: RangesType = None,
            keep_existing: bool = False, backup: bool = True, auto: bool = False,
            unhinted_flags: Optional[int] = None, drop_dsig: bool = False,
            output: Optional[PathType] = None) -> Result:
    """Gives the font file at `path` (or every font of the collection) a gasp
    table and rewrites it in place, as the program's option runs do.

    The default table is version 0, one range up to 65535 ppem, flags 0x0003;
    `symmetric` writes version 1 with flags 0x000F; `ranges` exactly these
    ranges ("PPEM:FLAGS,...", (ppem, flags) pairs or a {ppem: flags} dict);
    `keep_existing` leaves a font that has a gasp table as it is; `auto`
    chooses each font's table from its hinting (instructed: version 1,
    65535:0x000F, a tuned version 1 table kept; uninstructed: version 1,
    65535 with `unhinted_flags`, 0x000A unless given; CFF: left alone);
    `drop_dsig` removes the DSIG table. The original is kept beside the font
    (FONT.$00, ...) unless `backup` is False. With `output` the new font goes
    to that path instead (replacing what is there) and the font is not
    touched; not with backup=False. A font that is already right is left
    alone (Verdict.OK), or with `output` written there as it is. Raises
    GaspallError when the font fails (also an OSError for a file operation's
    failure), GaspallOptionsError when the options are wrong."""
    return _run_file(path, _options(symmetric, _ranges_text(ranges), keep_existing,
                                    check=False, no_backup=not backup, auto=auto,
                                    unhinted_flags=unhinted_flags, drop_dsig=drop_dsig),
                     output)


def check(path: PathType, *, symmetric: bool = False, ranges: RangesType = None,
          keep_existing: bool = False, auto: bool = False,
          unhinted_flags: Optional[int] = None, drop_dsig: bool = False) -> Result:
    """Says whether rewrite with the same options would change the font at
    `path` (Verdict.WOULD_CHANGE, with the gasp table before and after) or
    not (Verdict.OK, also for a CFF font that auto leaves alone); changes
    nothing."""
    return _run_file(path, _options(symmetric, _ranges_text(ranges), keep_existing,
                                    check=True, no_backup=False, auto=auto,
                                    unhinted_flags=unhinted_flags, drop_dsig=drop_dsig))


def add_gasp(data: Union[bytes, bytearray, memoryview], *, symmetric: bool = False,
             ranges: RangesType = None, keep_existing: bool = False, auto: bool = False,
             unhinted_flags: Optional[int] = None, drop_dsig: bool = False) -> bytes:
    """The font (or collection) `data` with the gasp table that rewrite would
    give it, in memory, with no file; a font that is already right comes back
    unchanged. Raises GaspallError when the font fails, GaspallOptionsError
    when the options are wrong."""
    font = data if isinstance(data, bytes) else memoryview(data).tobytes()
    options = _options(symmetric, _ranges_text(ranges), keep_existing, check=False,
                       no_backup=False, auto=auto, unhinted_flags=unhinted_flags,
                       drop_dsig=drop_dsig)
    lib = native.library()
    result = native.new_result()
    out = ctypes.POINTER(ctypes.c_ubyte)()
    size = ctypes.c_size_t()
    status = lib.gaspall_transform(font, len(font), ctypes.byref(options), ctypes.byref(out),
                                   ctypes.byref(size), ctypes.byref(result))
    try:
        _raise_failure(status, result, None)
        if not out:
            return font
        return ctypes.string_at(out, size.value)
    finally:
        lib.gaspall_free(out)
        lib.gaspall_result_free(ctypes.byref(result))


def library_version() -> str:
    """The bundled library's version, as gaspall_version() gives it."""
    return native.library().gaspall_version().decode("ascii")
