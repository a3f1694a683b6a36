#!/usr/bin/env python3
"""gaspall --auto, the plain table in a run of many fonts, and -o, on a copy
of every real font, judged by fontTools and ots-sanitize.

usage: auto_corpus_test.py GASPALL FONT_ROOT [OTS_SANITIZE]

Every .ttf/.otf font and .ttc/.otc collection under FONT_ROOT is copied to a
scratch folder, with a few fonts derived from them for the cases no packaged
font shows (a hand-tuned version 1 table in an instructed and in an
uninstructed font, instructions on a composite glyph only, a CFF font alone
with a wrong whole-font checksum, and a collection that mixes TrueType and
CFF members); those are counted apart.

Each font's hinting class is worked out here from the original, per member,
with fontTools splitting 'glyf' through 'loca': instructed when any glyph,
simple or composite, has a non-empty program (a composite glyph decoded by
fontTools, a simple glyph's instructionLength read from its raw bytes and,
for the first one found, confirmed by fontTools' decoder), cff for 'CFF '/'CFF2' without
'glyf', otherwise uninstructed ('fpgm', 'prep' and 'cvt ' alone do not
count). From it follows the gasp table each member must end with: instructed
v1 65535:0x000F (a v1 table with more than one range is kept as it was),
uninstructed v1 65535:0x000A, cff untouched (a collection of cff members
only is left byte for byte, as is a cff font).

a) `gaspall --auto -- COPY...` (the fonts dealt out to one process per
   processor): each line is exactly `COPY: VERDICT (CLASSES)` with the
   verdict foreseen here (kept for cff only; ok where the table and the
   OpenType checksums are right already, and then nothing moved; otherwise
   done with the original as COPY.$00), and each run of many fonts ends with
   its `N fonts: ...` count on standard error. Each written font must then
   - open in fontTools with checkChecksums=2 (a collection member by member
     through TTCollection), every table fetched (so its checksum checked,
     head's with checkSumAdjustment as zero), head, maxp and gasp decoded,
     without an exception or a warning; a single font's words sum to
     0xB1B0AFBA (a font left alone as cff is read without the checksum
     check: its bytes are the original's, whatever its checksums);
   - list the original's tables plus gasp (cff members: exactly the
     original's), each but gasp with the original's bytes (a single font's
     head but for checkSumAdjustment; a collection's head whole, its
     adjustments are kept as read);
   - hold the class's gasp table, byte for byte;
   - pass ots-sanitize wherever the original did, and OTS's output must hold
     the gasp table gaspall wrote (OTS drops a table it rejects and still
     succeeds). An original OTS rejects is not gaspall's doing, but the new
     font must not add a rejection: its errors must be among the original's,
     and an original rejected only for misaligned tables must be accepted
     (gaspall writes every body 4-aligned). A file left byte for byte is
     OTS's verdict on the original again, and is not sent again.
   Then `--check --auto` (text, then --json with each font's and member's
   "hinting") must find every font ok, and a second `--auto` must say ok or
   kept (cff) and write nothing: no file's bytes, inode or mtime change, and
   no file appears or goes.
b) `gaspall COPY...` (many fonts, no option) on fresh copies: done (or ok
   where right already), the plain table v0 65535:0x0003 in every member,
   cff ones too, with the same fontTools and table checks as (a).
c) `gaspall --auto -o NEW/COPY SRC/COPY` alone for every tenth font, every
   collection and every derived font, on fresh sources with mode 0640 and,
   for every other one, a file already at the output name: one line naming
   the source, with (a)'s verdict (a cff font's may be kept or ok); the
   source stays byte for byte with its mtime and no backup, the output has
   the source's mode and the bytes (a) wrote in place, and passes (a)'s
   fontTools, table and gasp checks; no other file is left in either folder.

A validator missing from the machine is reported as SKIPPED, which fails the
test on CI (CI=true); without fontTools the whole test exits 77 (skipped).
Prints each check's findings, the line `corpus auto: ...`, and
'N passed, M failed' over the checks.
"""

import hashlib
import json
import logging
import multiprocessing
import os
import shutil
import struct
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

try:
    from fontTools.ttLib import TTCollection, TTFont
    from fontTools.ttLib.tables import ttProgram
except ImportError as error:  # pragma: no cover - depends on the machine
    FONTTOOLS_MISSING = str(error)
else:
    FONTTOOLS_MISSING = None

ON_CI = os.environ.get("CI") == "true"
EXTENSIONS = (".ttf", ".otf", ".ttc", ".otc")
WHOLE_FONT_SUM = 0xB1B0AFBA
GASP_INSTRUCTED = struct.pack(">HHHH", 1, 1, 0xFFFF, 0x000F)
GASP_UNINSTRUCTED = struct.pack(">HHHH", 1, 1, 0xFFFF, 0x000A)
GASP_PLAIN = struct.pack(">HHHH", 0, 1, 0xFFFF, 0x0003)
# A hand-tuned table: version 1, three ranges.
GASP_HAND_TUNED = struct.pack(">HHHHHHHH", 1, 3, 8, 0x000A, 16, 0x0007, 0xFFFF, 0x000F)
PROCESSES = max(1, os.cpu_count() or 1)
SHOWN = 20  # findings shown per check

# ---------------------------------------------------------------------------
# Reading fonts


def word_sum(data):
    """The sum of `data` as big-endian 32-bit words, zero-padded, mod 2**32."""
    data = bytes(data) + b"\0" * (-len(data) % 4)
    return sum(struct.unpack(">%dI" % (len(data) // 4), data)) & 0xFFFFFFFF


def is_collection(path):
    with open(path, "rb") as handle:
        return handle.read(4) == b"ttcf"


class Opened:
    """A font file opened with fontTools: `members` is one TTFont for a
    single font, or a collection's fonts in order."""

    def __init__(self, path, **options):
        self.collection = is_collection(path)
        if self.collection:
            self.holder = TTCollection(path, **options)
            self.members = list(self.holder.fonts)
        else:
            self.holder = TTFont(path, **options)
            self.members = [self.holder]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.holder.close()


class Collect(logging.Handler):
    """Keeps fontTools' warnings instead of printing them."""

    def __init__(self):
        super().__init__(logging.WARNING)
        self.messages = []

    def emit(self, record):
        self.messages.append(record.getMessage())


COLLECT = None


def worker_init():
    global COLLECT
    COLLECT = Collect()
    logger = logging.getLogger("fontTools")
    logger.addHandler(COLLECT)
    logger.propagate = False


def directory_checksums_right(font):
    """Every directory checksum of `font` is the OpenType one (head's summed
    with checkSumAdjustment as zero)."""
    reader = font.reader
    for tag in reader.keys():
        entry = reader.tables[tag]
        data = entry.loadData(reader.file)
        if tag == "head" and len(data) >= 12:
            data = data[:8] + b"\0\0\0\0" + data[12:]
        if word_sum(data) != entry.checkSum:
            return False
    return True


def composite_program_length(glyph, glyf):
    glyph.expand(glyf)
    program = getattr(glyph, "program", None)
    return len(program.getBytecode()) if program is not None else 0


def simple_program_length(data):
    """instructionLength of a simple glyph's raw bytes."""
    contours = struct.unpack(">h", data[:2])[0]
    at = 10 + 2 * contours
    return struct.unpack(">H", data[at:at + 2])[0]


def hinting_class(font):
    """'instructed', 'uninstructed' or 'cff' for one font (member)."""
    tags = set(font.reader.keys())
    if "glyf" not in tags:
        return "cff" if tags & {"CFF ", "CFF2"} else "uninstructed"
    glyf = font["glyf"]  # split through loca; glyphs stay raw until expanded
    for name in glyf.glyphOrder:
        glyph = glyf.glyphs[name]
        data = getattr(glyph, "data", None)
        if data is None:  # expanded already
            length = len(glyph.program.getBytecode()) if hasattr(glyph, "program") else 0
        elif len(data) < 2:
            length = 0
        elif struct.unpack(">h", data[:2])[0] < 0:
            length = composite_program_length(glyph, glyf)
        else:
            length = simple_program_length(data)
            if length:  # fontTools' decoder must see the same program
                expanded = glyf[name]
                if not len(expanded.program.getBytecode()):
                    raise RuntimeError("glyph %s: fontTools finds no program" % name)
        if length:
            return "instructed"
    return "uninstructed"


def describe(path):
    """What the test needs to know of an original: its members' classes,
    gasp tables and tags, whether its checksums are OpenType's."""
    with open(path, "rb") as handle:
        data = handle.read()
    members = []
    with Opened(path, lazy=True) as opened:
        for font in opened.members:
            reader = font.reader
            members.append({
                "class": hinting_class(font),
                "gasp": reader["gasp"] if "gasp" in reader else None,
                "tags": sorted(reader.keys()),
                "checksums": directory_checksums_right(font),
            })
        collection = opened.collection
    return {
        "path": path,
        "size": len(data),
        "sha": hashlib.sha256(data).hexdigest(),
        "collection": collection,
        "sum_right": collection or word_sum(data) == WHOLE_FONT_SUM,
        "members": members,
    }


def describe_job(path):
    try:
        return describe(path)
    except Exception as error:  # the original cannot be read: a finding of its own
        return {"path": path, "error": "%s: %s" % (type(error).__name__, error)}


# ---------------------------------------------------------------------------
# What each run must do


def is_hand_tuned(gasp):
    if gasp is None or len(gasp) < 4:
        return False
    version, ranges = struct.unpack(">HH", gasp[:4])
    return version == 1 and ranges > 1


def auto_gasp(member):
    """The gasp table --auto must leave in `member` (None: none)."""
    if member["class"] == "cff":
        return member["gasp"]
    if member["class"] == "instructed":
        return member["gasp"] if is_hand_tuned(member["gasp"]) else GASP_INSTRUCTED
    return GASP_UNINSTRUCTED


def note_of(font):
    """The members' distinct classes in member order."""
    seen = []
    for member in font["members"]:
        if member["class"] not in seen:
            seen.append(member["class"])
    return ", ".join(seen)


def all_cff(font):
    return all(m["class"] == "cff" for m in font["members"])


def checksums_right(font):
    return font["sum_right"] and all(m["checksums"] for m in font["members"])


def auto_verdict(font):
    if all_cff(font):
        return "kept"
    if checksums_right(font) and all(auto_gasp(m) == m["gasp"] for m in font["members"]):
        return "ok"
    return "done"


def plain_verdict(font):
    if checksums_right(font) and all(m["gasp"] == GASP_PLAIN for m in font["members"]):
        return "ok"
    return "done"


def hinting_of(font):
    """The JSON "hinting" of a font: the class every member shares, else None."""
    classes = {m["class"] for m in font["members"]}
    return classes.pop() if len(classes) == 1 else None


# ---------------------------------------------------------------------------
# Judging a written font


def judge(job):
    """fontTools, tables and gasp findings of one written font: a dict of
    check -> finding ('' for none)."""
    original, written, font, mode = job["original"], job["written"], job["font"], job["mode"]
    findings = {"fontTools": "", "tables": "", "gasp": ""}
    COLLECT.messages.clear()
    # fontTools with every checksum checked, every table fetched; a font
    # --auto leaves alone (cff) is read as its original would be, its bytes
    # being the original's (checked by the caller).
    kept = mode == "auto" and all_cff(font)
    try:
        with Opened(written, checkChecksums=0 if kept else 2) as after:
            if len(after.members) != len(font["members"]):
                raise RuntimeError("%d members, expected %d"
                                   % (len(after.members), len(font["members"])))
            for index, member in enumerate(after.members):
                for tag in sorted(member.reader.keys()):
                    try:
                        member.reader[tag]
                    except AssertionError as error:  # fontTools' wrong-checksum report
                        raise RuntimeError("member %d: %s" % (index, error))
                for tag in ("head", "maxp", "gasp"):
                    if tag in member.reader:
                        member[tag]
        if not font["collection"] and not kept:
            with open(written, "rb") as handle:
                total = word_sum(handle.read())
            if total != WHOLE_FONT_SUM:
                raise RuntimeError("the words sum to 0x%08X" % total)
        if COLLECT.messages:
            raise RuntimeError("fontTools warns: " + "; ".join(COLLECT.messages[:3]))
    except Exception as error:
        findings["fontTools"] = "%s: %s" % (type(error).__name__, error)

    # Tables against the original's, gasp against the class rule.
    try:
        with Opened(original, lazy=True) as before, Opened(written, lazy=True) as after:
            for index, (old, new, member) in enumerate(
                    zip(before.members, after.members, font["members"])):
                where = "member %d: " % index if font["collection"] else ""
                want = GASP_PLAIN if mode == "plain" else auto_gasp(member)
                old_tags = set(old.reader.keys())
                expected_tags = old_tags | ({"gasp"} if want is not None else set())
                new_tags = set(new.reader.keys())
                if new_tags != expected_tags and not findings["tables"]:
                    findings["tables"] = "%stables %s missing, %s added" % (
                        where, sorted(expected_tags - new_tags) or "none",
                        sorted(new_tags - expected_tags) or "none")
                for tag in sorted(old_tags & new_tags - {"gasp"}):
                    a, b = old.reader[tag], new.reader[tag]
                    if tag == "head" and not font["collection"] and len(a) >= 12:
                        a, b = a[:8] + a[12:], b[:8] + b[12:]
                    if a != b and not findings["tables"]:
                        findings["tables"] = "%s'%s' differs from the original's" % (where, tag)
                got = new.reader["gasp"] if "gasp" in new.reader else None
                if got != want and not findings["gasp"]:
                    findings["gasp"] = "%s%s gasp %s, expected %s" % (
                        where, member["class"], got.hex() if got else "none",
                        want.hex() if want else "none")
    except Exception as error:
        text = "%s: %s" % (type(error).__name__, error)
        findings["tables"] = findings["tables"] or text
        findings["gasp"] = findings["gasp"] or text
    return job["key"], findings


# ---------------------------------------------------------------------------
# Running programs


def run(argv, cwd):
    return subprocess.run(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def run_all(commands, cwd):
    with ThreadPoolExecutor(PROCESSES) as pool:
        return list(pool.map(lambda argv: run(argv, cwd), commands))


def first_line(text):
    line = text.decode("utf-8", "replace").split("\n", 1)[0]
    return line if len(line) <= 160 else line[:160] + "..."


def file_state(path):
    """(sha256, inode, mtime_ns) of a file, None when there is none."""
    try:
        info = os.stat(path)
    except FileNotFoundError:
        return None
    with open(path, "rb") as handle:
        return hashlib.sha256(handle.read()).hexdigest(), info.st_ino, info.st_mtime_ns


def summary_line(verdicts):
    count = {v: verdicts.count(v) for v in
             ("done", "ok", "kept", "would change", "failed", "skipped")}
    return ("%d fonts: %d done, %d ok, %d kept, %d would change, %d failed, %d skipped"
            % (len(verdicts), count["done"], count["ok"], count["kept"],
               count["would change"], count["failed"], count["skipped"]))


def deal(items, size):
    """`items` dealt out to one list per process, largest first to the
    lightest list, each list kept in the order it was dealt."""
    lists = [[] for _ in range(min(PROCESSES, len(items)))]
    weights = [0] * len(lists)
    for item in sorted(items, key=size, reverse=True):
        k = weights.index(min(weights))
        lists[k].append(item)
        weights[k] += size(item)
    return lists


def run_many(binary, options, cases, expected, folder, check):
    """Runs `gaspall OPTIONS -- NAME...` (`gaspall NAME...` without options)
    over `cases` dealt out to one process per processor, in `folder`.
    `expected(case)` gives (the exact line the case must get, or a function
    returning what is wrong with its line; its verdict, for the count on
    standard error and the exit status). Records in `check` each case's
    finding about its line, or else its run's."""
    groups = deal(cases, lambda c: c.size)
    # With no option the names follow the program's name directly: `gaspall A B`.
    commands = [[binary] + options + (["--"] if options else []) + [c.name for c in group]
                for group in groups]
    results = run_all(commands, folder)
    for group, result in zip(groups, results):
        lines = result.stdout.decode("utf-8", "replace").split("\n")
        if lines and lines[-1] == "":
            lines.pop()
        wrong_line = False
        line_findings = []
        for place, case in enumerate(group):
            line = lines[place] if place < len(lines) else None
            want, verdict = expected(case)
            if line is None:
                finding = "no line"
            elif callable(want):
                finding = want(line)
            else:
                finding = "" if line == want else "says %r, expected %r" % (line, want)
            wrong_line = wrong_line or bool(finding)
            line_findings.append((case, finding, verdict))
        verdicts = [v for _, _, v in line_findings]
        run_finding = ""
        if len(lines) > len(group):
            run_finding = "its run printed %d lines for %d fonts" % (len(lines), len(group))
        status = 1 if "would change" in verdicts or "failed" in verdicts else 0
        if "--check" in options and "failed" in verdicts:
            status = 2
        if result.returncode != status:
            run_finding = run_finding or "its run of %d fonts ended with status %d" % (
                len(group), result.returncode)
        want_err = (summary_line(verdicts) + "\n").encode() if len(group) > 1 else b""
        if result.stderr != want_err:
            run_finding = run_finding or "its run's standard error is %r, expected %r" % (
                first_line(result.stderr), want_err.decode().strip())
        for case, finding, _ in line_findings:
            if not finding and not wrong_line:
                finding = run_finding
            check.record(case, finding)


# ---------------------------------------------------------------------------
# The cases


class Case:
    """One original (a packaged font or one derived here) and its copies."""

    def __init__(self, original, name, derived):
        self.original = original
        self.name = name  # the copy's name in each scratch folder
        self.derived = derived
        self.font = None  # describe()
        self.size = os.path.getsize(original)
        self.auto_state = None  # the copy after the first --auto run

    @property
    def label(self):
        return "derived " + os.path.basename(self.original) if self.derived else self.original


class Check:
    """The findings of one check over the cases."""

    def __init__(self, title):
        self.title = title
        self.skipped = ""
        self.checked = self.passed = 0
        self.findings = []

    def record(self, case, finding):
        self.checked += 1
        if finding:
            self.findings.append("%s: %s" % (case.label, finding))
        else:
            self.passed += 1

    def count(self):
        return "SKIPPED" if self.skipped else "%d/%d" % (self.passed, self.checked)

    def failed(self):
        return bool(self.findings) or (bool(self.skipped) and ON_CI) or (
            not self.skipped and self.checked == 0)


def find_fonts(root):
    found = []
    for folder, subfolders, files in os.walk(root):
        subfolders.sort()
        for name in files:
            path = os.path.join(folder, name)
            if name.lower().endswith(EXTENSIONS) and os.path.isfile(path):
                found.append(path)
    return sorted(found)


def save_with_zero_adjustment(font, path):
    """Saves `font` and sets head's checkSumAdjustment to zero, so that the
    directory checksums stay right and the whole-font sum is wrong."""
    font.save(path)
    with open(path, "r+b") as handle:
        data = handle.read()
        count = struct.unpack(">H", data[4:6])[0]
        for k in range(count):
            tag, _, offset, _ = struct.unpack(">4sIII", data[12 + 16 * k:28 + 16 * k])
            if tag == b"head":
                handle.seek(offset + 8)
                handle.write(b"\0\0\0\0")


def derive_fonts(originals, folder):
    """Fonts made from packaged ones for the cases no packaged font shows;
    returns (path, what) pairs, skipping those whose sources are missing."""
    by_name = {os.path.basename(p): p for p in originals}
    made = []
    instructed = by_name.get("LiberationSans-Regular.ttf") or by_name.get("DejaVuSans.ttf")
    uninstructed = by_name.get("DejaVuSansCondensed.ttf")
    cjk = [p for p in originals if os.path.basename(p).startswith("Noto") and is_collection(p)]

    def hand_tuned(source, target):
        with TTFont(source, lazy=True, recalcBBoxes=False, recalcTimestamp=False) as font:
            font["gasp"].version = 1
            font["gasp"].gaspRange = {8: 0x000A, 16: 0x0007, 0xFFFF: 0x000F}
            save_with_zero_adjustment(font, target)

    if instructed:
        path = os.path.join(folder, "hand-tuned-instructed.ttf")
        hand_tuned(instructed, path)
        made.append(path)
    if uninstructed:
        path = os.path.join(folder, "hand-tuned-uninstructed.ttf")
        hand_tuned(uninstructed, path)
        made.append(path)
        # Instructions on one composite glyph and on no simple one.
        path = os.path.join(folder, "composite-instructed.ttf")
        with TTFont(uninstructed, lazy=True, recalcBBoxes=False,
                    recalcTimestamp=False) as font:
            glyf = font["glyf"]
            name = next(n for n in glyf.glyphOrder if glyf[n].isComposite())
            program = ttProgram.Program()
            program.fromBytecode(b"\x00")  # SVTCA[y]
            glyf[name].program = program
            font["maxp"].maxSizeOfInstructions = max(font["maxp"].maxSizeOfInstructions, 1)
            font.save(path)
        made.append(path)
    if cjk:
        cff = os.path.join(folder, "cff-wrong-sum.otf")
        with TTFont(min(cjk, key=os.path.getsize), fontNumber=0, lazy=True,
                    recalcBBoxes=False, recalcTimestamp=False) as font:
            save_with_zero_adjustment(font, cff)
        made.append(cff)
        if instructed and uninstructed:
            path = os.path.join(folder, "mixed.ttc")
            collection = TTCollection()
            collection.fonts = [TTFont(by_name.get("DejaVuSans.ttf", instructed), lazy=True),
                                TTFont(cff, lazy=True), TTFont(uninstructed, lazy=True)]
            collection.save(path)
            for font in collection.fonts:
                font.close()
            made.append(path)
    return made


def copy_to(case, folder, mode=None):
    path = os.path.join(folder, case.name)
    shutil.copyfile(case.original, path)
    if mode is not None:
        os.chmod(path, mode)
    return path


def entries(folder):
    return sorted(os.listdir(folder))


# ---------------------------------------------------------------------------
# OTS


def ots_errors(output):
    return [line[7:] for line in output.decode("utf-8", "replace").splitlines()
            if line.startswith("ERROR: ")]


def ots_judge(ots, scratch, case, written):
    """ots-sanitize on the original and on `written`, member by member, and
    OTS's output must hold the written gasp table. Returns (members,
    accepted before, accepted after, findings)."""
    members = len(case.font["members"]) if case.font["collection"] else 1
    before_ok = after_ok = 0
    findings = []
    for index in range(members):
        extra = [str(index)] if case.font["collection"] else []
        out_before = os.path.join(scratch, "%s.%d.before" % (case.name, index))
        out_after = os.path.join(scratch, "%s.%d.after" % (case.name, index))
        before = run([ots, case.original, out_before] + extra, scratch)
        after = run([ots, written, out_after] + extra, scratch)
        where = "member %d: " % index if case.font["collection"] else ""
        old_errors, new_errors = ots_errors(before.stdout + before.stderr), ots_errors(
            after.stdout + after.stderr)
        before_ok += before.returncode == 0
        after_ok += after.returncode == 0
        only_misaligned = bool(old_errors) and all(
            e.endswith(": misaligned table") for e in old_errors)
        if after.returncode != 0:
            if before.returncode == 0 or only_misaligned:
                findings.append("%srejected after the run, accepted before: %s"
                                % (where, "; ".join(new_errors) or first_line(after.stdout)))
            else:
                added = [e for e in new_errors if e not in old_errors]
                if added:
                    findings.append("%sa new rejection: %s (before: %s)"
                                    % (where, "; ".join(added), "; ".join(old_errors)))
        else:
            try:
                with Opened(written, lazy=True) as mine, Opened(out_after, lazy=True) as sane:
                    ours = mine.members[index].reader
                    theirs = sane.members[0].reader
                    got = theirs["gasp"] if "gasp" in theirs else None
                    want = ours["gasp"] if "gasp" in ours else None
                    if got != want:
                        findings.append("%sOTS's output has gasp %s, the font %s" % (
                            where, got.hex() if got else "none", want.hex() if want else "none"))
            except Exception as error:
                findings.append("%sOTS's output unreadable: %s" % (where, error))
        for path in (out_before, out_after):
            if os.path.exists(path):
                os.remove(path)
    return members, before_ok, after_ok, findings


# ---------------------------------------------------------------------------
# The test


def main():
    if len(sys.argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    binary, root = os.path.abspath(sys.argv[1]), sys.argv[2]
    ots = sys.argv[3] if len(sys.argv) == 4 else ""
    if FONTTOOLS_MISSING:
        print("corpus auto: SKIPPED: fontTools cannot be imported: %s" % FONTTOOLS_MISSING)
        return 1 if ON_CI else 77
    worker_init()
    help_text = run([binary, "--help"], "/").stdout
    for option in (b"--auto", b"--output"):
        if option not in help_text:
            print("note: gaspall --help does not mention %s" % option.decode())

    scratch = tempfile.mkdtemp(prefix="gaspall-auto-corpus-")
    try:
        return test(binary, root, ots, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def test(binary, root, ots, scratch):
    folders = {k: os.path.join(scratch, k) for k in
               ("derived", "auto", "plain", "src", "new", "ots")}
    for folder in folders.values():
        os.mkdir(folder)
    originals = find_fonts(root)
    cases = []
    counts = {True: 0, False: 0}
    for path in originals:
        collection = is_collection(path)
        prefix = ("c%02d-" if collection else "%03d-") % counts[collection]
        counts[collection] += 1
        cases.append(Case(path, prefix + os.path.basename(path), False))
    for index, path in enumerate(derive_fonts(originals, folders["derived"])):
        cases.append(Case(path, "d%d-%s" % (index, os.path.basename(path)), True))

    checks = {}

    def check(key, title):
        checks[key] = Check(title)
        return checks[key]

    read = check("read", "the originals are read and classified")
    with multiprocessing.Pool(PROCESSES, initializer=worker_init) as pool:
        described = pool.map(describe_job, [c.original for c in cases], chunksize=1)
    for case, font in zip(cases, described):
        read.record(case, font.get("error", ""))
        case.font = font if "error" not in font else None
    unreadable = [c for c in cases if c.font is None]
    cases = [c for c in cases if c.font is not None]

    # a) --auto in place.
    auto = folders["auto"]
    copied = {}
    for case in cases:
        copied[case.name] = file_state(copy_to(case, auto))
    lines = check("auto", "--auto: each font's line and verdict, each run's count")
    run_many(binary, ["--auto"], cases,
             lambda c: ("%s: %s (%s)" % (c.name, auto_verdict(c.font), note_of(c.font)),
                        auto_verdict(c.font)), auto, lines)
    files = check("files", "--auto: done keeps the original as .$00; ok and kept move nothing")
    expected_entries = []
    for case in cases:
        path = os.path.join(auto, case.name)
        state = file_state(path)
        backup = file_state(path + ".$00")
        case.auto_state = state
        expected_entries.append(case.name)
        finding = ""
        if state is None:
            finding = "the font is gone"
        elif auto_verdict(case.font) == "done":
            expected_entries.append(case.name + ".$00")
            if backup is None:
                finding = "no backup"
            elif backup[0] != case.font["sha"]:
                finding = "the backup differs from the original"
        elif backup is not None:
            finding = "moved to .$00"
        elif state != copied[case.name]:
            finding = "the font changed (bytes, inode or mtime)"
        files.record(case, finding)
    stray = sorted(set(entries(auto)) ^ set(expected_entries))
    if stray:
        files.findings.append("%s: files that came or went: %s"
                              % (auto, ", ".join(stray[:10])))

    written = [c for c in cases if c.auto_state is not None]
    jobs = [{"key": i, "original": c.original, "written": os.path.join(auto, c.name),
             "font": c.font, "mode": "auto"} for i, c in enumerate(written)]
    auto_fonttools = check("auto_fonttools", "--auto: fontTools, checkChecksums=2, every table")
    auto_tables = check("auto_tables", "--auto: every table but gasp keeps its bytes")
    auto_gasp_check = check("auto_gasp", "--auto: the class's gasp table")
    with multiprocessing.Pool(PROCESSES, initializer=worker_init) as pool:
        judged = dict(pool.imap_unordered(
            judge, sorted(jobs, key=lambda j: -written[j["key"]].size), chunksize=1))
    for i, case in enumerate(written):
        auto_fonttools.record(case, judged[i]["fontTools"])
        auto_tables.record(case, judged[i]["tables"])
        auto_gasp_check.record(case, judged[i]["gasp"])

    # OTS on every file the run changed.
    ots_check = check("ots", "ots-sanitize accepts what it accepted, and keeps gasp")
    ots_counts = [0, 0, 0]  # members, accepted before, accepted after
    if not ots or not os.access(ots, os.X_OK):
        ots_check.skipped = "ots-sanitize not found"
    else:
        changed = [c for c in written if c.auto_state[0] != c.font["sha"]]
        with ThreadPoolExecutor(PROCESSES) as pool:
            results = list(pool.map(
                lambda c: ots_judge(ots, folders["ots"], c, os.path.join(auto, c.name)),
                sorted(changed, key=lambda c: -c.size)))
        for case, (members, before_ok, after_ok, findings) in zip(
                sorted(changed, key=lambda c: -c.size), results):
            ots_counts[0] += members
            ots_counts[1] += before_ok
            ots_counts[2] += after_ok
            ots_check.record(case, "; ".join(findings[:3]))

    # --check --auto, its JSON, and --auto again: all ok, nothing written.
    def unchanged(case):
        path = os.path.join(auto, case.name)
        if file_state(path) != case.auto_state:
            return "the font changed (bytes, inode or mtime)"
        if os.path.exists(path + ".$01"):
            return "moved again to .$01"
        return ""

    def after_run(check_, line_check):
        for case in written:
            finding = line_check.get(case.name, "") or unchanged(case)
            check_.record(case, finding)
        now = sorted(set(entries(auto)) ^ set(expected_entries))
        if now:
            check_.findings.append("%s: files that came or went: %s" % (auto, ", ".join(now[:10])))

    class LineFindings:
        def __init__(self):
            self.by_name = {}

        def record(self, case, finding):
            self.by_name[case.name] = finding

        def get(self, name, default):
            return self.by_name.get(name, default)

    ok_note = lambda c: ("%s: ok (%s)" % (c.name, note_of(c.font)), "ok")
    recheck = check("check", "--check --auto: every font ok, exit 0, nothing written")
    found = LineFindings()
    run_many(binary, ["--check", "--auto"], written, ok_note, auto, found)
    after_run(recheck, found)

    def json_line(case):
        def judge_line(line):
            try:
                record = json.loads(line)
            except ValueError:
                return "not JSON: %r" % line[:80]
            want = {"name": case.name, "verdict": "ok", "hinting": hinting_of(case.font)}
            got = {k: record.get(k, "(missing)") for k in want}
            if got != want:
                return "says %s, expected %s" % (got, want)
            if case.font["collection"]:
                classes = [m.get("hinting", "(missing)") for m in record.get("members") or []]
                expected = [m["class"] for m in case.font["members"]]
                if classes != expected:
                    return "members' hinting %s, expected %s" % (classes, expected)
            return ""
        return judge_line, "ok"

    json_check = check("json", "--check --auto --json: ok and each hinting")
    found = LineFindings()
    run_many(binary, ["--check", "--auto", "--json"], written, json_line, auto, found)
    after_run(json_check, found)

    again = check("again", "--auto again: ok or kept, nothing written")
    found = LineFindings()
    run_many(binary, ["--auto"], written,
             lambda c: ("%s: %s (%s)" % (c.name, "kept" if all_cff(c.font) else "ok",
                                         note_of(c.font)),
                        "kept" if all_cff(c.font) else "ok"), auto, found)
    after_run(again, found)

    # b) The plain table, many fonts to a run.
    plain = folders["plain"]
    copied = {case.name: file_state(copy_to(case, plain)) for case in cases}
    plain_lines = check("plain", "FONT...: each line done (or ok), the original as .$00")
    found = LineFindings()
    run_many(binary, [], cases, lambda c: ("%s: %s" % (c.name, plain_verdict(c.font)),
                                           plain_verdict(c.font)), plain, found)
    expected_entries = []
    for case in cases:
        finding = found.get(case.name, "")
        path = os.path.join(plain, case.name)
        backup = file_state(path + ".$00")
        expected_entries.append(case.name)
        if plain_verdict(case.font) == "done":
            expected_entries.append(case.name + ".$00")
            if not finding and (backup is None or backup[0] != case.font["sha"]):
                finding = "no backup" if backup is None else "the backup differs from the original"
        elif not finding and (backup is not None or file_state(path) != copied[case.name]):
            finding = "said ok, and moved or changed the font"
        plain_lines.record(case, finding)
    stray = sorted(set(entries(plain)) ^ set(expected_entries))
    if stray:
        plain_lines.findings.append("%s: files that came or went: %s"
                                    % (plain, ", ".join(stray[:10])))
    jobs = [{"key": i, "original": c.original, "written": os.path.join(plain, c.name),
             "font": c.font, "mode": "plain"} for i, c in enumerate(cases)]
    plain_fonttools = check("plain_fonttools", "FONT...: fontTools, checkChecksums=2")
    plain_tables = check("plain_tables", "FONT...: every table but gasp keeps its bytes")
    plain_gasp = check("plain_gasp", "FONT...: v0 65535:0x0003 in every member")
    with multiprocessing.Pool(PROCESSES, initializer=worker_init) as pool:
        judged = dict(pool.imap_unordered(
            judge, sorted(jobs, key=lambda j: -cases[j["key"]].size), chunksize=1))
    for i, case in enumerate(cases):
        plain_fonttools.record(case, judged[i]["fontTools"])
        plain_tables.record(case, judged[i]["tables"])
        plain_gasp.record(case, judged[i]["gasp"])
    shutil.rmtree(plain, ignore_errors=True)

    # c) -o: a sample, each font alone.
    sample = [c for i, c in enumerate(c for c in written if not c.font["collection"]
                                      and not c.derived) if i % 10 == 0]
    sample += [c for c in written if c.font["collection"] or c.derived]
    out_check = check("output", "--auto -o NEW SRC: SRC untouched, NEW what --auto wrote")
    for k, case in enumerate(sample):
        copy_to(case, folders["src"], 0o640)
        if k % 2:
            with open(os.path.join(folders["new"], case.name), "wb") as handle:
                handle.write(b"an older file at the output name\n")
    source_states = {c.name: file_state(os.path.join(folders["src"], c.name)) for c in sample}
    results = run_all([[binary, "--auto", "-o", "new/" + c.name, "src/" + c.name]
                       for c in sample], scratch)
    jobs = []
    for k, (case, result) in enumerate(zip(sample, results)):
        src, new = "src/" + case.name, "new/" + case.name
        verdict = auto_verdict(case.font)
        # The line names the source. A cff font is left alone: its copy at
        # NEW may say kept (as in place) or ok (as a font already right).
        verdicts = ("kept", "ok") if verdict == "kept" else (verdict,)
        accepted = ["%s: %s (%s)\n" % (src, v, note_of(case.font)) for v in verdicts]
        finding = ""
        if result.returncode != 0 or result.stdout.decode("utf-8", "replace") not in accepted:
            finding = "status %d, says %r, expected %r" % (
                result.returncode, first_line(result.stdout), accepted[0].strip())
        elif result.stderr:
            finding = "printed on standard error: %s" % first_line(result.stderr)
        elif file_state(os.path.join(scratch, src)) != source_states[case.name]:
            finding = "the source changed (bytes, inode or mtime)"
        elif os.path.exists(os.path.join(scratch, src + ".$00")):
            finding = "the source was moved to .$00"
        else:
            state = file_state(os.path.join(scratch, new))
            mode = os.stat(os.path.join(scratch, new)).st_mode & 0o7777 if state else None
            if state is None:
                finding = "nothing at the output"
            elif state[0] != case.auto_state[0]:
                finding = "the output differs from what --auto wrote in place"
            elif mode != 0o640:
                finding = "the output has mode %o, the source 640" % mode
            else:
                jobs.append({"key": k, "original": case.original,
                             "written": os.path.join(scratch, new), "font": case.font,
                             "mode": "auto"})
        out_check.record(case, finding)
    for folder, names in ((folders["src"], [c.name for c in sample]),
                          (folders["new"], [c.name for c in sample])):
        stray = sorted(set(entries(folder)) - set(names))
        if stray:
            out_check.findings.append("%s: files left behind: %s" % (folder, ", ".join(stray)))
    out_fonttools = check("output_fonttools", "--auto -o: the output's fontTools, tables, gasp")
    with multiprocessing.Pool(PROCESSES, initializer=worker_init) as pool:
        judged = dict(pool.imap_unordered(judge, jobs, chunksize=1))
    for k, findings in sorted(judged.items()):
        out_fonttools.record(sample[k], "; ".join(f for f in findings.values() if f))

    # The report.
    failed = passed = 0
    for item in checks.values():
        state = "FAILED" if item.failed() else ("SKIPPED" if item.skipped else "ok")
        print("%s: %s (%s)" % (state, item.title, item.count()))
        if item.skipped:
            print("  " + item.skipped)
        for finding in item.findings[:SHOWN]:
            print("  " + finding)
        if len(item.findings) > SHOWN:
            print("  ... and %d more" % (len(item.findings) - SHOWN))
        failed += item.failed()
        passed += not item.failed()

    packaged = [c for c in cases if not c.derived]
    derived = [c for c in cases if c.derived]
    collections = [c for c in packaged if c.font["collection"]]
    members = sum(len(c.font["members"]) for c in collections)
    classes = {}
    for case in packaged:
        for member in case.font["members"]:
            classes[member["class"]] = classes.get(member["class"], 0) + 1
    verdicts = [auto_verdict(c.font) for c in written]
    ots_text = "ots SKIPPED" if ots_check.skipped else (
        "ots %s (changed files' members accepted %d/%d before, %d/%d after)"
        % (ots_check.count(), ots_counts[1], ots_counts[0], ots_counts[2], ots_counts[0]))
    print("corpus auto: %d fonts (%d single, %d collections of %d members; %d faces: %s), "
          "%d derived, %d unreadable; --auto lines %s (%d done, %d ok, %d kept), files %s, "
          "fontTools %s, tables %s, gasp %s, %s, --check %s, --json %s, again %s; "
          "plain many-font run lines %s, fontTools %s, tables %s, gasp %s; "
          "-o on %d: runs %s, fontTools %s"
          % (len(packaged), len(packaged) - len(collections), len(collections), members,
             sum(classes.values()),
             ", ".join("%d %s" % (classes.get(k, 0), k)
                       for k in ("instructed", "uninstructed", "cff")), len(derived),
             len(unreadable), lines.count(), verdicts.count("done"), verdicts.count("ok"),
             verdicts.count("kept"), files.count(), auto_fonttools.count(),
             auto_tables.count(), auto_gasp_check.count(), ots_text, recheck.count(),
             json_check.count(), again.count(), plain_lines.count(), plain_fonttools.count(),
             plain_tables.count(), plain_gasp.count(), len(sample), out_check.count(),
             out_fonttools.count()))
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
