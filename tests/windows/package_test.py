#!/usr/bin/env python3
"""The Windows ZIP: cpack -G ZIP in a scratch folder, then its contents.

  package_test.py CPACK BUILD_DIR VERSION GASPALL_EXE OBJDUMP

The ZIP is gaspall-VERSION-win64.zip, with SHA256SUMS beside it (its hash,
two spaces, its name). Its folder of the same name holds exactly the files
of FILES below: the text files with Windows line ends (CR LF), each the
repository's file it is made from; gaspall.exe and gaspall.dll are the
build's programs stripped: no debug sections and no symbols, a
.gnu_debuglink naming the build's .debug file by its name and checksum, and
every loaded section the linked program's, byte for byte at the same
address, so that the shipped exe prints the locations of the build's
(checked under Wine: WINEPREFIX names a warmed prefix). They import only
Windows' own DLLs, none of the calls that only a debugger or a thread
library needs, and stay under their size limits. gaspall.lib names
gaspall.dll and every GASPALL_API call of include/gaspall.h, which the DLL
exports and no more. The program and the library carry a version resource
(the product, the version, the licence), the program a manifest (it runs as
whoever starts it, on Windows from Vista on), and their headers name as the
oldest Windows they run on the one that has every function they import.
"""

import binascii
import hashlib
import pathlib
import re
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
import zipfile

# The Windows that first had each function that the program and the library
# import from Windows' own DLLs, as (major, minor); the functions of
# msvcrt.dll are in every Windows. 5.2 is Windows XP x64 and Server 2003, the
# oldest 64-bit Windows; 6.0 Windows Vista. A function that is not listed
# fails the test: add it with the Windows that introduced it.
XP64, VISTA = (5, 2), (6, 0)
INTRODUCED = {
    "bcrypt.dll": {"BCryptGenRandom": VISTA},
    "ntdll.dll": dict.fromkeys(["NtCreateFile", "NtSetInformationFile", "RtlNtStatusToDosError",
                                "RtlUpcaseUnicodeChar"], XP64),
    "kernel32.dll": dict.fromkeys("""
        AddVectoredExceptionHandler CloseHandle CreateEventA CreateFileW CreateSemaphoreA
        CreateSemaphoreW
        DeleteCriticalSection DuplicateHandle EnterCriticalSection FlushFileBuffers
        GetCommandLineW GetConsoleMode GetFileAttributesW GetCurrentProcess GetCurrentProcessId GetCurrentThread
        GetCurrentThreadId GetFileInformationByHandle GetFileType GetFullPathNameW
        GetHandleInformation GetLastError GetModuleFileNameW GetModuleHandleExW GetModuleHandleW
        GetProcessAffinityMask GetStartupInfoA GetStdHandle GetSystemTimeAsFileTime
        GetThreadContext GetThreadPriority InitializeCriticalSection IsDBCSLeadByteEx
        IsDebuggerPresent LeaveCriticalSection MultiByteToWideChar OutputDebugStringA
        QueryPerformanceCounter RaiseException ReadFile ReleaseSemaphore
        RemoveVectoredExceptionHandler ResetEvent ResumeThread RtlCaptureContext
        RtlLookupFunctionEntry RtlUnwindEx RtlVirtualUnwind SetErrorMode SetEvent SetLastError
        SetProcessAffinityMask SetThreadPriority SetUnhandledExceptionFilter
        Sleep TlsAlloc TlsGetValue TlsSetValue TryEnterCriticalSection
        VirtualProtect VirtualQuery WaitForMultipleObjects WaitForSingleObject
        WideCharToMultiByte WriteConsoleW WriteFile __C_specific_handler""".split(), XP64)
    | {"GetFileInformationByHandleEx": VISTA, "GetTickCount64": VISTA},
}

# Calls that a program which starts no thread and debugs nothing does not
# need, and which antivirus programs weigh against it.
FORBIDDEN = {"SuspendThread", "SetThreadContext", "OpenProcess"}

# The stripped programs' limits, in bytes: the program stripped was 182,291
# bytes and the library 110,611 (with their debug information 1,266,540 and
# 816,496).
SIZE_LIMITS = {"gaspall.exe": 300_000, "gaspall.dll": 200_000}

SOURCE_ROOT = pathlib.Path(__file__).resolve().parents[2]
CRLF, BINARY = "CR LF", "binary"
CR_LF, LF = b"\r\n", b"\n"
# Every file of the ZIP: its line ends, and the repository's file whose
# lines it holds (None: made by the build).
FILES = {
    "gaspall.exe": (BINARY, None),
    "gaspall.dll": (BINARY, None),
    "gaspall-lines.txt": (CRLF, None),
    "README.txt": (CRLF, "packaging/windows/README.txt"),
    "gaspall-drop.bat": (CRLF, "packaging/windows/gaspall-drop.bat"),
    "gaspall-restore.bat": (CRLF, "packaging/windows/gaspall-restore.bat"),
    "LICENSE.txt": (CRLF, None),
    "dev/gaspall.h": (CRLF, "include/gaspall.h"),
    "dev/libgaspall.dll.a": (BINARY, None),
    "dev/gaspall.lib": (BINARY, None),
    "dev/example.c": (CRLF, "packaging/windows/dev/example.c"),
    "dev/README.txt": (CRLF, "packaging/windows/dev/README.txt"),
}

# The manifest's supportedOS entries: Vista, 7, 8, 8.1, and 10 (with 11).
SUPPORTED_OS = {
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
}


def resources(image):
    """The resources of a PE file as Windows finds them: {(type, name): bytes},
    each of its first language; types and names that are numbers as ints."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    sections, optional_size = struct.unpack_from("<H12xH", image, pe + 6)
    optional = pe + 24
    if struct.unpack_from("<H", image, optional)[0] != 0x20B:
        raise ValueError("not PE32+")
    rsrc_rva, rsrc_size = struct.unpack_from("<II", image, optional + 112 + 2 * 8)
    if rsrc_size == 0:
        return {}
    table = optional + optional_size

    def file_offset(rva):
        for i in range(sections):
            size, address, _, raw = struct.unpack_from("<IIII", image, table + 40 * i + 8)
            if address <= rva < address + size:
                return raw + rva - address
        raise ValueError(f"RVA {rva:#x} in no section")

    root = file_offset(rsrc_rva)

    def entries(directory):
        named, numbered = struct.unpack_from("<HH", image, root + directory + 12)
        for i in range(named + numbered):
            name, target = struct.unpack_from("<II", image, root + directory + 16 + 8 * i)
            if name & 0x80000000:
                at = root + (name & 0x7FFFFFFF)
                length = struct.unpack_from("<H", image, at)[0]
                name = image[at + 2:at + 2 + 2 * length].decode("utf-16-le")
            yield name, target

    found = {}
    for kind, names in entries(0):
        for name, languages in entries(names & 0x7FFFFFFF):
            _, data = next(entries(languages & 0x7FFFFFFF))
            rva, size = struct.unpack_from("<II", image, root + data)
            found[(kind, name)] = image[file_offset(rva):file_offset(rva) + size]
    return found


def version_info(data):
    """A version resource: its fixed part's file and product versions and
    file type, and its strings."""
    def block(at):
        length, value_length, kind = struct.unpack_from("<HHH", data, at)
        end = at + 6
        while data[end:end + 2] != b"\0\0":
            end += 2
        key = data[at + 6:end].decode("utf-16-le")
        value_at = (end + 2 + 3) & ~3
        value_size = 2 * value_length if kind == 1 else value_length
        value = data[value_at:value_at + value_size]
        children = []
        child = (value_at + value_size + 3) & ~3
        while child < at + length:
            children.append(block(child))
            child = (child + struct.unpack_from("<H", data, child)[0] + 3) & ~3
        return key, value, children

    key, fixed, children = block(0)
    signature, _, file_ms, file_ls, product_ms, product_ls, _, _, _, file_type = \
        struct.unpack_from("<10I", fixed)
    strings = {}
    for child_key, _, tables in children:
        if child_key == "StringFileInfo":
            for _, _, values in tables:
                for name, value, _ in values:
                    strings[name] = value.decode("utf-16-le").rstrip("\0")
    versions = [(ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
                for ms, ls in ((file_ms, file_ls), (product_ms, product_ls))]
    return (key == "VS_VERSION_INFO" and signature == 0xFEEF04BD), versions, file_type, strings


def sections(objdump, path):
    """The sections of a PE file as objdump -h names them: {name: (address,
    bytes or None for a section without contents)}."""
    listing = subprocess.run([objdump, "-h", str(path)], capture_output=True, text=True,
                             check=True).stdout
    image = pathlib.Path(path).read_bytes()
    found = {}
    for name, size, address, offset, flags in re.findall(
            r"^\s*\d+\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)\s+\S+\n"
            r"\s+(.*)$", listing, re.M):
        size, offset = int(size, 16), int(offset, 16)
        data = image[offset:offset + size] if "CONTENTS" in flags else None
        found[name] = (int(address, 16), data)
    return found


def symbol_count(image):
    """The COFF header's number of symbols (0 for a program without them)."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    return struct.unpack_from("<I", image, pe + 4 + 12)[0]


def debuglink(data):
    """A .gnu_debuglink section: the file's name and its CRC-32."""
    name, _, rest = data.partition(b"\0")
    return name.decode(), struct.unpack_from("<I", data, (len(name) + 4) & ~3)[0]


def short_imports(library):
    """The import objects of an import library in the format of Microsoft's
    lib.exe: [(symbol, dll, machine, import type, name type)]."""
    if not library.startswith(b"!<arch>\n"):
        raise ValueError("not an archive")
    at, found = 8, []
    while at + 60 <= len(library):
        size = int(library[at + 48:at + 58].decode().strip())
        member = library[at + 60:at + 60 + size]
        if member[:4] == b"\0\0\xff\xff":
            machine, = struct.unpack_from("<H", member, 6)
            flags, = struct.unpack_from("<H", member, 18)
            symbol, dll = member[20:].split(b"\0")[:2]
            found.append((symbol.decode(), dll.decode(), machine, flags & 3, (flags >> 2) & 7))
        at += 60 + size + (size & 1)
    return found


def api_calls():
    """The calls that include/gaspall.h declares with GASPALL_API."""
    header = (SOURCE_ROOT / "include" / "gaspall.h").read_text()
    return set(re.findall(r"^GASPALL_API\b[^(;]*?\b(\w+)\(", header, re.M))


def exports(listing):
    """The names a DLL exports, from objdump -p."""
    table = listing.split("[Ordinal/Name Pointer] Table", 1)
    return set(re.findall(r"^\s*\[\s*\d+\] (\w+)$", table[1].split("\n\n", 1)[0], re.M)) \
        if len(table) == 2 else set()


def wine(program, arguments, cwd):
    done = subprocess.run(["wine", str(program)] + arguments, cwd=cwd, capture_output=True,
                          stdin=subprocess.DEVNULL, timeout=120)
    return done.returncode, done.stdout


def main():
    cpack, build, version, exe, objdump = sys.argv[1:6]
    build = pathlib.Path(build)
    failures = []
    passed = []

    def check(name, ok, detail=""):
        print(("ok   " if ok else "FAIL ") + name + (f": {detail}" if detail else ""))
        (passed if ok else failures).append(name)

    with tempfile.TemporaryDirectory() as scratch:
        scratch = pathlib.Path(scratch)
        subprocess.run([cpack, "-G", "ZIP", "-B", str(scratch), "--config",
                        str(build / "CPackConfig.cmake")],
                       check=True, stdout=subprocess.DEVNULL)
        name = f"gaspall-{version}-win64"
        archive = scratch / f"{name}.zip"
        check("the ZIP's name", archive.exists(), str(sorted(p.name for p in scratch.iterdir())))
        if not archive.exists():
            return 1
        sums = scratch / "SHA256SUMS"
        check("SHA256SUMS beside the ZIP: its hash, two spaces, its name",
              sums.exists() and sums.read_bytes() ==
              f"{hashlib.sha256(archive.read_bytes()).hexdigest()}  {archive.name}\n".encode(),
              repr(sums.read_bytes() if sums.exists() else None))
        with zipfile.ZipFile(archive) as z:
            entries = sorted(i.filename for i in z.infolist() if not i.is_dir())
            check("the ZIP's files", entries == sorted(f"{name}/{f}" for f in FILES),
                  str(entries))
            z.extractall(scratch)
        top = scratch / name

        # Each file: its line ends, and the repository's file it comes from.
        for file, (ends, source) in FILES.items():
            path = top / file
            if not path.exists():
                continue
            data = path.read_bytes()
            if ends == CRLF:
                check(f"{file}: every line ends in CR LF",
                      data.endswith(b"\r\n") and data.count(b"\n") == data.count(b"\r\n")
                      and data.count(b"\r") == data.count(b"\r\n"),
                      f"{data.count(CR_LF)} CR LF of {data.count(LF)} LF")
            if source is not None:
                original = (SOURCE_ROOT / source).read_bytes()
                check(f"{file}: {source} with Windows line ends",
                      data == original.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n"))
        licence = (top / "LICENSE.txt").read_bytes().decode()
        check("the licence", licence.startswith(
                  "MIT License (Expat)\r\n\r\nCopyright 2026 gaspall developers\r\n")
              and "Permission is hereby granted, free of charge" in licence
              and licence.rstrip().endswith("SOFTWARE."))
        notes = (top / "dev" / "README.txt").read_bytes().decode().split("\r\n")
        check("dev/README.txt: lines under 80 characters",
              all(len(line) < 80 for line in notes),
              str([line for line in notes if len(line) >= 80]))
        check("dev/gaspall.h says that paths are UTF-8",
              "Paths are UTF-8 on every platform" in (top / "dev" / "gaspall.h").read_text())

        # The line table: the build's, its ranges in order, apart, each
        # within 16 offsets that share their first seven digits (which a
        # search for those digits relies on), for the program and, after
        # "dll:", the library.
        lines = (top / "gaspall-lines.txt").read_bytes()
        check("gaspall-lines.txt is the build's line table",
              lines == (build / "gaspall-lines.txt").read_bytes())
        for image, prefix in (("gaspall.exe", ""), ("gaspall.dll", "dll:")):
            rows = [row[len(prefix):].split(" ", 3) for row in lines.decode().split("\r\n")
                    if re.match(re.escape(prefix) + r"[0-9A-F]{8} [0-9A-F]{8} \./src/", row)]
            spans = [(int(row[0], 16), int(row[1], 16)) for row in rows]
            check(f"the line table of {image}: ranges in order, apart, each within 16 offsets",
                  bool(rows) and all(first <= last and first >> 4 == last >> 4
                                     for first, last in spans)
                  and all(a[1] < b[0] for a, b in zip(spans, spans[1:])),
                  f"{len(rows)} rows")

        # The stripped programs.
        for image in ("gaspall.exe", "gaspall.dll"):
            shipped = top / image
            linked = build / image
            data = shipped.read_bytes()
            check(f"{image}: under {SIZE_LIMITS[image]:,} bytes",
                  len(data) < SIZE_LIMITS[image], f"{len(data):,} bytes")
            ours, theirs = sections(objdump, shipped), sections(objdump, linked)
            check(f"{image}: no debug sections and no symbols",
                  not [s for s in ours if s.startswith(".debug")] and symbol_count(data) == 0,
                  f"{sorted(ours)}, {symbol_count(data)} symbols")
            debug = build / f"{image}.debug"
            link = debuglink(ours[".gnu_debuglink"][1]) if ".gnu_debuglink" in ours else None
            check(f"{image}: .gnu_debuglink names {image}.debug with its CRC-32",
                  debug.exists() and link == (f"{image}.debug",
                                              binascii.crc32(debug.read_bytes())),
                  f"{link}")
            loaded = [s for s in theirs if not s.startswith((".debug", ".gnu_debuglink"))]
            moved = [s for s in loaded if ours.get(s) != theirs[s]]
            check(f"{image}: every loaded section the linked one's, at the same address",
                  loaded and not moved and set(ours) == set(loaded) | {".gnu_debuglink"},
                  f"differing: {moved}; shipped {sorted(ours)}")

        # The shipped program prints the build's locations.
        (scratch / "run").mkdir()
        (scratch / "run" / "short.ttf").write_bytes(b"\0\1\0\0\0\1")
        for arguments in (["missing.ttf"], ["--auto", "--", "short.ttf"]):
            results = [wine(program, arguments, scratch / "run")
                       for program in (top / "gaspall.exe", pathlib.Path(exe).resolve())]
            check(f"gaspall {' '.join(arguments)}: the shipped and the built program print "
                  "the same location", results[0] == results[1]
                  and re.search(rb"\bat [0-9A-F]{8}[.)]", results[0][1]) is not None,
                  f"{results}")

        calls = api_calls()
        for image in ("gaspall.exe", "gaspall.dll"):
            listing = subprocess.run([objdump, "-p", str(top / image)],
                                     capture_output=True, text=True, check=True).stdout
            dlls = sorted(set(d.lower() for d in re.findall(r"DLL Name: (\S+)", listing)))
            check(f"{image}: only Windows' own DLLs",
                  dlls == ["bcrypt.dll", "kernel32.dll", "msvcrt.dll", "ntdll.dll"], str(dlls))
            # The oldest Windows that the program and the library run on:
            # their headers, and the functions they import.
            oldest, unknown, imported = XP64, [], set()
            for dll, block in re.findall(r"DLL Name: (\S+)\n(.*?)\n\n", listing, re.S):
                dll = dll.lower()
                for function in re.findall(r"^\t[0-9a-f]+\s+\d+\s+(\S+)", block, re.M):
                    imported.add(function)
                    if dll == "msvcrt.dll":
                        continue
                    since = INTRODUCED.get(dll, {}).get(function)
                    if since is None:
                        unknown.append(f"{dll} {function}")
                    else:
                        oldest = max(oldest, since)
            check(f"{image}: none of {', '.join(sorted(FORBIDDEN))}",
                  imported and not imported & FORBIDDEN, str(sorted(imported & FORBIDDEN)))
            check(f"{image}: every function it imports is known with its Windows",
                  not unknown, ", ".join(unknown))
            fields = dict(re.findall(r"^(Major\w+|Minor\w+)\s+(\d+)", listing, re.M))
            for kind in ("Subsystem", "OSystem"):
                header = (int(fields[f"Major{kind}Version"]), int(fields[f"Minor{kind}Version"]))
                check(f"{image}: {kind} version {header} is the oldest Windows with its "
                      f"imports, {oldest}", header == oldest)
            if image == "gaspall.dll":
                check("gaspall.dll exports the GASPALL_API calls of gaspall.h and no more",
                      calls and exports(listing) == calls,
                      f"exports {sorted(exports(listing))}, gaspall.h {sorted(calls)}")
            characteristics = int(
                re.search(r"DllCharacteristics\s+([0-9a-fA-F]+)", listing).group(1), 16)
            check(f"{image}: relocatable (dynamic base)", characteristics & 0x40 != 0,
                  hex(characteristics))
            found = resources((top / image).read_bytes())
            if (16, 1) not in found:  # RT_VERSION, VS_VERSION_INFO
                check(f"{image}: version resource", False, f"none among {sorted(found)}")
                continue
            well_formed, versions, file_type, strings = version_info(found[(16, 1)])
            expected = tuple(int(part) for part in (version.split(".") + ["0"] * 4)[:4])
            check(f"{image}: version resource", well_formed
                  and versions == [expected, expected]
                  and file_type == (1 if image.endswith(".exe") else 2)
                  and strings.get("ProductName") == "gaspall"
                  and strings.get("FileVersion") == version
                  and strings.get("ProductVersion") == version
                  and strings.get("OriginalFilename") == image
                  and "Copyright 2026 gaspall developers" in strings.get("LegalCopyright", "")
                  and "MIT License" in strings.get("LegalCopyright", ""),
                  f"{versions}, type {file_type}, {strings}")

        # MSVC's import library: by name, from gaspall.dll, every call.
        imports = short_imports((top / "dev" / "gaspall.lib").read_bytes())
        check("dev/gaspall.lib: every GASPALL_API call of gaspall.h, imported by name from "
              "gaspall.dll as x64 code",
              calls and {symbol for symbol, *_ in imports} == calls
              and all(dll == "gaspall.dll" and machine == 0x8664 and kind == 0 and by == 1
                      for _, dll, machine, kind, by in imports),
              str(imports))

        # The program's manifest, which Windows reads as it starts it.
        manifest = resources((top / "gaspall.exe").read_bytes()).get((24, 1), b"")
        try:
            root = ET.fromstring(manifest)
        except ET.ParseError as error:
            root = None
            check("gaspall.exe: a manifest of well-formed XML", False, str(error))
        if root is not None:
            levels = [e.attrib for e in root.iter("{urn:schemas-microsoft-com:asm.v3}"
                                                  "requestedExecutionLevel")]
            systems = {e.attrib.get("Id") for e in root.iter(
                "{urn:schemas-microsoft-com:compatibility.v1}supportedOS")}
            check("gaspall.exe: the manifest runs it as whoever starts it",
                  levels == [{"level": "asInvoker", "uiAccess": "false"}], str(levels))
            check("gaspall.exe: the manifest names Vista, 7, 8, 8.1 and 10",
                  systems == SUPPORTED_OS, str(sorted(systems)))
        headers = subprocess.run([objdump, "-p", "-h", str(top / "gaspall.exe")],
                                 capture_output=True, text=True, check=True).stdout
        check("64-bit Windows", "file format pei-x86-64" in headers)
    print(f"windows package: {len(passed)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
