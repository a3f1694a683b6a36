"""The bundled shared library (libgaspall.so.2, gaspall.dll) through ctypes:
the structures of gaspall.h and the entry points' prototypes."""
import ctypes
import os
import sys
import threading
from ctypes import (POINTER, Structure, c_char, c_char_p, c_int, c_size_t, c_ubyte, c_uint16,
                    c_uint32, c_void_p)

NATIVE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_native")
LIBRARY_NAME = "gaspall.dll" if sys.platform == "win32" else "libgaspall.so.2"

# Verdicts (GASPALL_DONE ...; SKIPPED is the program's lines' only), a
# font's hinting (GASPALL_HINTING_...) and whether something holds
# (GASPALL_UNKNOWN ...): each name is gaspall.h's without its GASPALL_.
DONE, OK, KEPT, WOULD_CHANGE, FAILED, SKIPPED = range(6)
HINTING_UNKNOWN, HINTING_INSTRUCTED, HINTING_UNINSTRUCTED, HINTING_CFF = -1, 0, 1, 2
UNKNOWN, NO, YES = -1, 0, 1
# What the entry points return: the font handled, the font failed, wrong
# options or a wrong call.
HANDLED, FONT_FAILED, WRONG_CALL = 0, 1, 2


class Options(Structure):
    _fields_ = [
        ("size", c_size_t),
        ("symmetric", c_int),
        ("ranges", c_char_p),
        ("keep_existing", c_int),
        ("check", c_int),
        ("no_backup", c_int),
        ("auto_table", c_int),
        ("unhinted_flags", c_int),
        ("drop_dsig", c_int),
        ("output", c_char_p),
    ]


class Range(Structure):
    _fields_ = [("ppem", c_uint16), ("flags", c_uint16)]


class Gasp(Structure):
    _fields_ = [
        ("present", c_int),
        ("damaged", c_int),
        ("length", c_uint32),
        ("version", c_uint16),
        ("range_count", c_size_t),
        ("ranges", POINTER(Range)),
    ]


class Member(Structure):
    _fields_ = [
        ("verdict", c_int),
        ("gasp_before", Gasp),
        ("gasp_after", Gasp),
        ("head_checksum_before", c_int),
        ("head_checksum_after", c_int),
        ("hinting", c_int),
    ]


class Result(Structure):
    """gaspall_result; made for a call with new_result()."""
    _fields_ = [
        ("size", c_size_t),
        ("verdict", c_int),
        ("failure_code", c_int),
        ("out_of_memory", c_int),
        ("failure_message", c_char * 128),
        ("failure_reason", c_char * 128),
        ("failure_location", c_uint32),
        ("backup", c_char_p),
        ("only_checksums", c_int),
        ("checksum_before", c_int),
        ("checksum_after", c_int),
        ("gasp_before", Gasp),
        ("gasp_after", Gasp),
        ("is_collection", c_int),
        ("member_count", c_size_t),
        ("members", POINTER(Member)),
        ("hinting", c_int),
        ("drops_dsig", c_int),
    ]


_lock = threading.Lock()
_library = None


def library():
    """The bundled library, loaded on first use, its prototypes declared."""
    global _library
    with _lock:
        if _library is not None:
            return _library
        path = os.path.join(NATIVE_DIR, LIBRARY_NAME)
        if not os.path.isfile(path):
            raise OSError("gaspall's library is not in this package (%s): install gaspall "
                          "from a wheel built for this platform" % path)
        lib = ctypes.CDLL(path)
        lib.gaspall_options_init.argtypes = [POINTER(Options)]
        lib.gaspall_options_init.restype = None
        lib.gaspall_result_init_sized.argtypes = [POINTER(Result), c_size_t]
        lib.gaspall_result_init_sized.restype = None
        lib.gaspall_rewrite_file.argtypes = [c_char_p, POINTER(Options), POINTER(Result)]
        lib.gaspall_rewrite_file.restype = c_int
        lib.gaspall_transform.argtypes = [c_char_p, c_size_t, POINTER(Options),
                                          POINTER(POINTER(c_ubyte)), POINTER(c_size_t),
                                          POINTER(Result)]
        lib.gaspall_transform.restype = c_int
        lib.gaspall_result_free.argtypes = [POINTER(Result)]
        lib.gaspall_result_free.restype = None
        lib.gaspall_free.argtypes = [c_void_p]
        lib.gaspall_free.restype = None
        lib.gaspall_version.argtypes = []
        lib.gaspall_version.restype = c_char_p
        _library = lib
        return lib


def new_result():
    """A Result filled by gaspall_result_init for a call: all 0 and its size
    (the size of this mirror, which the library fills no further)."""
    result = Result()
    library().gaspall_result_init_sized(ctypes.byref(result), ctypes.sizeof(Result))
    return result
