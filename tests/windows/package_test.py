#!/usr/bin/env python3
"""The Windows ZIP: cpack -G ZIP in a scratch folder, then its contents.

  package_test.py CPACK BUILD_DIR VERSION GASPALL_EXE OBJDUMP

The ZIP is gaspall-VERSION-win64.zip and holds exactly gaspall.exe (the
built program, byte for byte), gaspall.dll, README.txt (docs/windows.md with Windows line ends) and LICENSE.txt in a folder of its
own name. The program is a 64-bit Windows executable that needs no DLL but
Windows' own (everything else linked statically), is relocatable, and keeps
its debug information, so that addr2line resolves a report's location on the
shipped file.
"""

import pathlib
import re
import subprocess
import sys
import tempfile
import zipfile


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
                                                 f"{name}/gaspall.dll", f"{name}/gaspall.exe"],
                  str(entries))
            shipped = z.read(f"{name}/gaspall.exe")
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
        characteristics = int(
            re.search(r"DllCharacteristics\s+([0-9a-fA-F]+)", headers).group(1), 16)
        check("relocatable (dynamic base)", characteristics & 0x40 != 0, hex(characteristics))
        check("debug information kept", ".debug_info" in headers and ".debug_line" in headers)
    print(f"windows package: {len(passed)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
