#!/usr/bin/env python3
"""Writes a ZIP again so that the same files always give the same bytes, and
its SHA-256 into SHA256SUMS.

  package_zip.py --epoch SECONDS --sums SHA256SUMS ZIP

The entries keep their names and contents; they are written in name order
(a folder just before what it holds), each dated SECONDS (as UTC; a ZIP
holds no date before 1980), files with mode 0644 and folders 0755 as made on
Unix, with no owner and no other extra field, deflated at level 9.
SHA256SUMS (where cpack leaves the ZIP, which is not where it makes it)
holds one line as sha256sum writes it: the hash, two spaces and the ZIP's
name.
"""

import argparse
import hashlib
import os
import pathlib
import sys
import time
import zipfile

DIRECTORY_MODE = 0o40755
FILE_MODE = 0o100644
UNIX = 3  # "made by" Unix, so that the modes are read as such
MSDOS_DIRECTORY = 0x10


def rewrite(archive, epoch):
    date = time.gmtime(max(epoch, 315532800))[:6]  # 1980-01-01, the earliest a ZIP holds
    with zipfile.ZipFile(archive) as z:
        entries = [(info.filename, info.is_dir(), None if info.is_dir() else z.read(info))
                   for info in z.infolist()]
    # Every folder that holds an entry has an entry of its own.
    names = {name for name, _, _ in entries}
    for name, _, _ in list(entries):
        parts = name.rstrip("/").split("/")[:-1]
        for depth in range(1, len(parts) + 1):
            folder = "/".join(parts[:depth]) + "/"
            if folder not in names:
                names.add(folder)
                entries.append((folder, True, None))
    entries.sort(key=lambda entry: entry[0].rstrip("/").split("/"))
    temporary = archive.with_name(archive.name + ".part")
    with zipfile.ZipFile(temporary, "w") as z:
        for name, is_dir, data in entries:
            info = zipfile.ZipInfo(name, date)
            info.create_system = UNIX
            if is_dir:
                info.external_attr = DIRECTORY_MODE << 16 | MSDOS_DIRECTORY
                z.writestr(info, b"")
            else:
                info.external_attr = FILE_MODE << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                z.writestr(info, data, compress_type=zipfile.ZIP_DEFLATED, compresslevel=9)
    os.replace(temporary, archive)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--epoch", required=True, type=int)
    parser.add_argument("--sums", required=True, type=pathlib.Path)
    parser.add_argument("zip", type=pathlib.Path)
    args = parser.parse_args()
    rewrite(args.zip, args.epoch)
    digest = hashlib.sha256(args.zip.read_bytes()).hexdigest()
    args.sums.write_bytes(f"{digest}  {args.zip.name}\n".encode())
    return 0


if __name__ == "__main__":
    sys.exit(main())
