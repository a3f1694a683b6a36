#!/usr/bin/env python3
"""The Windows ZIP: cpack -G ZIP in a scratch folder, then its contents.

  package_test.py CPACK BUILD_DIR VERSION GASPALL_EXE OBJDUMP

The ZIP is gaspall-VERSION-win64.zip and holds exactly gaspall.exe (the
built program, byte for byte), its line table gaspall-lines.txt (the
build's), gaspall.dll, README.txt (docs/windows.md with Windows line ends) and
LICENSE.txt in a folder of its own name. The program is a 64-bit Windows
executable that needs no DLL but Windows' own (everything else linked
statically), is relocatable, and keeps its debug information, so that
addr2line resolves a report's location on the shipped file. The program and
the library carry a version resource (the product, the version, the
licence), the program a manifest (it runs as whoever starts it, on Windows
from Vista on), and their headers name as the oldest Windows they run on the
one that has every function they import.
"""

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
    "ntdll.dll": dict.fromkeys(["NtCreateFile", "NtSetInformationFile", "RtlNtStatusToDosError"],
                               XP64),
    "kernel32.dll": dict.fromkeys("""
        AddVectoredExceptionHandler CloseHandle CreateEventA CreateFileW CreateSemaphoreA
        DeleteCriticalSection DuplicateHandle EnterCriticalSection FlushFileBuffers
        GetCommandLineW GetConsoleMode GetFileAttributesW GetCurrentProcess GetCurrentProcessId GetCurrentThread
        GetCurrentThreadId GetFileInformationByHandle GetFileType GetFullPathNameW
        GetHandleInformation GetLastError GetModuleFileNameW GetModuleHandleExW GetModuleHandleW
        GetProcessAffinityMask GetStartupInfoA GetStdHandle GetSystemTimeAsFileTime
        GetThreadContext GetThreadPriority InitializeCriticalSection IsDBCSLeadByteEx
        IsDebuggerPresent LeaveCriticalSection MultiByteToWideChar OpenProcess OutputDebugStringA
        QueryPerformanceCounter RaiseException ReadFile ReleaseSemaphore
        RemoveVectoredExceptionHandler ResetEvent ResumeThread RtlCaptureContext
        RtlLookupFunctionEntry RtlUnwindEx RtlVirtualUnwind SetErrorMode SetEvent SetLastError
        SetProcessAffinityMask SetThreadContext SetThreadPriority SetUnhandledExceptionFilter
        Sleep SuspendThread TlsAlloc TlsGetValue TlsSetValue TryEnterCriticalSection
        VirtualProtect VirtualQuery WaitForMultipleObjects WaitForSingleObject
        WideCharToMultiByte WriteConsoleW WriteFile __C_specific_handler""".split(), XP64)
    | {"GetFileInformationByHandleEx": VISTA, "GetTickCount64": VISTA},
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


def main():
    cpack, build, version, exe, objdump = sys.argv[1:6]
    failures = []
    passed = []

    def check(name, ok, detail=""):
        print(("ok   " if ok else "FAIL ") + name + (f": {detail}" if detail else ""))
        (passed if ok else failures).append(name)

    with tempfile.TemporaryDirectory() as scratch:
        subprocess.run([cpack, "-G", "ZIP", "-B", scratch, "--config",
                        str(pathlib.Path(build) / "CPackConfig.cmake")],
                       check=True, stdout=subprocess.DEVNULL)
        name = f"gaspall-{version}-win64"
        archive = pathlib.Path(scratch) / f"{name}.zip"
        check("the ZIP's name", archive.exists(),
              str(sorted(p.name for p in pathlib.Path(scratch).iterdir())))
        if not archive.exists():
            return 1
        with zipfile.ZipFile(archive) as z:
            entries = sorted(i.filename for i in z.infolist() if not i.is_dir())
            check("the ZIP's files", entries == [f"{name}/LICENSE.txt", f"{name}/README.txt",
                                                 f"{name}/gaspall-lines.txt",
                                                 f"{name}/gaspall.dll", f"{name}/gaspall.exe"],
                  str(entries))
            shipped = z.read(f"{name}/gaspall.exe")
            lines = z.read(f"{name}/gaspall-lines.txt")
            licence = z.read(f"{name}/LICENSE.txt").decode()
            readme = z.read(f"{name}/README.txt")
            z.extract(f"{name}/gaspall.exe", scratch)
            z.extract(f"{name}/gaspall.dll", scratch)
        # The Windows document, every line ended by CR LF.
        document = (pathlib.Path(__file__).resolve().parents[2] / "docs" / "windows.md").read_bytes()
        check("README.txt is docs/windows.md with Windows line ends",
              readme == document.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
              and b"\r\n" in readme and readme.count(b"\n") == readme.count(b"\r\n"))
        check("gaspall.exe is the built program", shipped == pathlib.Path(exe).read_bytes())
        # The line table: the build's, with Windows line ends; its ranges in
        # order, apart, each within 16 offsets that share their first seven
        # digits, which is what a search for those digits relies on.
        check("gaspall-lines.txt is the build's line table",
              lines == (pathlib.Path(build) / "gaspall-lines.txt").read_bytes())
        rows = [row.split(" ", 3) for row in lines.decode().split("\r\n")
                if re.match(r"[0-9A-F]{8} [0-9A-F]{8} ", row)]
        spans = [(int(row[0], 16), int(row[1], 16)) for row in rows]
        check("the line table: Windows line ends",
              lines.count(b"\n") == lines.count(b"\r\n") and lines.endswith(b"\r\n"))
        check("the line table: ranges in order, apart, each within 16 offsets",
              rows and all(first <= last and first >> 4 == last >> 4 for first, last in spans)
              and all(a[1] < b[0] for a, b in zip(spans, spans[1:])),
              f"{len(rows)} rows")
        check("the licence", licence.startswith(
                  "MIT License (Expat)\n\nCopyright 2026 gaspall developers\n")
              and "Permission is hereby granted, free of charge" in licence
              and licence.rstrip().endswith("SOFTWARE."))
        program = str(pathlib.Path(scratch) / name / "gaspall.exe")
        headers = subprocess.run([objdump, "-p", "-h", program], capture_output=True, text=True,
                                 check=True).stdout
        check("64-bit Windows", "file format pei-x86-64" in headers)
        for image in ("gaspall.exe", "gaspall.dll"):
            listing = subprocess.run([objdump, "-p", str(pathlib.Path(scratch) / name / image)],
                                     capture_output=True, text=True, check=True).stdout
            dlls = sorted(set(d.lower() for d in re.findall(r"DLL Name: (\S+)", listing)))
            check(f"{image}: only Windows' own DLLs",
                  dlls == ["bcrypt.dll", "kernel32.dll", "msvcrt.dll", "ntdll.dll"], str(dlls))
        # The oldest Windows that the program and the library run on: their
        # headers, and the functions they import.
        for image in ("gaspall.exe", "gaspall.dll"):
            listing = subprocess.run([objdump, "-p", str(pathlib.Path(scratch) / name / image)],
                                     capture_output=True, text=True, check=True).stdout
            oldest, unknown = XP64, []
            for dll, block in re.findall(r"DLL Name: (\S+)\n(.*?)\n\n", listing, re.S):
                dll = dll.lower()
                for function in re.findall(r"^\t[0-9a-f]+\s+\d+\s+(\S+)", block, re.M):
                    if dll == "msvcrt.dll":
                        continue
                    since = INTRODUCED.get(dll, {}).get(function)
                    if since is None:
                        unknown.append(f"{dll} {function}")
                    else:
                        oldest = max(oldest, since)
            check(f"{image}: every function it imports is known with its Windows",
                  not unknown, ", ".join(unknown))
            fields = dict(re.findall(r"^(Major\w+|Minor\w+)\s+(\d+)", listing, re.M))
            for kind in ("Subsystem", "OSystem"):
                header = (int(fields[f"Major{kind}Version"]), int(fields[f"Minor{kind}Version"]))
                check(f"{image}: {kind} version {header} is the oldest Windows with its "
                      f"imports, {oldest}", header == oldest)
            found = resources((pathlib.Path(scratch) / name / image).read_bytes())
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
        # The program's manifest, which Windows reads as it starts it.
        manifest = resources(shipped).get((24, 1), b"")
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
        characteristics = int(
            re.search(r"DllCharacteristics\s+([0-9a-fA-F]+)", headers).group(1), 16)
        check("relocatable (dynamic base)", characteristics & 0x40 != 0, hex(characteristics))
        check("debug information kept", ".debug_info" in headers and ".debug_line" in headers)
    print(f"windows package: {len(passed)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
