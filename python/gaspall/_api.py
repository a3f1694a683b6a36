"""rewrite, check and add_gasp over the library's two entry points."""
from __future__ import annotations

import ctypes
import enum
import os
from dataclasses import dataclass
from typing import NamedTuple, Optional, Sequence, Tuple, Union

from . import _library as native

PathType = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
RangesType = Union[str, Sequence[Tuple[int, int]], None]


class Verdict(str, enum.Enum):
    """What became of a font; the values are the program's --json verdicts."""

    DONE = "done"                  # rewritten
    OK = "ok"                      # already right: nothing moved or written
    KEPT = "kept"                  # keep_existing, and every font had a gasp table
    WOULD_CHANGE = "would change"  # check: it would be rewritten
    FAILED = "failed"

    def __str__(self) -> str:
        return self.value


_VERDICTS = {native.DONE: Verdict.DONE, native.OK: Verdict.OK, native.KEPT: Verdict.KEPT,
             native.WOULD_CHANGE: Verdict.WOULD_CHANGE, native.FAILED: Verdict.FAILED}
_KNOWN = {-1: None, 0: False, 1: True}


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


@dataclass(frozen=True)
class Result:
    """What rewrite or check did to a font.

    gasp_before and gasp_after are a single font's first gasp table (None
    when it has none, and for a collection, whose members say it);
    checksum_before and checksum_after whether a single font's words sum as
    OpenType asks (None for a collection); backup the original's name as
    the path leads to it, or None when none was made (or it was removed)."""

    path: Union[str, bytes]
    verdict: Verdict
    backup: Union[str, bytes, None]
    gasp_before: Optional[Gasp]
    gasp_after: Optional[Gasp]
    checksum_before: Optional[bool]
    checksum_after: Optional[bool]
    only_checksums: bool    # would change, but every gasp table is right
    is_collection: bool
    members: Tuple[Member, ...]


class GaspallError(Exception):
    """A font that failed: `code` is the file operation's code (None for a
    failure that is no file operation's, such as memory), `message` what
    the program's report says, `location` where the library noticed it (an
    offset into the bundled library, for addr2line), `backup` the name the
    font is under when the failure left it only there (as the path leads to
    it, of the path's type), else None; the text of the error then says so."""

    def __init__(self, message: str, *, path: Union[str, bytes, None] = None,
                 code: Optional[int] = None, location: Optional[int] = None,
                 backup: Union[str, bytes, None] = None) -> None:
        self.message = message
        self.path = path
        self.code = code
        self.location = location
        self.backup = backup
        where = "" if path is None else "%s: " % (os.fsdecode(path),)
        text = where + message + ("" if code is None else " (code %d)" % code)
        if backup is not None:
            text = "%s. The font is under %s." % (text.rstrip("."), os.fsdecode(backup))
        super().__init__(text)


class GaspallOptionsError(GaspallError, ValueError):
    """Options the library refused (symmetric with ranges, a ranges text it
    cannot take, more than the 65,535 ranges a gasp table holds, ...):
    nothing was read or changed. Its code, location and backup are None."""

    def __init__(self, message: str) -> None:
        super().__init__(message)


def _path_argument(path: PathType) -> Tuple[Union[str, bytes], bytes]:
    given = os.fspath(path)
    encoded = os.fsencode(given)
    if b"\0" in encoded:
        raise ValueError("embedded null byte in path")
    return given, encoded


def _ranges_text(ranges: RangesType) -> Optional[bytes]:
    """PPEM:FLAGS,... as bytes, from a text or from (ppem, flags) pairs; the
    library judges it."""
    if ranges is None:
        return None
    if isinstance(ranges, str):
        text = ranges
    elif isinstance(ranges, (bytes, bytearray)):
        raise TypeError("ranges is a str such as '8:0x2,65535:0xF' or (ppem, flags) pairs")
    else:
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
             no_backup: bool) -> native.Options:
    options = native.Options()
    native.library().gaspall_options_init(ctypes.byref(options))
    options.symmetric = 1 if symmetric else 0
    options.ranges = ranges
    options.keep_existing = 1 if keep_existing else 0
    options.check = 1 if check else 0
    options.no_backup = 1 if no_backup else 0
    return options


def _gasp(gasp: native.Gasp) -> Optional[Gasp]:
    if not gasp.present:
        return None
    if gasp.damaged:
        return Gasp(version=None, ranges=(), length=gasp.length, damaged=True)
    ranges = tuple(GaspRange(gasp.ranges[i].ppem, gasp.ranges[i].flags)
                   for i in range(gasp.range_count))
    return Gasp(version=gasp.version, ranges=ranges, length=gasp.length)


def _backup(result: native.Result, path: Union[str, bytes, None]) -> Union[str, bytes, None]:
    """The result's backup name, of the path's type, or None."""
    if result.backup is None:
        return None
    return result.backup if isinstance(path, bytes) else os.fsdecode(result.backup)


def _raise_failure(status: int, result: native.Result, path: Union[str, bytes, None]) -> None:
    message = result.failure_message.decode("utf-8", "replace")
    if status == native.OPTIONS_WRONG:
        raise GaspallOptionsError(message)
    if status != native.HANDLED or result.verdict == native.FAILED:
        # A failure that left the font under its backup name says where it is.
        raise GaspallError(message, path=path, code=result.failure_code or None,
                           location=result.failure_location, backup=_backup(result, path))
    if result.out_of_memory:
        raise MemoryError("the font was handled (%s), but its result could not be copied"
                          % _VERDICTS[result.verdict])


def _result(result: native.Result, path: Union[str, bytes]) -> Result:
    backup = _backup(result, path)
    members = []
    for i in range(result.member_count):
        member = result.members[i]
        members.append(Member(index=i, verdict=_VERDICTS[member.verdict],
                              gasp_before=_gasp(member.gasp_before),
                              gasp_after=_gasp(member.gasp_after),
                              head_checksum_before=_KNOWN[member.head_checksum_before],
                              head_checksum_after=_KNOWN[member.head_checksum_after]))
    return Result(path=path, verdict=_VERDICTS[result.verdict], backup=backup,
                  gasp_before=_gasp(result.gasp_before), gasp_after=_gasp(result.gasp_after),
                  checksum_before=_KNOWN[result.checksum_before],
                  checksum_after=_KNOWN[result.checksum_after],
                  only_checksums=bool(result.only_checksums),
                  is_collection=bool(result.is_collection), members=tuple(members))


def _run_file(path: PathType, options: native.Options) -> Result:
    given, encoded = _path_argument(path)
    lib = native.library()
    result = native.Result()
    status = lib.gaspall_rewrite_file(encoded, ctypes.byref(options), ctypes.byref(result))
    try:
        _raise_failure(status, result, given)
        return _result(result, given)
    finally:
        lib.gaspall_result_free(ctypes.byref(result))


def rewrite(path: PathType, *, symmetric: bool = False, ranges: RangesType = None,
            keep_existing: bool = False, backup: bool = True) -> Result:
    """Gives the font file at `path` (or every font of the collection) a gasp
    table and rewrites it in place, as the program's option runs do.

    The default table is version 0, one range up to 65535 ppem, flags 0x0003;
    `symmetric` writes version 1 with flags 0x000F; `ranges` exactly these
    ranges ("PPEM:FLAGS,..." or (ppem, flags) pairs); `keep_existing` leaves
    a font that has a gasp table as it is. The original is kept beside the
    font (FONT.$00, ...) unless `backup` is False. A font that is already
    right is left alone (Verdict.OK). Raises GaspallError when the font
    fails, GaspallOptionsError when the options are wrong."""
    return _run_file(path, _options(symmetric, _ranges_text(ranges), keep_existing,
                                    check=False, no_backup=not backup))


def check(path: PathType, *, symmetric: bool = False, ranges: RangesType = None,
          keep_existing: bool = False) -> Result:
    """Says whether rewrite with the same options would change the font at
    `path` (Verdict.WOULD_CHANGE, with the gasp table before and after) or
    not (Verdict.OK); changes nothing."""
    return _run_file(path, _options(symmetric, _ranges_text(ranges), keep_existing,
                                    check=True, no_backup=False))


def add_gasp(data: Union[bytes, bytearray, memoryview], *, symmetric: bool = False,
             ranges: RangesType = None, keep_existing: bool = False) -> bytes:
    """The font (or collection) `data` with the gasp table that rewrite would
    give it, in memory, with no file; a font that is already right comes back
    unchanged. Raises GaspallError when the font fails, GaspallOptionsError
    when the options are wrong."""
    font = data if isinstance(data, bytes) else memoryview(data).tobytes()
    options = _options(symmetric, _ranges_text(ranges), keep_existing, check=False,
                       no_backup=False)
    lib = native.library()
    result = native.Result()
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
