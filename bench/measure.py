"""Times gaspall against the fair floor and two peers, on single fonts, on
every .ttf font of this machine, on a batch of all of them, on every font of
the machine in one process and on hostile files, and accounts for where a
small font's time goes beyond the floor.

    measure.py --gaspall BIN --floor BIN --cputime BIN --nothing BIN
               --fonttools-script PY [--gftools BIN] [--checksum-timer BIN]
               --inputs DIR --work DIR --disk-work DIR [--commit REV]

The floor (bench/floor.cc) takes the safe steps of an in-place rewrite and
nothing more, for each font it is given, in one process: it opens the
folder, holds the name and opens the bytes through it, moves the font aside
(renameat2, RENAME_NOREPLACE), reads it with one read into a buffer given
every 2 MiB page the kernel can give (one buffer for all its fonts), makes
the new file unnamed (O_TMPFILE), writes it with one write, gives it the
original's mode, flushes it, names it through /proc, renames it over the
font's name and flushes the folder. It runs twice, as two commands, so that
floor-against-floor shows how far the figures can be trusted.

Single fonts: DejaVuSans, the .ttf of median size under /usr/share/fonts,
the largest .ttf there, NotoSerifTangut, the two generated 64 MiB fonts (the
large table 16 bytes further on in gaspall's output, and the same tables out
of tag order, which the rewrite moves the other way) and the collections
wqy-zenhei.ttc and ukai.ttc (a font that is missing is skipped, and the
output says so), each run through gaspall and the floor twice, on tmpfs
(--work) and on a disk's file system (--disk-work), the two folders taking
turns within each round; the single fonts also through fontTools and
gftools-fix-gasp, on tmpfs only. How far gaspall's output moves each font's
tables is read from one more run and shown. Corpus: every .ttf under
/usr/share/fonts, a few rounds each; the fonts with the highest gaspall/floor are measured again
with more rounds. Batch: every .ttf copied to a scratch folder, then
`find DIR -name '*.ttf' -print0 | xargs -0 -n1 -P(nproc) CMD` with gaspall,
the floor twice and /bin/true; then `gaspall --symmetric` with one font a
process against many. Every font in one process: every font under
/usr/share/fonts (collections too) copied afresh, then one gaspall process
with options that no font satisfies against one floor process over the same
copies. Account: start-up against a static program that does nothing, system calls counted by strace, and the tool's read and
checksums timed alone against the floor's read (bench/checksum_time.cc).

Every run works on a fresh copy of its font (or of the whole batch folder),
made before the clock starts; the commands take turns within each round,
and the first command of a round moves on by one each round. The cost of a
run is the CPU time (user + system), the peak RSS and the minor page faults
of that child and of every process it waited for, as wait4 reports them
through the small `cputime` helper, which also gives the wall time. Medians
are printed, with the ratios, as Markdown, ending in a goals block. Nothing
is asserted on timing; a run whose output is wrong stops the benchmark.

BENCH_SCALE (environment, default 1) multiplies the number of rounds.
"""
import argparse
import os
import platform
import shutil
import statistics
import struct
import subprocess
import sys
import time
from collections import Counter
from pathlib import Path

FONTTOOLS_PYTHON = "/usr/bin/python3"
FONTS_ROOT = Path("/usr/share/fonts")
DEJAVU = FONTS_ROOT / "truetype/dejavu/DejaVuSans.ttf"
SPREAD_STEP = 25
GASP_BODY = bytes([0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0x00, 0x03])
MIB = 1024 * 1024
# Runs the batch: sh -c BATCH_SCRIPT sh DIR JOBS COMMAND [ARG...]
BATCH_SCRIPT = ('dir=$1 jobs=$2; shift 2; '
                'find "$dir" -name "*.ttf" -print0 | xargs -0 -n1 -P"$jobs" "$@"')

# The same batch with many fonts a process: each of `jobs` processes takes
# its share of the fonts. sh -c MANY_SCRIPT sh DIR JOBS PER COMMAND [ARG...]
MANY_SCRIPT = ('dir=$1 jobs=$2 per=$3; shift 3; '
               'find "$dir" -name "*.ttf" -print0 | xargs -0 -n"$per" -P"$jobs" "$@"')
SYMMETRIC_BODY = bytes([0x00, 0x01, 0x00, 0x01, 0xFF, 0xFF, 0x00, 0x0F])

# Every font of the machine in one process: the options, a table that no
# font has (every font's line must say "done"), and the table they give.
ALL_SUFFIXES = (".ttf", ".otf", ".ttc", ".otc")
RANGES_OPTIONS = ["--ranges", "7:0x1,65535:0xA", "--"]
RANGES_BODY = bytes([0x00, 0x01, 0x00, 0x02, 0x00, 0x07, 0x00, 0x01, 0xFF, 0xFF, 0x00, 0x0A])
ONE_PROCESS_ROUNDS = 21

# Goals, printed beside the figures and never asserted. Ratios are of
# medians of CPU time, against the fair floor of the same interleaved run.
GOAL_FLOOR_CASE = 1.00     # gaspall/floor, every single font on each file system, the corpus median
GOAL_FLOOR_LARGE = 0.95    # gaspall/floor, single fonts and collections of LARGE_FONT and more
GOAL_FLOOR_ONE_PROCESS = 0.95  # gaspall/floor, every font of the machine rewritten by one process
LARGE_FONT = 5 * MIB
GOAL_FLOOR_ANY = 1.15      # gaspall/floor, every corpus font
GOAL_FLOOR_BATCH = 1.10    # gaspall/floor, batch CPU time
GOAL_PEERS = 12.0          # peer/gaspall CPU time, each font the peers run on
GOAL_MEMORY_OVER = 8 * MIB  # peak RSS over the font's size

# The corpus: rounds per font, and how many of the highest gaspall/floor
# are measured again, with more rounds.
CORPUS_ROUNDS = 7
CONFIRM_FONTS = 5
CONFIRM_ROUNDS = 81


# ---------------------------------------------------------------------------
# Reading fonts back

class Malformed(Exception):
    pass


def unpack(fmt: str, data: bytes, offset: int) -> tuple:
    if offset < 0 or offset + struct.calcsize(fmt) > len(data):
        raise Malformed(f"{struct.calcsize(fmt)} bytes at {offset} past the end ({len(data)} bytes)")
    return struct.unpack_from(fmt, data, offset)


def directory(font: bytes, start: int = 0) -> list:
    """(tag, offset, length) of every directory entry of the sfnt at `start`."""
    count = unpack(">H", font, start + 4)[0]
    return [unpack(">4s4xII", font, start + 12 + 16 * i) for i in range(count)]


def tables(font: bytes, start: int = 0) -> list:
    """(tag, body) of every table of the sfnt at `start`, in directory order."""
    result = []
    for tag, offset, length in directory(font, start):
        if offset + length > len(font):
            raise Malformed(f"table {tag!r} ends past the end of the file")
        result.append((tag, font[offset:offset + length]))
    return result


def first_gasp(font: bytes):
    for tag, offset, length in directory(font):
        if tag == b"gasp":
            return font[offset:offset + length]
    return None


def check_edited(source: bytes, target: Path, sorted_tags: bool, body: bytes = GASP_BODY) -> str:
    """'' when target's backup (.$00) holds the source and target is the
    source with `body` (00 00 00 01 FF FF 00 03 unless told) as its first
    gasp table; otherwise what is wrong."""
    backup = target.with_name(target.name + ".$00")
    if not backup.exists() or backup.read_bytes() != source:
        return "backup missing or changed"
    font = target.read_bytes()
    try:
        if first_gasp(font) != body:
            return f"first gasp table is not {body.hex(' ')}"
        tags = [tag for tag, _, _ in directory(font)]
    except Malformed as error:
        return f"output unreadable: {error}"
    if sorted_tags and tags != sorted(tags):
        return "directory not in tag order"
    return ""


def collection_fonts(data: bytes, count: int) -> list:
    """The start offsets of the `count` fonts of a TrueType Collection."""
    return [unpack(">I", data, 12 + 4 * i)[0] for i in range(count)]


def without_first_gasp(entries: list) -> list:
    tags = [tag for tag, _ in entries]
    if b"gasp" not in tags:
        return entries
    first = tags.index(b"gasp")
    return entries[:first] + entries[first + 1:]


def check_collection(source: bytes, output: bytes, body: bytes = GASP_BODY) -> str:
    """'' when `output` is the collection `source` with the first gasp table
    of every font set to `body` (00 00 00 01 FF FF 00 03 unless told; added
    where missing) and every other table unchanged; otherwise what is
    wrong."""
    if output[:4] != b"ttcf":
        return f"output of {len(output)} bytes begins with {output[:4]!r}, not b'ttcf'"
    try:
        count_in, count_out = unpack(">I", source, 8)[0], unpack(">I", output, 8)[0]
        if count_out != count_in:
            return f"output of {len(output)} bytes claims {count_out} fonts, source {count_in}"
        starts_in = collection_fonts(source, count_in)
        starts_out = collection_fonts(output, count_out)
        for number, (start_in, start_out) in enumerate(zip(starts_in, starts_out)):
            before, after = tables(source, start_in), tables(output, start_out)
            gasps = [body for tag, body in after if tag == b"gasp"]
            if not gasps or gasps[0] != body:
                return f"font {number}: first gasp table is not {body.hex(' ')}"
            if sorted(without_first_gasp(before)) != sorted(without_first_gasp(after)):
                return f"font {number}: tables other than the first gasp differ"
    except Malformed as error:
        return f"output of {len(output)} bytes, unreadable as a collection: {error}"
    return ""


def gasp_ranges(body: bytes) -> list:
    count = unpack(">H", body, 2)[0]
    return [unpack(">HH", body, 4 + 4 * i) for i in range(count)]


# ---------------------------------------------------------------------------
# Judging one run: each judge returns '' or what is wrong. `full` asks for
# the files to be checked too, not only the exit status and the output.

def plain_exit(status: int, out: bytes) -> str:
    return "" if status == 0 and not out else f"exit status {status}, output {out[:200]!r}"


def judge_floor(source: bytes, target: Path, status: int, out: bytes, full: bool) -> str:
    problem = plain_exit(status, out)
    if problem or not full:
        return problem
    backup = target.with_name(target.name + ".$00")
    if target.read_bytes() != source or backup.read_bytes() != source:
        return "copy differs"
    return ""


def judge_gaspall(source: bytes, target: Path, status: int, out: bytes, full: bool) -> str:
    problem = plain_exit(status, out)
    return check_edited(source, target, True) if full and not problem else problem


def judge_fonttools(source: bytes, target: Path, status: int, out: bytes, full: bool) -> str:
    problem = plain_exit(status, out)
    return check_edited(source, target, False) if full and not problem else problem


def judge_gftools(source: bytes, target: Path, status: int, out: bytes, full: bool) -> str:
    # It says so on standard output when it has to add the table.
    said = [line for line in out.decode(errors="replace").splitlines() if line.strip()]
    if status != 0 or any(not line.startswith("ER: ") for line in said):
        return f"exit status {status}, output {out[:200]!r}"
    if not full:
        return ""
    fixed = target.with_name(target.name + ".fix")
    if target.read_bytes() != source:
        return "font changed (the edit should be in FONT.fix)"
    if not fixed.exists():
        return "no FONT.fix written"
    try:
        gasp = first_gasp(fixed.read_bytes())
        if gasp is None or (0xFFFF, 3) not in gasp_ranges(gasp):
            return "FONT.fix has no gasp range up to 65535 with behaviour 3"
    except Malformed as error:
        return f"FONT.fix unreadable: {error}"
    return ""


def judge_gaspall_collection(source: bytes, target: Path, status: int, out: bytes, full: bool) -> str:
    problem = plain_exit(status, out)
    if problem:
        lines = out.split(b"\n", 1)
        if status == 1 and len(lines) == 2 and lines[1].endswith(b"\r\n"):
            return "exit status 1: " + lines[1].rstrip(b"\r\n").decode(errors="replace")
        return problem
    backup = target.with_name(target.name + ".$00")
    if not backup.exists() or backup.read_bytes() != source:
        return "exit status 0, backup missing or changed"
    problem = check_collection(source, target.read_bytes())
    return "exit status 0, " + problem if problem else ""


# ---------------------------------------------------------------------------
# Running

class Run:
    def __init__(self, cputime: Path, argv: list, out: Path):
        result = subprocess.run([str(cputime), str(out), *argv],
                                check=True, capture_output=True, text=True)
        micros, rss_kib, status, wall_micros, faults = (int(x) for x in result.stdout.split())
        self.cpu = micros / 1e6
        self.rss = rss_kib * 1024
        self.status = status
        self.wall = wall_micros / 1e6
        self.faults = faults
        self.out = out.read_bytes()


class Runner:
    def __init__(self, cputime: Path, work: Path):
        self.cputime = cputime
        self.work = work
        self.folder = work / "run"
        self.target = self.folder / "font.ttf"

    def fresh(self, font: Path) -> Path:
        """A fresh copy of `font` alone in the run folder, named font.ttf (or
        font.ttc for a collection); also kept as self.target."""
        if self.folder.is_dir():
            # Only files are ever made in it: emptying it is cheaper than
            # making it anew.
            for entry in os.scandir(self.folder):
                if entry.is_dir(follow_symlinks=False):
                    shutil.rmtree(entry.path)
                else:
                    os.unlink(entry.path)
        else:
            self.folder.mkdir(parents=True)
        self.target = self.folder / ("font" + font.suffix)
        shutil.copyfile(font, self.target)
        return self.target

    def run(self, argv_before_font: list, font: Path) -> Run:
        """Runs the command on a fresh copy of `font`."""
        target = self.fresh(font)
        return Run(self.cputime, [*argv_before_font, str(target)], self.work / "stdout")


class Results:
    """What one command gave on one input: CPU and wall seconds, peak RSS
    bytes, minor page faults, and how many runs ended how ('' for a good
    run)."""

    def __init__(self):
        self.cpu, self.wall, self.rss, self.faults = [], [], [], []
        self.outcomes = Counter()

    def add(self, run: Run, problem: str) -> None:
        self.cpu.append(run.cpu)
        self.wall.append(run.wall)
        self.rss.append(run.rss)
        self.faults.append(run.faults)
        self.outcomes[problem] += 1

    @property
    def runs(self) -> int:
        return len(self.cpu)

    @property
    def ok(self) -> bool:
        return self.runs > 0 and set(self.outcomes) == {""}

    def median(self) -> float:
        return statistics.median(self.cpu)

    def median_wall(self) -> float:
        return statistics.median(self.wall)

    def median_faults(self) -> float:
        return statistics.median(self.faults)

    def peak(self) -> int:
        return max(self.rss)


def turns(names: list, round_number: int) -> list:
    shift = round_number % len(names)
    return names[shift:] + names[:shift]


def measure_font(runner: Runner, commands: dict, font: Path, rounds: int,
                 every: dict = None, tolerate: set = frozenset()) -> dict:
    """Runs each command (name: (argv, judge)) `rounds` times, or on every
    every[name]-th round only, on copies of `font`, in turns. The first run
    of each command is checked in full, outside the timing, and so is every
    run of a command in `tolerate`, whose failures are counted instead of
    stopping the benchmark. Returns {name: Results}."""
    return measure_places({"": (runner, commands, every or {})}, font, rounds, tolerate)[""]


def measure_places(places: dict, font: Path, rounds: int, tolerate: set = frozenset()) -> dict:
    """measure_font in several folders at once: places is {place: (runner,
    commands, every)}; each round runs every place's commands in turns, the
    places themselves taking turns too. Returns {place: {name: Results}}."""
    source = font.read_bytes()
    results = {place: {name: Results() for name in commands}
               for place, (_, commands, _) in places.items()}
    for r in range(rounds):
        for place in turns(list(places), r):
            runner, commands, every = places[place]
            for name in turns(list(commands), r):
                if r % every.get(name, 1) != 0:
                    continue
                argv, judge = commands[name]
                run = runner.run(argv, font)
                full = results[place][name].runs == 0 or name in tolerate
                problem = judge(source, runner.target, run.status, run.out, full)
                if problem and name not in tolerate:
                    where = f" in {runner.work}" if place else ""
                    sys.exit(f"{name} on {font.name}{where}: {problem}")
                results[place][name].add(run, problem)
    return results


def table_moves(runner: Runner, gaspall: list, font: Path):
    """How far gaspall's output moves the font's tables (the first member's,
    in a collection), from one run on a fresh copy: (tag, bytes) of the
    largest table, how much further on it lies than in the font; and the
    share of the bytes of the tables kept (each matched by tag and length)
    that lie 1 to 31 bytes further on modulo 4096, where a copy from a
    buffer that holds the font as read, page-aligned, to the new offset is
    slowest on some processors. None when gaspall fails or the output
    cannot be matched."""
    target = runner.fresh(font)
    if subprocess.run([*gaspall, str(target)], capture_output=True).returncode != 0:
        return None
    source, output = font.read_bytes(), target.read_bytes()

    def first_font(data: bytes) -> int:
        return collection_fonts(data, 1)[0] if data[:4] == b"ttcf" else 0

    try:
        before = directory(source, first_font(source))
        after = directory(output, first_font(output))
    except Malformed:
        return None
    unmatched = list(before)
    moves = []
    for tag, offset, length in after:
        match = next((entry for entry in unmatched if entry[0] == tag and entry[2] == length), None)
        if match is not None:
            unmatched.remove(match)
            moves.append((tag, length, offset - match[1]))
    if not moves:
        return None
    tag, _, by = max(moves, key=lambda move: move[1])
    kept = sum(length for _, length, _ in moves)
    slow = sum(length for _, length, by in moves if 1 <= by % 4096 <= 31)
    return (tag, by), (slow / kept if kept else 0.0)


def copy_fonts(fonts: list, folder: Path) -> None:
    shutil.rmtree(folder, ignore_errors=True)
    for font in fonts:
        target = folder / font.relative_to(FONTS_ROOT)
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(font, target)


def check_batch(name: str, fonts: list, folder: Path) -> str:
    for font in fonts:
        source = font.read_bytes()
        target = folder / font.relative_to(FONTS_ROOT)
        if name == "gaspall":
            problem = check_edited(source, target, True)
        elif name.startswith("floor"):
            backup = target.with_name(target.name + ".$00")
            same = target.read_bytes() == source and backup.exists() and backup.read_bytes() == source
            problem = "" if same else "copy differs"
        else:
            problem = "" if target.read_bytes() == source else "font changed"
        if problem:
            return f"{font}: {problem}"
    return ""


def measure_batch(cputime: Path, work: Path, commands: dict, fonts: list, rounds: int, jobs: int) -> dict:
    """Each round, for each command in turn: a fresh copy of every font,
    then find | xargs over the copy. Returns {name: Results}."""
    folder = work / "batch"
    names = list(commands)
    results = {name: Results() for name in names}
    for r in range(rounds):
        for name in turns(names, r):
            copy_fonts(fonts, folder)
            run = Run(cputime, ["/bin/sh", "-c", BATCH_SCRIPT, "sh", str(folder), str(jobs),
                                *commands[name]], work / "stdout")
            problem = plain_exit(run.status, run.out)
            if not problem and results[name].runs == 0:
                problem = check_batch(name, fonts, folder)
            if problem:
                sys.exit(f"batch with {name}: {problem}")
            results[name].add(run, "")
    shutil.rmtree(folder, ignore_errors=True)
    return results


def measure_many(cputime: Path, work: Path, gaspall: list, fonts: list, rounds: int,
                 jobs: int) -> dict:
    """`gaspall --symmetric` over a fresh copy of the corpus, one font a
    process (xargs -n1) and many a process (each of the jobs processes
    takes its share), taking turns, with the same parallelism. The first
    round of each checks every font's gasp table."""
    folder = work / "many"
    per = str(max(1, -(-len(fonts) // jobs)))
    scripts = {"one font a run": ["/bin/sh", "-c", BATCH_SCRIPT, "sh", str(folder), str(jobs)],
               "many fonts a run": ["/bin/sh", "-c", MANY_SCRIPT, "sh", str(folder), str(jobs), per]}
    results = {name: Results() for name in scripts}
    for r in range(rounds):
        for name in turns(list(scripts), r):
            copy_fonts(fonts, folder)
            run = Run(cputime, scripts[name] + gaspall + ["--symmetric"], work / "stdout")
            problem = "" if run.status == 0 else f"exit status {run.status}"
            if not problem and results[name].runs == 0:
                for font in fonts:
                    target = folder / font.relative_to(FONTS_ROOT)
                    if first_gasp(target.read_bytes()) != SYMMETRIC_BODY:
                        problem = f"{font}: not the --symmetric table"
                        break
            if problem:
                sys.exit(f"batch {name}: {problem}")
            results[name].add(run, "")
    shutil.rmtree(folder, ignore_errors=True)
    return results


def judge_one_process(name: str, run: Run, fonts: list, targets: list, full: bool) -> str:
    """'' when one process's run over every font went right; with `full`,
    every font and its backup are read back too."""
    if name == "gaspall":
        expected = "".join(f"{target}: done\n" for target in targets).encode()
        if run.status != 0 or run.out != expected:
            return f"exit status {run.status}, output {run.out[:300]!r}"
    else:
        problem = plain_exit(run.status, run.out)
        if problem:
            return problem
    if not full:
        return ""
    for font, target in zip(fonts, targets):
        source = font.read_bytes()
        if name == "gaspall":
            if font.suffix.lower() in (".ttc", ".otc"):
                backup = target.with_name(target.name + ".$00")
                problem = ("backup missing or changed"
                           if not backup.exists() or backup.read_bytes() != source
                           else check_collection(source, target.read_bytes(), RANGES_BODY))
            else:
                problem = check_edited(source, target, True, RANGES_BODY)
        else:
            problem = judge_floor(source, target, 0, b"", True)
        if problem:
            return f"{font}: {problem}"
    return ""


def measure_one_process(cputime: Path, work: Path, commands: dict, fonts: list, rounds: int) -> dict:
    """Each round, for each command (name: argv) in turn: a fresh copy of
    every font, then one process of the command with every copy as an
    argument, in the order of `fonts`. The first run of each command is
    read back in full. Returns {name: Results}."""
    folder = work / "all"
    names = list(commands)
    results = {name: Results() for name in names}
    targets = [folder / font.relative_to(FONTS_ROOT) for font in fonts]
    for r in range(rounds):
        for name in turns(names, r):
            copy_fonts(fonts, folder)
            run = Run(cputime, [*commands[name], *map(str, targets)], work / "stdout")
            problem = judge_one_process(name, run, fonts, targets, results[name].runs == 0)
            if problem:
                sys.exit(f"one process, {name}: {problem}")
            results[name].add(run, "")
    return results


def strace_one_process(work: Path, commands: dict, fonts: list) -> dict:
    """{name: {call: (calls, errors)}} of one run of each command over a
    fresh copy of every font under `strace -c`, checked as the timed runs
    are."""
    folder = work / "all"
    targets = [folder / font.relative_to(FONTS_ROOT) for font in fonts]
    counts = {}
    for name, argv in commands.items():
        copy_fonts(fonts, folder)
        summary = work / "strace.txt"
        stdout = work / "stdout"
        with open(stdout, "wb") as out:
            status = subprocess.run(["strace", "-c", "-f", "-U", "name,calls,errors", "-o", str(summary),
                                     *argv, *map(str, targets)],
                                    stdout=out, stderr=subprocess.PIPE).returncode
        run = type("Traced", (), {"status": status, "out": stdout.read_bytes()})()
        problem = judge_one_process(name, run, fonts, targets, False)
        if problem:
            sys.exit(f"strace of {name} over every font: {problem}")
        counts[name] = parse_strace(summary)
    shutil.rmtree(folder, ignore_errors=True)
    return counts


def print_one_process(results: dict, fonts: list, rounds: int, syscalls, folder: Path,
                      goals: "Goals") -> None:
    print()
    print("## Every font in one process")
    print()
    total = sum(p.stat().st_size for p in fonts)
    collections = sum(1 for p in fonts if p.suffix.lower() in (".ttc", ".otc"))
    print(f"Every font under {FONTS_ROOT} ({len(fonts)} files, {collections} of them collections, "
          f"{mib(total)} MiB) copied afresh for each run into {folder} ({file_system(folder)}), then one "
          "process over all the copies: "
          f"`gaspall {' '.join(RANGES_OPTIONS)} FONT...`, a table no font has, so every font is "
          "rewritten, against `floor FONT...` twice; the commands in turns, "
          f"{rounds} runs each. CPU time and wall time in ms, minor faults and peak memory of "
          "the process; lowest / median / highest CPU time to show the spread.")
    print()
    print("| command | CPU ms | wall ms | minor faults | peak MiB | CPU lowest / median / highest | "
          "CPU / floor |")
    print("|---|--:|--:|--:|--:|--:|--:|")
    floor_cpu = results["floor"].median()
    for name, res in results.items():
        spread = " / ".join(ms(x) for x in (min(res.cpu), res.median(), max(res.cpu)))
        print(f"| {name} | {ms(res.median())} | {ms(res.median_wall())} | {count(res.median_faults())} "
              f"| {mib(res.peak())} | {spread} | {res.median() / floor_cpu:.3f} |")
    per_font = (results["gaspall"].median() - floor_cpu) / len(fonts)
    print()
    print(f"gaspall takes {signed(round(per_font * 1e6))} µs of CPU a font over the floor, and "
          f"{signed((results['gaspall'].median_faults() - results['floor'].median_faults()) / len(fonts))} "
          "minor faults.")
    if syscalls is not None:
        tool, floor = syscalls["gaspall"], syscalls["floor"]
        print()
        print(f"System calls of one run of each (`strace -c -f`), a font's share (all calls / {len(fonts)}); "
              "calls made less than once in ten fonts are left out.")
        print()
        print("| call | gaspall | floor | gaspall − floor |")
        print("|---|--:|--:|--:|")
        names = sorted(set(tool) | set(floor),
                       key=lambda n: (-(tool.get(n, (0, 0))[0] - floor.get(n, (0, 0))[0]), n))
        for call in names:
            t, f = tool.get(call, (0, 0))[0], floor.get(call, (0, 0))[0]
            if 10 * max(t, f) < len(fonts):
                continue
            print(f"| {call} | {t / len(fonts):.2f} | {f / len(fonts):.2f} | {(t - f) / len(fonts):+.2f} |")
        all_t, all_f = sum(c for c, _ in tool.values()), sum(c for c, _ in floor.values())
        print(f"| all | {all_t / len(fonts):.2f} | {all_f / len(fonts):.2f} | {(all_t - all_f) / len(fonts):+.2f} |")
    goals.at_most("all", f"gaspall/floor at most {GOAL_FLOOR_ONE_PROCESS:.2f}, every font of the machine "
                  f"({len(fonts)}) rewritten by one process, {file_system_type(folder)}",
                  results["gaspall"].median() / floor_cpu, GOAL_FLOOR_ONE_PROCESS, calibration(results))


def print_many(many: dict, corpus: list, jobs: int, rounds: int, goals: "Goals") -> None:
    print()
    print("## Many fonts in one run")
    print()
    print(f"`gaspall --symmetric` over the same {len(corpus)} fonts, through "
          f"`xargs -0 -P{jobs}`: one font a process (`-n1`), or each of the {jobs} processes "
          f"taking its share (`-n{-(-len(corpus) // jobs)}`); {rounds} runs each, medians.")
    print()
    print("| command | wall s | CPU s | minor faults | CPU / one font a run |")
    print("|---|--:|--:|--:|--:|")
    one = many["one font a run"].median()
    for name, res in many.items():
        print(f"| {name} | {res.median_wall():.3f} | {res.median():.3f} | "
              f"{count(res.median_faults())} | {res.median() / one:.3f} |")
    goals.add("shown", "(shown) many fonts a run / one font a run, CPU",
              f"{many['many fonts a run'].median() / one:.3f}", None)


def hostile_outcome(status: int, out: bytes, target: Path) -> str:
    if status == 1:
        lines = out.split(b"\n", 1)
        if len(lines) == 2 and lines[0].startswith(b"Exception ") and lines[1].endswith(b"\r\n"):
            return "report: " + lines[1].rstrip(b"\r\n").decode()
        return f"status 1, unexpected output {out!r}"
    if status == 0 and not out:
        font = target.read_bytes()
        entries = directory(font)
        tags = [tag for tag, _, _ in entries]
        if tags == sorted(tags) and first_gasp(font) == GASP_BODY:
            return f"font written: {len(entries)} tables in tag order"
        return "font written, but wrong"
    return f"status {status}, output {out!r}"


# ---------------------------------------------------------------------------
# The account of a small font's time beyond the floor

def measure_startup(cputime: Path, work: Path, commands: dict, rounds: int) -> dict:
    """Runs each command (name: (argv, judge)) `rounds` times in turns, with
    no font. judge(status, out) returns '' or what is wrong."""
    names = list(commands)
    results = {name: Results() for name in names}
    for r in range(rounds):
        for name in turns(names, r):
            argv, judge = commands[name]
            run = Run(cputime, argv, work / "stdout")
            problem = judge(run.status, run.out)
            if problem:
                sys.exit(f"start-up, {name}: {problem}")
            results[name].add(run, "")
    return results


def expect_status(expected: int):
    def judge(status: int, out: bytes) -> str:
        return "" if status == expected and not out else f"exit status {status}, output {out[:200]!r}"
    return judge


def judge_gaspall_empty(status: int, out: bytes) -> str:
    lines = out.split(b"\n", 1)
    if status == 1 and len(lines) == 2 and lines[0].startswith(b"Exception ") \
            and lines[1] == b"File not found.\r\n":
        return ""
    return f"exit status {status}, output {out[:200]!r} (expected the report \"File not found.\")"


def strace_counts(runner: Runner, argv: list, font: Path, judge) -> dict:
    """{call: (calls, errors)} of one run of the command on a fresh copy of
    `font` under `strace -c -f`; the run is checked in full."""
    target = runner.fresh(font)
    summary = runner.work / "strace.txt"
    stdout = runner.work / "stdout"
    with open(stdout, "wb") as out:
        status = subprocess.run(["strace", "-c", "-f", "-U", "name,calls,errors", "-o", str(summary),
                                 *argv, str(target)], stdout=out, stderr=subprocess.PIPE).returncode
    problem = judge(font.read_bytes(), target, status, stdout.read_bytes(), True)
    if problem:
        sys.exit(f"strace of {argv[0]} on {font.name}: {problem}")
    return parse_strace(summary)


def parse_strace(summary: Path) -> dict:
    """{call: (calls, errors)} from the summary `strace -c -U name,calls,errors` wrote."""
    counts = {}
    for line in summary.read_text().splitlines():
        fields = line.split()
        if not fields or fields[0] in ("syscall", "total") or fields[0].startswith("-"):
            continue
        counts[fields[0]] = (int(fields[1]), int(fields[2]) if len(fields) > 2 else 0)
    return counts


def time_checksums(timer: Path, font: Path, passes: int) -> tuple:
    """(tables, bytes, read, load, sums, late) from bench/checksum_time.cc over
    `font`, in seconds, each a median of `passes`: the floor's one read into
    fresh 2 MiB pages; gaspall's LoadSource, which reads in pieces and sums
    each piece's blocks while it is in the cache; SourceChecksum of every
    table from those sums; and TableChecksum of every table over a fresh
    one-read buffer, the way the checksums were taken before."""
    result = subprocess.run([str(timer), str(font), str(passes)], capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"checksum timer on {font.name}: {result.stderr.strip()}")
    count, size, *times = (int(x) for x in result.stdout.split())
    return (count, size, *(t / 1e9 for t in times))


# ---------------------------------------------------------------------------
# Printing

def ms(seconds: float) -> str:
    return f"{seconds * 1000:.1f}" if seconds < 10 else f"{seconds * 1000:.0f}"


def us(seconds: float) -> str:
    return f"{seconds * 1e6:.0f}"


def mib(size: float) -> str:
    return f"{size / MIB:.1f}"


def ratio(a: float, b: float, digits: int = 3) -> str:
    return f"{a / b:.{digits}f}"


def over_size(over: float) -> str:
    """Peak memory against the font's size: size + 2.6 MiB, size − 58.6 MiB."""
    return f"size {'+' if over >= 0 else '−'} {mib(abs(over))} MiB"


def count(x: float) -> str:
    return f"{x:.0f}" if x == int(x) else f"{x:.1f}"


def signed(x: float) -> str:
    return ("+" if x > 0 else "") + count(x)


def cpu_description() -> str:
    fields = {}
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            key, _, value = line.partition(":")
            fields.setdefault(key.strip(), value.strip())
    except OSError:
        pass
    model = fields.get("model name", "unknown CPU")
    cores = fields.get("cpu cores")
    text = f"{model}, {os.cpu_count()} CPUs"
    if cores:
        text += f", {cores} cores"
    return text


def thp_setting(name: str) -> str:
    """The chosen value of a transparent huge page setting ([in brackets])."""
    try:
        text = Path("/sys/kernel/mm/transparent_hugepage", name).read_text()
    except OSError:
        return "not available"
    chosen = [word[1:-1] for word in text.split() if word.startswith("[")]
    return chosen[0] if chosen else text.strip()


def scaled(rounds: int, scale: float) -> int:
    return max(3, int(rounds * scale))


def peer_every(every: int, rounds: int) -> int:
    """Every n-th round for a peer, so that it still runs at least 3 times."""
    return max(1, min(every, rounds // 3))


class Goals:
    """Goal lines: (goal, figure, floor against itself, verdict) with
    verdict True (met), False (missed) or None (shown for reference, or not
    measured), printed in groups in the order of GROUPS, each group in the
    order added. A ratio to the floor is shown with floor again/floor of the
    same runs beside it; where the ratio lies no farther from its bound
    than that is from 1, the verdict says it is within the noise."""

    GROUPS = ("large", "all", "small", "any", "batch", "memory", "peers", "shown")

    def __init__(self):
        self.lines = {group: [] for group in self.GROUPS}

    def add(self, group: str, goal: str, figure: str, met, calib: str = "—") -> None:
        self.lines[group].append((goal, figure, calib, met))

    def at_most(self, group: str, goal: str, value: float, bound: float, calib: float = None) -> None:
        met = value <= bound
        if calib is None:
            self.add(group, goal, f"{value:.3f}", met)
            return
        noise = " (within the noise)" if abs(value - bound) <= abs(calib - 1) else ""
        self.add(group, goal, f"{value:.3f}", ("met" if met else "missed") + noise, f"{calib:.3f}")

    def memory(self, label: str, peak: int, size: int) -> None:
        over = peak - size
        self.add("memory", f"peak memory at most font size + 8 MiB, {label}", over_size(over),
                 over <= GOAL_MEMORY_OVER)

    def print(self) -> None:
        print("| goal | measured | floor again/floor | verdict |")
        print("|---|--:|--:|---|")
        for group in self.GROUPS:
            for goal, figure, calib, met in self.lines[group]:
                verdict = met if isinstance(met, str) else "—" if met is None else "met" if met else "missed"
                print(f"| {goal} | {figure} | {calib} | {verdict} |")


def find_font(name: str):
    found = sorted(p for p in FONTS_ROOT.rglob(name) if p.is_file())
    return found[0] if found else None


def floor_ratio(res: dict) -> float:
    return res["gaspall"].median() / res["floor"].median()


def calibration(res: dict) -> float:
    return res["floor again"].median() / res["floor"].median()


def print_header(args, scale: float, date: str, load: float) -> None:
    """The title, and when, where and what was measured."""
    print("# gaspall benchmark results")
    print()
    print("Written by `bench/run`, which overwrites this file each run: CPU time is user + system "
          "of the child and what it waited for (wait4), faults are its minor page faults "
          "(`ru_minflt`), peak memory its `ru_maxrss`. The floor is `bench/floor.cc`, the safe steps "
          "of an in-place rewrite and nothing more, for each font it is given in one process: the "
          "folder opened, the name held (`O_PATH|O_NOFOLLOW`) and the bytes opened through it, the "
          "rename aside (`renameat2`, `RENAME_NOREPLACE`), one read into a buffer given every 2 MiB "
          "page the kernel can give (one buffer for all its fonts), the new file made unnamed "
          "(`O_TMPFILE`) and written with one write, given the original's mode (`fchmod`), "
          "`fsync`ed, named (`linkat` through /proc), renamed over the font's name, and the folder "
          "`fsync`ed.")
    print()
    print(f"- Date: {date}")
    print(f"- Machine: {cpu_description()}; Linux {platform.release()} ({platform.machine()})")
    print(f"- Transparent huge pages: enabled = {thp_setting('enabled')}, defrag = {thp_setting('defrag')}")
    print(f"- gaspall: {args.commit or 'commit unknown'}")
    print(f"- BENCH_SCALE {scale:g}; load average {load:.2f} at the start")
    print(f"- Runs write to {args.work.parent} ({file_system(args.work)}); the single fonts run "
          f"there and, side by side, in {args.disk_work.parent} ({file_system(args.disk_work)})")


def file_system(folder: Path) -> str:
    """The type of the file system that holds `folder` and the device it is
    mounted from, as findmnt names them (stat -f where findmnt is missing,
    which names ext4 ext2/ext3)."""
    if shutil.which("findmnt"):
        result = subprocess.run(["findmnt", "-n", "-o", "FSTYPE,SOURCE", "-T", str(folder)],
                                capture_output=True, text=True)
        fields = result.stdout.split()
        if result.returncode == 0 and fields:
            return fields[0] if len(fields) == 1 or fields[1] == fields[0] else f"{fields[0]} on {fields[1]}"
    result = subprocess.run(["stat", "-f", "-c", "%T", str(folder)], capture_output=True, text=True)
    return result.stdout.strip() or "file system unknown"


def file_system_type(folder: Path) -> str:
    """file_system's type alone: tmpfs, ext4, ..."""
    return file_system(folder).split(" on ")[0]


def move_text(moved) -> str:
    """How far gaspall's output moves the largest table: its tag and the
    bytes, with the same modulo a 4 KiB page where that differs."""
    if moved is None:
        return "—"
    (tag, by), _ = moved
    text = f"{tag.decode('latin-1').strip()} {by:+d}"
    return text + (f" ({by % 4096} mod 4096)" if by % 4096 != by else "")


def slow_share_text(moved) -> str:
    return "—" if moved is None else f"{100 * moved[1]:.0f}%"


def print_singles(single: dict, skipped: list, places: dict, peers: dict, peer_names: list,
                  goals: Goals) -> None:
    """The single fonts' tables and goals. single is {label: (path, moved,
    {place: {name: Results}})}, places {place: its title}, the first place
    the one the peers ran in."""
    first = next(iter(places))
    print()
    print("## Single fonts")
    print()
    print("gaspall and the floor twice on each font, in each file system, every command and both "
          "file systems taking turns within each round. Ratios of the medians of CPU time. From one "
          "more run of gaspall, on the font's tables (the first member's, in a collection): "
          "\"largest table moves\", how much further on the output puts the largest table than the "
          "font had it, in bytes; \"1–31 on\", the share of the bytes of the tables it keeps that "
          "land 1 to 31 bytes further on than they lay, modulo 4096: copied straight from a "
          "page-aligned buffer of the font as read, those bytes go to the new file at a difference "
          "some processors copy markedly slower than others.")
    print()
    print("| font | MiB | largest table moves | 1–31 on | runs | "
          + " | ".join(f"{title}: gaspall/floor | {title}: floor again/floor" for title in places.values())
          + " |")
    print("|---|--:|---|--:|--:|" + "--:|--:|" * len(places))
    notes = []
    for label, (path, moved, by_place) in single.items():
        cells = [label, mib(path.stat().st_size), move_text(moved), slow_share_text(moved),
                 str(by_place[first]["gaspall"].runs)]
        for place in places:
            res = by_place[place]
            cells += [ratio(res["gaspall"].median(), res["floor"].median()) if res["gaspall"].ok else "failed",
                      ratio(res["floor again"].median(), res["floor"].median())]
        print("| " + " | ".join(cells) + " |")
        for place, title in places.items():
            g = by_place[place]["gaspall"]
            if g.ok:
                continue
            for outcome, n in sorted(g.outcomes.items()):
                notes.append(f"- {label}, {title}: gaspall {'succeeded' if not outcome else 'failed'} in "
                             f"{n} of {g.runs} runs" + (f" ({outcome})" if outcome else ""))
            notes.append(f"- {label}, {title}: the gaspall figures are the CPU time of those runs, "
                         "failed ones included.")
    for label, package in skipped:
        notes.append(f"- skipped {label}: no such font under {FONTS_ROOT} (Debian package {package}).")
    print()
    print("\n".join(notes) if notes else "gaspall succeeded on every run; no font was missing.")

    print()
    print("CPU time and wall time of one run, median, in ms; minor page faults of one run, median. "
          "On a disk's file system both tools' flushes (`fsync`) write the font out in their own "
          "time, and the wall time waits for the disk.")
    print()
    print("| font | file system | gaspall | floor | floor again | gaspall wall | floor wall "
          "| gaspall faults | floor faults | floor again faults |")
    print("|---|---|--:|--:|--:|--:|--:|--:|--:|--:|")
    for label, (path, moved, by_place) in single.items():
        for place, title in places.items():
            g, f, f2 = (by_place[place][n] for n in ("gaspall", "floor", "floor again"))
            print(f"| {label} | {title} | {ms(g.median())} | {ms(f.median())} | {ms(f2.median())} "
                  f"| {ms(g.median_wall())} | {ms(f.median_wall())} | {count(g.median_faults())} "
                  f"| {count(f.median_faults())} | {count(f2.median_faults())} |")
    large = [(label, path, by_place[first]) for label, (path, _, by_place) in single.items()
             if path.stat().st_size >= 2 * MIB]
    if large:
        print()
        print(f"Faults against the size of the buffer, for the fonts of 2 MiB and more, on "
              f"{places[first]} (all faults of a run, start-up included; a buffer of 4 KiB pages takes one "
              "fault a page, one of 2 MiB pages one fault each 2 MiB): " + "; ".join(
                  f"{label} {-(-path.stat().st_size // 4096)} pages of 4 KiB, floor "
                  f"{count(res['floor'].median_faults())} faults, gaspall {count(res['gaspall'].median_faults())} "
                  f"(lowest {min(res['gaspall'].faults)}, highest {max(res['gaspall'].faults)})"
                  for label, path, res in large) + ".")

    print()
    print(f"Peers on the single fonts (not on the collections), on {places[first]}: CPU time of one "
          "run, median, in ms, and minor page faults, median.")
    print()
    print("| font | runs | fontTools | gftools | fontTools/gaspall | gftools/gaspall "
          "| fontTools faults | gftools faults |")
    print("|---|--:|--:|--:|--:|--:|--:|--:|")
    for label, (path, _, by_place) in single.items():
        res = by_place[first]
        if not any(name in res for name in peer_names):
            continue
        runs = "/".join(str(res[n].runs) if n in res else "0" for n in peer_names)
        cells = [label, runs]
        cells += [ms(res[n].median()) if n in res else "not available" for n in peer_names]
        cells += [ratio(res[n].median(), res["gaspall"].median(), 1) if n in res else "—" for n in peer_names]
        cells += [count(res[n].median_faults()) if n in res else "—" for n in peer_names]
        print("| " + " | ".join(cells) + " |")
    if "gftools" in peers:
        print()
        print("gftools-fix-gasp --set 3 FONT writes FONT.fix and leaves FONT as it is; "
              "it keeps the font's other gasp ranges.")
    else:
        print()
        print("gftools-fix-gasp is not available: its columns show \"not available\".")

    print()
    print("How far the runs spread: CPU time in ms as lowest / median / highest.")
    print()
    print("| font | file system | gaspall | floor | floor again |")
    print("|---|---|--:|--:|--:|")
    for label, (path, _, by_place) in single.items():
        for place, title in places.items():
            res = by_place[place]
            print(f"| {label} | {title} | " + " | ".join(
                " / ".join(ms(x) for x in (min(res[n].cpu), res[n].median(), max(res[n].cpu)))
                for n in ("gaspall", "floor", "floor again")) + " |")

    print()
    print("Peak memory (ru_maxrss, largest of all runs in either file system) in MiB.")
    print()
    print("| font | MiB | gaspall | floor | fontTools | gftools | gaspall over font size |")
    print("|---|--:|--:|--:|--:|--:|--:|")

    def peak(by_place: dict, name: str) -> int:
        return max(res[name].peak() for res in by_place.values() if name in res)

    for label, (path, _, by_place) in single.items():
        size = path.stat().st_size
        print(f"| {label} | {mib(size)} | {mib(peak(by_place, 'gaspall'))} | {mib(peak(by_place, 'floor'))} | "
              + " | ".join(mib(by_place[first][n].peak()) if n in by_place[first] else "—" for n in peer_names)
              + f" | {mib(peak(by_place, 'gaspall') - size)} |")

    for label, (path, _, by_place) in single.items():
        size = path.stat().st_size
        group, bound = ("large", GOAL_FLOOR_LARGE) if size >= LARGE_FONT else ("small", GOAL_FLOOR_CASE)
        for place, title in places.items():
            res = by_place[place]
            goal = f"gaspall/floor at most {bound:.2f}, {label} ({size / MIB:.2f} MiB), {title}"
            if res["gaspall"].ok:
                goals.at_most(group, goal, floor_ratio(res), bound, calibration(res))
            else:
                goals.add(group, goal, "gaspall failed", False, f"{calibration(res):.3f}")
        res = by_place[first]
        for name in peer_names:
            if name in res:
                p = res[name].median() / res["gaspall"].median()
                goals.add("peers", f"{name}/gaspall at least {GOAL_PEERS:.0f}, {label}", f"{p:.1f}",
                          p >= GOAL_PEERS)
            elif name not in peers and "fontTools" in res:
                goals.add("peers", f"{name}/gaspall at least {GOAL_PEERS:.0f}, {label}", "not available", None)
        if all(r["gaspall"].ok for r in by_place.values()):
            goals.memory(label, peak(by_place, "gaspall"), size)
        else:
            goals.add("memory", f"peak memory at most font size + 8 MiB, {label}", "gaspall failed", False)
    for label, package in skipped:
        goals.add("small", f"gaspall/floor, {label}", "skipped: font missing", None)


def print_corpus(corpus: list, sweep: dict, ranked: list, confirmed: dict, corpus_rounds: int,
                 confirm_rounds: int, goals: Goals) -> None:
    """The corpus table, the fonts measured again, and their goals."""
    print()
    print("## Corpus")
    print()
    print(f"Every one of the {len(corpus)} .ttf files under {FONTS_ROOT} ({mib(sum(p.stat().st_size for p in corpus))} "
          f"MiB), {corpus_rounds} rounds each of gaspall, floor and floor again in turns. Shown: every "
          f"{SPREAD_STEP}th by size and the {CONFIRM_FONTS} with the highest gaspall/floor (marked *). "
          "CPU time median in ms, minor faults median, peak memory over the font's size in MiB.")
    print()
    print("| # | font | KiB | gaspall | floor | floor again | gaspall/floor | floor again/floor "
          "| gaspall faults | floor faults | peak over size |")
    print("|--:|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|")
    shown = set(corpus[SPREAD_STEP - 1::SPREAD_STEP]) | set(confirmed)
    for number, path in enumerate(corpus, 1):
        if path not in shown:
            continue
        res = sweep[path]
        size = path.stat().st_size
        mark = " *" if path in confirmed else ""
        print(f"| {number} | {path.stem}{mark} | {size / 1024:.0f} | {ms(res['gaspall'].median())} "
              f"| {ms(res['floor'].median())} | {ms(res['floor again'].median())} "
              f"| {floor_ratio(res):.3f} | {calibration(res):.3f} "
              f"| {count(res['gaspall'].median_faults())} | {count(res['floor'].median_faults())} "
              f"| {mib(res['gaspall'].peak() - size)} |")
    ratios = [floor_ratio(sweep[p]) for p in corpus]
    calibs = [calibration(sweep[p]) for p in corpus]
    median_ratio = statistics.median(ratios)
    median_calib = statistics.median(calibs)
    farthest_calib = max(calibs, key=lambda c: abs(c - 1))
    fault_gap = statistics.median(sweep[p]["gaspall"].median_faults() - sweep[p]["floor"].median_faults()
                                  for p in corpus)
    print()
    print(f"gaspall/floor over all {len(corpus)} fonts: median {median_ratio:.3f}, highest "
          f"{max(ratios):.3f} ({ranked[0].stem}). floor again/floor: median {median_calib:.3f}, "
          f"farthest from 1 {farthest_calib:.3f}. gaspall takes a median {signed(fault_gap)} minor faults "
          "a run more than the floor.")

    print()
    print(f"The {len(confirmed)} highest gaspall/floor of that pass, measured again, {confirm_rounds} "
          "rounds each:")
    print()
    print("| font | KiB | first pass | gaspall | floor | floor again | gaspall/floor | floor again/floor "
          "| gaspall faults | floor faults |")
    print("|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|")
    for path, res in confirmed.items():
        print(f"| {path.stem} | {path.stat().st_size / 1024:.0f} | {floor_ratio(sweep[path]):.3f} "
              f"| {ms(res['gaspall'].median())} | {ms(res['floor'].median())} "
              f"| {ms(res['floor again'].median())} | {floor_ratio(res):.3f} | {calibration(res):.3f} "
              f"| {count(res['gaspall'].median_faults())} | {count(res['floor'].median_faults())} |")
    # The highest ratio of any corpus font: the measured-again figure for
    # the fonts measured again, the first pass's for every other one (each
    # at most the lowest first-pass figure among those measured again).
    worst = [(floor_ratio(res), path.stem + ", measured again") for path, res in confirmed.items()]
    worst += [(floor_ratio(sweep[p]), p.stem) for p in ranked[len(confirmed):len(confirmed) + 1]]
    worst_ratio, worst_font = max(worst)
    print()
    print(f"Highest gaspall/floor of any corpus font, counting the figures measured again: "
          f"{worst_ratio:.3f} ({worst_font}).")
    goals.at_most("small", f"gaspall/floor at most {GOAL_FLOOR_CASE:.2f}, median over the corpus "
                  f"({len(corpus)} fonts, {corpus_rounds} rounds each, tmpfs)", median_ratio, GOAL_FLOOR_CASE,
                  median_calib)
    goals.add("any", f"gaspall/floor at most {GOAL_FLOOR_ANY:.2f}, every corpus font (the highest; beside it "
              "floor again/floor farthest from 1)", f"{worst_ratio:.3f} ({worst_font})",
              worst_ratio <= GOAL_FLOOR_ANY, f"{farthest_calib:.3f}")
    overs = [(sweep[p]["gaspall"].peak() - p.stat().st_size, p.stem) for p in corpus]
    worst_over, worst_over_font = max(overs)
    goals.add("memory", f"peak memory at most font size + 8 MiB, every corpus font (the highest: {worst_over_font})",
              over_size(worst_over), worst_over <= GOAL_MEMORY_OVER)


def print_batch(batch: dict, corpus: list, jobs: int, batch_rounds: int, goals: Goals) -> None:
    """The batch table and its goals."""
    print()
    print("## Batch")
    print()
    print(f"{len(corpus)} .ttf files copied afresh for each run, then "
          f"`find DIR -name '*.ttf' -print0 | xargs -0 -n1 -P{jobs} CMD`; "
          f"{batch_rounds} runs per command, medians. CPU time and minor faults are those of sh, find, "
          "xargs and every CMD together; peak memory is the largest of any of them.")
    print()
    print("| command | wall s | CPU s | minor faults | peak MiB | CPU / floor | wall / floor |")
    print("|---|--:|--:|--:|--:|--:|--:|")
    floor_cpu, floor_wall = batch["floor"].median(), batch["floor"].median_wall()
    for name, res in batch.items():
        print(f"| {name} | {res.median_wall():.3f} | {res.median():.3f} | {count(res.median_faults())} "
              f"| {mib(res.peak())} | {res.median() / floor_cpu:.3f} | {res.median_wall() / floor_wall:.3f} |")
    goals.at_most("batch", f"gaspall/floor at most {GOAL_FLOOR_BATCH:.2f}, batch of the corpus, CPU",
                  batch["gaspall"].median() / floor_cpu, GOAL_FLOOR_BATCH,
                  batch["floor again"].median() / floor_cpu)
    goals.add("shown", "(shown) gaspall/floor, batch wall", f"{batch['gaspall'].median_wall() / floor_wall:.3f}",
              None, f"{batch['floor again'].median_wall() / floor_wall:.3f}")
    largest = corpus[-1]
    goals.memory(f"batch (largest font {largest.stem})", batch["gaspall"].peak(), largest.stat().st_size)


def print_hostile(hostile: list, hostile_runs: int, goals: Goals) -> None:
    """The hostile files' table and their memory goal."""
    print()
    print("## Hostile files")
    print()
    print(f"gaspall, {hostile_runs} runs each: CPU time median in ms, minor faults median, peak memory in MiB.")
    print()
    print("| file | bytes | CPU ms | minor faults | peak MiB | outcome |")
    print("|---|--:|--:|--:|--:|---|")
    for path, res, outcomes in hostile:
        label = path.stem[len("hostile-"):]
        print(f"| {label} | {path.stat().st_size} | {ms(res.median())} | {count(res.median_faults())} "
              f"| {mib(res.peak())} | {'; '.join(sorted(outcomes))} |")
    if hostile:
        over, path, res = max((res.peak() - path.stat().st_size, path, res) for path, res, _ in hostile)
        goals.memory(f"hostile files (the highest: {path.stem[len('hostile-'):]})", res.peak(), path.stat().st_size)


def print_account(single: dict, places: dict, startup: dict, startup_rounds: int, syscalls, checksums,
                  checksum_passes: int) -> None:
    """Where a small font's time goes beyond the floor."""
    print()
    print("## Where a small font's time goes beyond the floor")
    print()
    if "DejaVuSans" in single:
        _, _, by_place = single["DejaVuSans"]
        place = next(iter(by_place))
        g, f = by_place[place]["gaspall"], by_place[place]["floor"]
        extra_cpu = g.median() - f.median()
        extra_faults = g.median_faults() - f.median_faults()
        print(f"DejaVuSans ({DEJAVU.stat().st_size / 1024:.0f} KiB), from the single-font runs above "
              f"({places[place]}): "
              f"gaspall {ms(g.median())} ms of CPU a run, the floor {ms(f.median())} ms: "
              f"{signed(round(extra_cpu * 1e6))} µs; {count(g.median_faults())} minor page faults a run against "
              f"{count(f.median_faults())}: {signed(extra_faults)}.")
    else:
        extra_cpu = None
        print("DejaVuSans is missing: the figures below that need it are left out.")

    print()
    print("### Start-up")
    print()
    print(f"{startup_rounds} rounds, the commands in turns, no font touched. CPU time median in ms, "
          "minor faults median, and both over the static program's.")
    print()
    print("| command | CPU ms | minor faults | CPU over the static program, µs | faults over it |")
    print("|---|--:|--:|--:|--:|")
    base_name = next(iter(startup))  # the static program that does nothing
    base_cpu, base_faults = startup[base_name].median(), startup[base_name].median_faults()
    for name, res in startup.items():
        print(f"| {name} | {ms(res.median())} | {count(res.median_faults())} "
              f"| {us(res.median() - base_cpu)} | {signed(res.median_faults() - base_faults)} |")
    floor_start = next(res for name, res in startup.items() if name.startswith("floor"))
    gaspall_start = next(res for name, res in startup.items() if name.startswith("gaspall"))

    print()
    print("### System calls")
    print()
    if syscalls is None:
        print("Omitted: strace is not installed, or DejaVuSans is missing.")
        extra_calls = None
    else:
        tool_calls, floor_calls = syscalls
        print("`strace -c -f`, one run of each on a fresh copy of DejaVuSans (start-up included); "
              "calls, failed ones in brackets.")
        print()
        print("| call | gaspall | floor | gaspall − floor |")
        print("|---|--:|--:|--:|")

        def cell(entry) -> str:
            if entry is None:
                return "0"
            calls, errors = entry
            return f"{calls} ({errors})" if errors else str(calls)

        names = sorted(set(tool_calls) | set(floor_calls),
                       key=lambda n: (-(tool_calls.get(n, (0, 0))[0] - floor_calls.get(n, (0, 0))[0]), n))
        for name in names:
            t, f = tool_calls.get(name), floor_calls.get(name)
            diff = (t[0] if t else 0) - (f[0] if f else 0)
            print(f"| {name} | {cell(t)} | {cell(f)} | {signed(diff)} |")
        total_tool = sum(c for c, _ in tool_calls.values())
        total_floor = sum(c for c, _ in floor_calls.values())
        extra_calls = total_tool - total_floor
        print(f"| all | {total_tool} | {total_floor} | {signed(extra_calls)} |")

    print()
    print("### Checksums")
    print()
    if checksums is None:
        print("Omitted: the checksum timer (bench/checksum_time.cc) did not build against this tree's "
              "font library, or DejaVuSans is missing.")
        checksum_time = None
    else:
        tables_summed, bytes_summed, read, load, sums, late = checksums
        checksum_time = load - read + sums
        share = (f"; that is {100 * checksum_time / extra_cpu:.0f}% of the {us(extra_cpu)} µs gaspall "
                 "spends beyond the floor" if extra_cpu and extra_cpu > 0 else "")
        print(f"The tool's read and checksums, linked from its font library (bench/checksum_time.cc), on "
              f"DejaVuSans's {tables_summed} tables ({bytes_summed} bytes), medians of {checksum_passes} "
              "passes, each on fresh memory:")
        print()
        print(f"- the floor's one read into 2 MiB pages: {us(read)} µs;")
        print(f"- gaspall's LoadSource, which reads in pieces and sums each piece's 4 KiB blocks while "
              f"the piece is in the cache: {us(load)} µs, {us(load - read)} µs over the floor's read;")
        print(f"- then every table's checksum from those block sums: {us(sums)} µs;")
        print(f"- so the checksums cost a run about {us(checksum_time)} µs{share};")
        print(f"- for comparison, summing every table over the bytes of one read, from memory, as the "
              f"tool did before: {us(late)} µs.")
    print()
    print("### In sum")
    print()
    if extra_cpu is not None:
        print(f"- CPU time on DejaVuSans, gaspall against the floor: {signed(round(extra_cpu * 1e6))} µs a run"
              + (f"; its read in pieces and checksums take about {us(checksum_time)} µs more than the "
                 "floor's read" if checksum_time is not None else "") + ".")
        if extra_calls is not None:
            print(f"- System calls, gaspall against the floor: {signed(extra_calls)} a run.")
        print(f"- Minor page faults on DejaVuSans, gaspall against the floor: {signed(extra_faults)} a run.")
    print(f"- Start-up: gaspall with an empty argument costs {us(gaspall_start.median() - base_cpu)} µs and "
          f"{signed(gaspall_start.median_faults() - base_faults)} faults more than a static program that "
          f"does nothing; the floor with an empty argument {us(floor_start.median() - base_cpu)} µs and "
          f"{signed(floor_start.median_faults() - base_faults)}.")


def print_goals(goals: Goals, started_all: float) -> None:
    """The goals block and the end line."""
    print()
    print("## Goals")
    print()
    print(f"Ratios of median CPU time to the fair floor's, in this one interleaved run; printed, not "
          f"asserted. No case above {GOAL_FLOOR_CASE:.2f} of the floor, on either file system; "
          f"{GOAL_FLOOR_LARGE:.2f} or below for fonts of {LARGE_FONT // MIB} MiB and more and for "
          "one process over every font. Beside each ratio, floor again/floor of the same runs shows "
          "the noise: where a ratio lies no farther from its bound than that lies from 1, the verdict "
          "says it is within the noise, and is no verdict.")
    print()
    goals.print()
    print()
    print("No longer a goal: many fonts a run against one font a run (it was at most 0.6). That "
          "ratio set gaspall against itself and mostly measured what a process's start-up costs; "
          "now that the floor takes many fonts in one process, one gaspall process over every font "
          "is set against one floor process over the same fonts (the goal above), and the ratio is "
          "shown for reference only.")
    print()
    print(f"Load average {os.getloadavg()[0]:.2f} at the end; measuring took "
          f"{time.monotonic() - started_all:.0f} s.")


def main() -> None:
    parser = argparse.ArgumentParser()
    for option in ("gaspall", "floor", "cputime", "nothing", "fonttools-script", "inputs", "work",
                   "disk-work"):
        parser.add_argument("--" + option, required=True, type=Path)
    parser.add_argument("--gftools", default="", help="gftools-fix-gasp, or empty when missing")
    parser.add_argument("--checksum-timer", default="", help="checksum_time, or empty when it did not build")
    parser.add_argument("--commit", default="")
    args = parser.parse_args()
    scale = float(os.environ.get("BENCH_SCALE", "1"))
    runner = Runner(args.cputime, args.work)
    jobs = len(os.sched_getaffinity(0))
    started_all = time.monotonic()
    load_at_start = os.getloadavg()[0]
    date = time.strftime("%Y-%m-%d %H:%M %Z")

    def progress(what: str, started: float) -> None:
        print(f"  {what} in {time.monotonic() - started:.0f} s", file=sys.stderr, flush=True)

    gaspall = [str(args.gaspall)]
    floor = [str(args.floor)]
    base = {
        "gaspall": (gaspall, judge_gaspall),
        "floor": (floor, judge_floor),
        "floor again": (floor, judge_floor),
    }
    peers = {"fontTools": ([FONTTOOLS_PYTHON, str(args.fonttools_script)], judge_fonttools)}
    if args.gftools:
        peers["gftools"] = ([args.gftools, "--set", "3"], judge_gftools)
    peer_names = ["fontTools", "gftools"]

    corpus = sorted(FONTS_ROOT.rglob("*.ttf"), key=lambda p: (p.stat().st_size, str(p)))
    corpus = [p for p in corpus if p.is_file()]
    if not corpus:
        sys.exit(f"no .ttf fonts under {FONTS_ROOT}")
    largest = corpus[-1]
    median_font = corpus[len(corpus) // 2]

    # --- Single fonts, on tmpfs and on a disk, side by side --------------------
    # Both folders take turns within each round; the peers run on tmpfs only.
    disk_runner = Runner(args.cputime, args.disk_work)
    places = {"work": file_system_type(args.work), "disk": file_system_type(args.disk_work)}
    if places["disk"] == places["work"]:
        places["disk"] += " (2)"
    specs = [
        # label, path (None: missing), its Debian package, rounds, peers on every n-th round (0: none)
        ("DejaVuSans", DEJAVU if DEJAVU.is_file() else None, "fonts-dejavu-core", 251, 6),
        (f"{median_font.stem}, the median size", median_font, "", 151, 0),
        (largest.stem, largest, "", 121, 10),
        ("NotoSerifTangut-Regular", find_font("NotoSerifTangut-Regular.ttf"), "fonts-noto-core", 81, 0),
        ("synthetic 64 MiB", args.inputs / "synthetic-64MiB.ttf", "", 31, 8),
        ("synthetic 64 MiB, unsorted", args.inputs / "synthetic-64MiB-unsorted.ttf", "", 31, 0),
        ("wqy-zenhei.ttc", find_font("wqy-zenhei.ttc"), "fonts-wqy-zenhei", 41, 0),
        ("ukai.ttc", find_font("ukai.ttc"), "fonts-arphic-ukai", 41, 0),
    ]
    single, skipped, seen = {}, [], set()
    for label, path, missing, rounds, every in specs:
        if path is None:
            skipped.append((label, missing))
            continue
        if path in seen:
            continue
        seen.add(path)
        started = time.monotonic()
        rounds = scaled(rounds, scale)
        commands = dict(base)
        tolerate = set()
        if path.suffix == ".ttc":
            commands["gaspall"] = (gaspall, judge_gaspall_collection)
            tolerate = {"gaspall"}
        on_disk = dict(commands)
        sparse = {}
        if every:
            commands.update(peers)
            sparse = {name: peer_every(every, rounds) for name in peers}
        by_place = measure_places({"work": (runner, commands, sparse), "disk": (disk_runner, on_disk, {})},
                                  path, rounds, tolerate)
        moved = table_moves(runner, gaspall, path)
        single[label] = (path, moved, by_place)
        progress(f"{label}: {rounds} rounds on {' and '.join(places.values())}", started)

    # --- Corpus: every .ttf, then the highest ratios again --------------------
    started = time.monotonic()
    corpus_rounds = scaled(CORPUS_ROUNDS, scale)
    sweep = {path: measure_font(runner, base, path, corpus_rounds) for path in corpus}
    progress(f"corpus: {len(corpus)} fonts, {corpus_rounds} rounds each", started)
    started = time.monotonic()
    ranked = sorted(corpus, key=lambda p: floor_ratio(sweep[p]), reverse=True)
    confirm_rounds = scaled(CONFIRM_ROUNDS, scale)
    confirmed = {path: measure_font(runner, base, path, confirm_rounds) for path in ranked[:CONFIRM_FONTS]}
    progress(f"corpus: the {len(confirmed)} highest again, {confirm_rounds} rounds each", started)

    # --- Batch --------------------------------------------------------------
    started = time.monotonic()
    batch_rounds = scaled(15, scale)
    batch = measure_batch(args.cputime, args.work,
                          {"gaspall": gaspall, "floor": floor, "floor again": floor,
                           "/bin/true": ["/bin/true"]},
                          corpus, batch_rounds, jobs)
    progress(f"batch: {batch_rounds} rounds", started)
    started = time.monotonic()
    many_rounds = scaled(11, scale)
    many = measure_many(args.cputime, args.work, gaspall, corpus, many_rounds, jobs)
    progress(f"many fonts a run: {many_rounds} rounds", started)

    # --- Every font of the machine in one process ----------------------------
    started = time.monotonic()
    every_font = sorted((p for p in FONTS_ROOT.rglob("*")
                         if p.suffix.lower() in ALL_SUFFIXES and p.is_file()), key=str)
    one_rounds = scaled(ONE_PROCESS_ROUNDS, scale)
    one_commands = {"gaspall": [*gaspall, *RANGES_OPTIONS], "floor": floor, "floor again": floor}
    one_process = measure_one_process(args.cputime, args.work, one_commands, every_font, one_rounds)
    one_syscalls = None
    if shutil.which("strace"):
        one_syscalls = strace_one_process(args.work, {"gaspall": one_commands["gaspall"], "floor": floor},
                                          every_font)
    progress(f"every font in one process: {one_rounds} rounds", started)

    # --- Hostile files ------------------------------------------------------
    started = time.monotonic()
    hostile = []
    hostile_runs = max(3, int(5 * scale))
    for path in sorted(args.inputs.glob("hostile-*.ttf")):
        res, outcomes = Results(), set()
        for _ in range(hostile_runs):
            run = runner.run(gaspall, path)
            res.add(run, "")
            outcomes.add(hostile_outcome(run.status, run.out, runner.target))
        hostile.append((path, res, outcomes))
    progress("hostile files", started)

    # --- Account: start-up, system calls, checksums --------------------------
    started = time.monotonic()
    startup_rounds = scaled(201, scale)
    startup = measure_startup(args.cputime, args.work, {
        "static program that does nothing (bench/nothing.c)": ([str(args.nothing)], expect_status(0)),
        "/bin/true": (["/bin/true"], expect_status(0)),
        "floor, empty argument (fails at the name's open, perror)": ([*floor, ""], expect_status(1)),
        "gaspall, empty argument (reports \"File not found.\")": ([*gaspall, ""], judge_gaspall_empty),
    }, startup_rounds)
    syscalls = None
    if DEJAVU.is_file() and shutil.which("strace"):
        syscalls = (strace_counts(runner, gaspall, DEJAVU, judge_gaspall),
                    strace_counts(runner, floor, DEJAVU, judge_floor))
    checksums = None
    checksum_passes = scaled(101, scale)
    if DEJAVU.is_file() and args.checksum_timer:
        checksums = time_checksums(Path(args.checksum_timer), DEJAVU, checksum_passes)
    progress("account of DejaVuSans", started)

    goals = Goals()
    print_header(args, scale, date, load_at_start)
    print_singles(single, skipped, places, peers, peer_names, goals)
    print_corpus(corpus, sweep, ranked, confirmed, corpus_rounds, confirm_rounds, goals)
    print_batch(batch, corpus, jobs, batch_rounds, goals)
    print_many(many, corpus, jobs, many_rounds, goals)
    print_one_process(one_process, every_font, one_rounds, one_syscalls, args.work, goals)
    print_hostile(hostile, hostile_runs, goals)
    print_account(single, places, startup, startup_rounds, syscalls, checksums, checksum_passes)
    print_goals(goals, started_all)

if __name__ == "__main__":
    main()
