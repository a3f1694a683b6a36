#!/usr/bin/env python3
"""Writes the line table of gaspall.exe and gaspall.dll, which the Windows
ZIP ships beside them.

  line_table.py --addr2line A2L --objdump OBJDUMP --version VERSION EXE DLL OUT

EXE and DLL are the programs as linked, with their debug information (the
ZIP's are the same code stripped of it). For every byte of their own code
(the functions of src/, with whatever is inlined into them), the offset
that a failure report would print (or that gaspall.dll gives a caller as
failure_location), the source file and line, and the function, as
addr2line -f -C gives them for that byte. Offsets with the same line and
function in a row are one range; ranges are cut where the offset's last
hexadecimal digit wraps, so that every range's first and last offset share
their first seven digits, and a search for a report's offset without its
last digit finds the range that holds it. The program's rows come first,
each beginning with its offset; the library's follow, each beginning with
"dll:" and its offset. Lines end in CR LF, as Windows' tools expect.
"""

import argparse
import re
import subprocess
import sys

# The program's own sources, as the debug information names them: the build
# maps the source folder away and the build folder to "." (-ffile-prefix-map),
# so they begin with ./src/.
OWN = "./src/"
# Every range lies within one such block of offsets.
BLOCK = 16


def run(command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs).stdout


def code_section(objdump, exe):
    """The image base and the .text section's start and size."""
    headers = run([objdump, "-p", exe])
    base = int(re.search(r"^ImageBase\s+([0-9a-fA-F]+)", headers, re.M).group(1), 16)
    sections = run([objdump, "-h", exe])
    match = re.search(r"^\s*\d+\s+\.text\s+([0-9a-fA-F]+)\s+([0-9a-fA-F]+)", sections, re.M)
    return base, int(match.group(2), 16), int(match.group(1), 16)


def frames(addr2line, exe, start, size):
    """For each address of [start, start + size): its inlined frames, innermost
    first, each (function, file, line), from one run of addr2line."""
    addresses = "".join(f"{address:#x}\n" for address in range(start, start + size))
    output = run([addr2line, "-a", "-f", "-i", "-C", "-e", exe], input=addresses)
    lines = output.split("\n")
    result = []
    i = 0
    while i < len(lines) and lines[i]:
        if not lines[i].startswith("0x"):
            raise RuntimeError(f"addr2line: an address expected, not {lines[i]!r}")
        i += 1
        group = []
        while i + 1 < len(lines) and lines[i] and not lines[i].startswith("0x"):
            function, place = lines[i], lines[i + 1]
            # "file:line", or "file:line (discriminator n)": the line alone.
            place = place.split(" (discriminator")[0]
            file, _, line = place.rpartition(":")
            group.append((function, file, line))
            i += 2
        result.append(group)
    if len(result) != size:
        raise RuntimeError(f"addr2line answered for {len(result)} of {size} addresses")
    return result


def ranges(base, start, located):
    """The table's rows: (first offset, last offset, file:line, function)."""
    rows = []
    for index, group in enumerate(located):
        if not group or not group[-1][1].startswith(OWN):
            continue  # not the program's own code
        function, file, line = group[0]
        offset = start - base + index
        key = (f"{file}:{line}", function)
        if rows and rows[-1][1] == offset - 1 and tuple(rows[-1][2:]) == key and offset % BLOCK != 0:
            rows[-1][1] = offset
        else:
            rows.append([offset, offset, *key])
    return rows


def rows_of(args, image):
    base, start, size = code_section(args.objdump, image)
    return ranges(base, start, frames(args.addr2line, image, start, size))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    parser.add_argument("--addr2line", required=True)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("exe")
    parser.add_argument("dll")
    parser.add_argument("out")
    args = parser.parse_args()

    images = [("", args.exe), ("dll:", args.dll)]
    found = []
    for prefix, image in images:
        rows = rows_of(args, image)
        if not rows:
            print(f"line_table.py: no code from {OWN} found in {image}", file=sys.stderr)
            return 1
        found += [(prefix, row) for row in rows]
    text = [
        f"gaspall {args.version} for Windows: where each offset of the code of gaspall.exe",
        "and gaspall.dll comes from. It belongs to the gaspall.exe and gaspall.dll of",
        "the same ZIP only.",
        "",
        "A failure report ends its first line with an offset: \"at 00001BCE.\". Search",
        "for that offset without its last digit, at the start of a line:",
        "",
        "    findstr /b 00001BC gaspall-lines.txt",
        "",
        "A program that calls gaspall.dll gets an offset into the DLL as the",
        "result's failure_location. The DLL's lines begin with dll: before it:",
        "",
        "    findstr /b dll:00001BC gaspall-lines.txt",
        "",
        "Each line found is a range: its first and last offset, the source file and",
        "line, and the function. The range that holds your offset is the place",
        "that noticed the failure.",
        "",
    ]
    text += [f"{prefix}{first:08X} {last:08X} {place} {function}"
             for prefix, (first, last, place, function) in found]
    with open(args.out, "w", encoding="utf-8", newline="\r\n") as out:
        out.write("\n".join(text) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
