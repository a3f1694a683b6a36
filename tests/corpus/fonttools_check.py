"""Reads fonts written by gaspall with fontTools, all in one process.

Usage: fonttools_check.py [--symmetric] MANIFEST

MANIFEST holds one line per font: the path of the font as it was before the
run, a tab, the path of the font the run wrote. For each line this prints
"ok<TAB>OUTPUT" or "fail<TAB>OUTPUT<TAB>REASON". It exits with status 77,
after a line "skip<TAB>REASON", when fontTools cannot be imported.

For every written font fontTools must list the tables of the original plus
gasp, read each of them with its checksum check on, and find the checksums
right for every table but head. gaspall sums head as it stands, with
checkSumAdjustment as read, where fontTools zeroes that field first: so
fontTools must call exactly head's checksum bad when that field is not zero,
and the directory must hold the plain sum. The gasp table must decode as
version 0 with one range up to 65535 ppem, grid-fitting and grayscale.

A font collection ('ttcf') is read with TTCollection, and each of its
members must pass the same checks, besides holding every table but gasp
with the raw bytes of the original member's.

With --symmetric the fonts were written by `gaspall --symmetric`, which
writes head's checksums as OpenType defines them: each font (and each
collection member) is opened with checkChecksums=2, so that any wrong
checksum, head's taken with checkSumAdjustment as zero, raises; every table
must be read without an error or any warning, hold the raw bytes of the
original's (a single font's head but for checkSumAdjustment, which the run
sets), and gasp must decode as version 1 with one range up to 65535 ppem,
flags 0x000F.
"""
import logging
import sys

try:
    from fontTools.ttLib import TTCollection, TTFont
    from fontTools.ttLib.sfnt import calcChecksum
except ImportError as error:  # pragma: no cover - depends on the machine
    print("skip\tfontTools cannot be imported: %s" % error)
    sys.exit(77)


class Collect(logging.Handler):
    """Keeps fontTools' warnings instead of printing them."""

    def __init__(self):
        super().__init__(logging.WARNING)
        self.messages = []

    def emit(self, record):
        self.messages.append(record.getMessage())


def bad_checksum_tags(messages):
    """The tags that fontTools' "bad checksum for 'tag' table" warnings name."""
    tags = set()
    for message in messages:
        if message.startswith("bad checksum for '") and message.endswith("' table"):
            tags.add(message[len("bad checksum for '"):-len("' table")])
    return tags


def check(source_path, written_path, collect):
    with open(source_path, "rb") as source_file:
        if source_file.read(4) == b"ttcf":
            return check_collection(source_path, written_path, collect)
    with TTFont(source_path, lazy=True) as source:
        source_tags = set(source.reader.keys())
    collect.messages.clear()
    with TTFont(written_path, lazy=True, checkChecksums=1) as font:
        return check_font(source_tags, font, collect)


def check_collection(source_path, written_path, collect):
    """The checks of one font for every member of a collection, and the
    raw bytes of every table but gasp against the original member's."""
    with TTCollection(source_path, lazy=True) as source, \
            TTCollection(written_path, lazy=True, checkChecksums=1) as written:
        if len(written.fonts) != len(source.fonts):
            return "%d members, expected %d" % (len(written.fonts), len(source.fonts))
        for index, (before, after) in enumerate(zip(source.fonts, written.fonts)):
            collect.messages.clear()
            reason = check_font(set(before.reader.keys()), after, collect)
            if reason is None:
                for tag in sorted(before.reader.keys()):
                    if tag != "gasp" and after.reader[tag] != before.reader[tag]:
                        reason = "'%s' differs from the original's" % tag
                        break
            if reason is not None:
                return "member %d: %s" % (index, reason)
    return None


def check_font(source_tags, font, collect):
    """The checks of one written font whose original held `source_tags`;
    `collect` must be empty when `font` was opened."""
    tags = set(font.reader.keys())
    expected = source_tags | {"gasp"}
    if tags != expected:
        return "tables %s, expected %s" % (sorted(tags), sorted(expected))
    for tag in sorted(tags):
        font.reader[tag]  # reading a table makes fontTools check its sum
    bad = bad_checksum_tags(collect.messages)
    if "head" in tags:
        head = font.reader["head"]
        adjustment = head[8:12]
        expected_bad = {"head"} if adjustment != b"\0\0\0\0" else set()
        if font.reader.tables["head"].checkSum != calcChecksum(head):
            return "head's checkSum is not the plain sum of its bytes"
    else:
        expected_bad = set()
    if bad != expected_bad:
        return "fontTools finds bad checksums for %s, expected %s" % (
            sorted(bad), sorted(expected_bad))
    gasp = font["gasp"]
    if gasp.version != 0 or gasp.gaspRange != {0xFFFF: 3}:
        return "gasp decodes as version %d, ranges %r" % (gasp.version, gasp.gaspRange)
    return None


def check_symmetric(source_path, written_path, collect):
    """The --symmetric checks of one written font or collection; any warning
    from its opening on is a finding."""
    collect.messages.clear()
    with open(source_path, "rb") as source_file:
        collection = source_file.read(4) == b"ttcf"
    if collection:
        with TTCollection(source_path, lazy=True) as source, \
                TTCollection(written_path, lazy=True, checkChecksums=2) as written:
            if len(written.fonts) != len(source.fonts):
                return "%d members, expected %d" % (len(written.fonts), len(source.fonts))
            for index, (before, after) in enumerate(zip(source.fonts, written.fonts)):
                reason = check_symmetric_font(before, after, collect, False)
                if reason is not None:
                    return "member %d: %s" % (index, reason)
        return None
    with TTFont(source_path, lazy=True) as before, \
            TTFont(written_path, lazy=True, checkChecksums=2) as after:
        return check_symmetric_font(before, after, collect, True)


def check_symmetric_font(before, after, collect, single):
    """One font written by --symmetric against the original `before`; in a
    `single` font head's checkSumAdjustment may differ from the original's."""
    tags = set(after.reader.keys())
    expected = set(before.reader.keys()) | {"gasp"}
    if tags != expected:
        return "tables %s, expected %s" % (sorted(tags), sorted(expected))
    for tag in sorted(tags):
        data = after.reader[tag]  # raises on a wrong checksum
        if tag == "gasp":
            continue
        original = before.reader[tag]
        if single and tag == "head" and len(data) >= 12:
            data, original = data[:8] + data[12:], original[:8] + original[12:]
        if data != original:
            return "'%s' differs from the original's" % tag
    gasp = after["gasp"]
    if gasp.version != 1 or gasp.gaspRange != {0xFFFF: 0x000F}:
        return "gasp decodes as version %d, ranges %r" % (gasp.version, gasp.gaspRange)
    if collect.messages:
        return "fontTools warns: %s" % "; ".join(collect.messages)
    return None


def main():
    arguments = sys.argv[1:]
    symmetric = arguments[:1] == ["--symmetric"]
    if symmetric:
        arguments = arguments[1:]
    if len(arguments) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    collect = Collect()
    logger = logging.getLogger("fontTools")
    logger.addHandler(collect)
    logger.propagate = False
    with open(arguments[0], encoding="utf-8") as manifest:
        for line in manifest:
            source_path, written_path = line.rstrip("\n").split("\t")
            try:
                if symmetric:
                    reason = check_symmetric(source_path, written_path, collect)
                else:
                    reason = check(source_path, written_path, collect)
            except Exception as error:  # any failure to read is a finding
                reason = "%s: %s" % (type(error).__name__, error)
            if reason is None:
                print("ok\t%s" % written_path)
            else:
                print("fail\t%s\t%s" % (written_path, " ".join(reason.split())))
    return 0


if __name__ == "__main__":
    sys.exit(main())
