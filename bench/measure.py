"""Times gaspall against the floor program and two peers, on single fonts,
on a spread of the fonts of this machine, on a batch of all of them, and on
hostile files.

    measure.py --gaspall BIN --floor BIN --cputime BIN --fonttools-script PY
               [--gftools BIN] --inputs DIR --work DIR [--commit REV]

Single fonts: DejaVuSans, the largest .ttf under /usr/share/fonts, the
generated 64 MiB font and the collection wqy-zenhei.ttc, each run through
gaspall, the floor (twice, as two commands), fontTools and gftools-fix-gasp.
Corpus spread: the .ttf files under /usr/share/fonts sorted by size, the
25th, 50th, ... of them, through gaspall and the floor twice. Batch: every
.ttf under /usr/share/fonts copied to a scratch folder, then
`find DIR -name '*.ttf' -print0 | xargs -0 -n1 -P(nproc) CMD` with gaspall,
the floor twice and /bin/true (what starting the processes costs).

Every run works on a fresh copy of its font (or of the whole batch folder),
made before the clock starts; the commands take turns within each round,
and the first command of a round moves on by one each round. The cost of a
run is the CPU time (user + system) and the peak RSS of that child and of
every process it waited for, as wait4 reports them through the small
`cputime` helper, which also gives the wall time. Medians are printed, with
the ratios, as Markdown tables. The floor-against-floor ratio shows how far
the figures can be trusted.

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
COLLECTION = FONTS_ROOT / "truetype/wqy/wqy-zenhei.ttc"
SPREAD_STEP = 25
GASP_BODY = bytes([0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0x00, 0x03])
MIB = 1024 * 1024
# Runs the batch: sh -c BATCH_SCRIPT sh DIR JOBS COMMAND [ARG...]
BATCH_SCRIPT = ('dir=$1 jobs=$2; shift 2; '
                'find "$dir" -name "*.ttf" -print0 | xargs -0 -n1 -P"$jobs" "$@"')

# Goals, printed beside the figures and never asserted.
GOAL_FLOOR_SMALL = 1.10    # gaspall/floor, DejaVuSans and the corpus median
GOAL_FLOOR_LARGEST = 1.05  # gaspall/floor, the largest font
GOAL_FLOOR_BATCH = 1.10    # gaspall/floor, batch CPU time
GOAL_PEERS = 15.0          # peer/gaspall CPU time, DejaVuSans
GOAL_MEMORY_OVER = 8 * MIB  # peak RSS over the font's size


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


def check_edited(source: bytes, target: Path, sorted_tags: bool) -> str:
    """'' when target's backup (.$00) holds the source and target is the
    source with gasp 00 00 00 01 FF FF 00 03; otherwise what is wrong."""
    backup = target.with_name(target.name + ".$00")
    if not backup.exists() or backup.read_bytes() != source:
        return "backup missing or changed"
    font = target.read_bytes()
    try:
        if first_gasp(font) != GASP_BODY:
            return "first gasp table is not 00 00 00 01 FF FF 00 03"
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


def check_collection(source: bytes, output: bytes) -> str:
    """'' when `output` is the collection `source` with the first gasp table
    of every font set to 00 00 00 01 FF FF 00 03 (added where missing) and
    every other table unchanged; otherwise what is wrong."""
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
            if not gasps or gasps[0] != GASP_BODY:
                return f"font {number}: first gasp table is not 00 00 00 01 FF FF 00 03"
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
        micros, rss_kib, status, wall_micros = (int(x) for x in result.stdout.split())
        self.cpu = micros / 1e6
        self.rss = rss_kib * 1024
        self.status = status
        self.wall = wall_micros / 1e6
        self.out = out.read_bytes()


class Runner:
    def __init__(self, cputime: Path, work: Path):
        self.cputime = cputime
        self.work = work
        self.folder = work / "run"
        self.target = self.folder / "font.ttf"

    def run(self, argv_before_font: list, font: Path) -> Run:
        """Runs the command on a fresh copy of `font` (named font.ttf, or
        font.ttc for a collection)."""
        shutil.rmtree(self.folder, ignore_errors=True)
        self.folder.mkdir(parents=True)
        self.target = self.folder / ("font" + font.suffix)
        shutil.copyfile(font, self.target)
        return Run(self.cputime, [*argv_before_font, str(self.target)], self.work / "stdout")


class Results:
    """What one command gave on one input: CPU and wall seconds, peak RSS
    bytes, and how many runs ended how ('' for a good run)."""

    def __init__(self):
        self.cpu, self.wall, self.rss = [], [], []
        self.outcomes = Counter()

    def add(self, run: Run, problem: str) -> None:
        self.cpu.append(run.cpu)
        self.wall.append(run.wall)
        self.rss.append(run.rss)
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
    every = every or {}
    source = font.read_bytes()
    names = list(commands)
    results = {name: Results() for name in names}
    for r in range(rounds):
        for name in turns(names, r):
            if r % every.get(name, 1) != 0:
                continue
            argv, judge = commands[name]
            run = runner.run(argv, font)
            full = results[name].runs == 0 or name in tolerate
            problem = judge(source, runner.target, run.status, run.out, full)
            if problem and name not in tolerate:
                sys.exit(f"{name} on {font.name}: {problem}")
            results[name].add(run, problem)
    return results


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
# Printing

def ms(seconds: float) -> str:
    return f"{seconds * 1000:.1f}" if seconds < 10 else f"{seconds * 1000:.0f}"


def mib(size: float) -> str:
    return f"{size / MIB:.1f}"


def ratio(a: float, b: float, digits: int = 3) -> str:
    return f"{a / b:.{digits}f}"


def machine_line() -> str:
    model = "unknown CPU"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    load = os.getloadavg()[0]
    return (f"{time.strftime('%Y-%m-%d %H:%M')}, {os.cpu_count()} CPUs ({model}), "
            f"Linux {platform.release()}, load average {load:.2f} at start")


def scaled(rounds: int, scale: float) -> int:
    return max(3, int(rounds * scale))


def peer_every(every: int, rounds: int) -> int:
    """Every n-th round for a peer, so that it still runs at least 3 times."""
    return max(1, min(every, rounds // 3))


def rounds_for_size(size: int) -> int:
    """More rounds for small fonts, whose figures are noisier."""
    if size < 100 * 1024:
        return 151
    if size < 1024 * 1024:
        return 81
    return 41


def main() -> None:
    parser = argparse.ArgumentParser()
    for option in ("gaspall", "floor", "cputime", "fonttools-script", "inputs", "work"):
        parser.add_argument("--" + option, required=True, type=Path)
    parser.add_argument("--gftools", default="", help="gftools-fix-gasp, or empty when missing")
    parser.add_argument("--commit", default="")
    args = parser.parse_args()
    scale = float(os.environ.get("BENCH_SCALE", "1"))
    runner = Runner(args.cputime, args.work)
    jobs = len(os.sched_getaffinity(0))
    started_all = time.monotonic()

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
    largest = corpus[-1]
    spread = corpus[SPREAD_STEP - 1::SPREAD_STEP]

    print(f"Measured {machine_line()}" + (f"; gaspall {args.commit}" if args.commit else ""), flush=True)

    # --- Single fonts -------------------------------------------------------
    singles = [
        # label, path, rounds, peers on every n-th round (0: no peers)
        ("DejaVuSans", DEJAVU, 251, 6),
        (largest.stem, largest, 121, 10),
        ("synthetic 64 MiB", args.inputs / "synthetic-64MiB.ttf", 31, 8),
        (COLLECTION.name, COLLECTION, 41, 0),
    ]
    single = {}
    for label, path, rounds, every in singles:
        started = time.monotonic()
        rounds = scaled(rounds, scale)
        commands = dict(base)
        tolerate = set()
        if path.suffix == ".ttc":
            commands["gaspall"] = (gaspall, judge_gaspall_collection)
            tolerate = {"gaspall"}
        sparse = {}
        if every:
            commands.update(peers)
            sparse = {name: peer_every(every, rounds) for name in peers}
        single[label] = (path, measure_font(runner, commands, path, rounds, sparse, tolerate))
        progress(f"{label}: {rounds} rounds", started)

    # --- Corpus spread ------------------------------------------------------
    spread_results = []
    started = time.monotonic()
    for path in spread:
        rounds = scaled(rounds_for_size(path.stat().st_size), scale)
        spread_results.append((path, measure_font(runner, base, path, rounds)))
    progress(f"corpus spread: {len(spread)} fonts", started)

    # --- Batch --------------------------------------------------------------
    started = time.monotonic()
    batch_rounds = scaled(31, scale)
    batch = measure_batch(args.cputime, args.work,
                          {"gaspall": gaspall, "floor": floor, "floor again": floor,
                           "/bin/true": ["/bin/true"]},
                          corpus, batch_rounds, jobs)
    progress(f"batch: {batch_rounds} rounds", started)

    # --- Hostile files ------------------------------------------------------
    started = time.monotonic()
    hostile_rows, hostile_goals = [], []
    hostile_runs = max(3, int(5 * scale))
    for path in sorted(args.inputs.glob("hostile-*.ttf")):
        cpus, rsses, outcomes = [], [], set()
        for _ in range(hostile_runs):
            run = runner.run(gaspall, path)
            cpus.append(run.cpu)
            rsses.append(run.rss)
            outcomes.add(hostile_outcome(run.status, run.out, runner.target))
        label = path.stem[len("hostile-"):]
        hostile_rows.append(
            f"| {label} | {path.stat().st_size} | {ms(statistics.median(cpus))} | {mib(max(rsses))} "
            f"| {'; '.join(sorted(outcomes))} |")
        hostile_goals.append((f"hostile {label}: peak memory under 64 MiB", f"{mib(max(rsses))} MiB",
                              max(rsses) < 64 * MIB))
    progress("hostile files", started)

    # --- Tables -------------------------------------------------------------
    goals = []

    def memory_goal(label: str, peak: int, size: int) -> None:
        over = peak - size
        goals.append((f"peak memory at most font size + 8 MiB, {label}",
                      f"size + {mib(over)} MiB", over <= GOAL_MEMORY_OVER))

    print()
    print("Single fonts: CPU time (user + system) of one run, median, in ms; "
          "runs per command as gaspall/floor/floor again/fontTools/gftools.")
    print()
    print("| font | MiB | runs | gaspall | floor | floor again | fontTools | gftools "
          "| gaspall/floor | floor again/floor | fontTools/gaspall | gftools/gaspall |")
    print("|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|")
    notes, memory_rows = [], []
    for label, (path, res) in single.items():
        size = path.stat().st_size
        good = res["gaspall"].ok
        counts = "/".join(str(res[n].runs) if n in res else "0"
                          for n in ("gaspall", "floor", "floor again", *peer_names))
        cells = [label, mib(size), counts, ms(res["gaspall"].median()), ms(res["floor"].median()),
                 ms(res["floor again"].median())]
        for name in peer_names:
            if name in res:
                cells.append(ms(res[name].median()))
            elif name in peers:
                cells.append("—")
            else:
                cells.append("not available")
        cells.append(ratio(res["gaspall"].median(), res["floor"].median()) if good else "failed")
        cells.append(ratio(res["floor again"].median(), res["floor"].median()))
        for name in peer_names:
            if name in res and good:
                cells.append(ratio(res[name].median(), res["gaspall"].median(), 1))
            elif name in peers or name in res:
                cells.append("—" if good else "failed")
            else:
                cells.append("not available")
        print("| " + " | ".join(cells) + " |")
        if not good:
            for outcome, count in sorted(res["gaspall"].outcomes.items()):
                notes.append(f"- {label}: gaspall {'succeeded' if not outcome else 'failed'} in "
                             f"{count} of {res['gaspall'].runs} runs"
                             + (f" ({outcome})" if outcome else ""))
            notes.append(f"- {label}: the gaspall column is the CPU time of those runs, "
                         "failed ones included.")
        memory_rows.append(
            f"| {label} | {mib(size)} | {mib(res['gaspall'].peak())} | {mib(res['floor'].peak())} | "
            + " | ".join(mib(res[n].peak()) if n in res else ("—" if n in peers else "not available")
                         for n in peer_names)
            + f" | {mib(res['gaspall'].peak() - size)} |")

        r = res["gaspall"].median() / res["floor"].median()
        if label == "DejaVuSans":
            goals.append((f"gaspall/floor at most {GOAL_FLOOR_SMALL:.2f}, DejaVuSans", f"{r:.3f}",
                          r <= GOAL_FLOOR_SMALL))
            for name in peer_names:
                if name in res:
                    p = res[name].median() / res["gaspall"].median()
                    goals.append((f"{name}/gaspall at least {GOAL_PEERS:.0f}, DejaVuSans", f"{p:.1f}",
                                  p >= GOAL_PEERS))
                else:
                    goals.append((f"{name}/gaspall at least {GOAL_PEERS:.0f}, DejaVuSans",
                                  "not available", None))
        elif path == largest:
            goals.append((f"gaspall/floor at most {GOAL_FLOOR_LARGEST:.2f}, largest font ({label})",
                          f"{r:.3f}", r <= GOAL_FLOOR_LARGEST))
        if good:
            memory_goal(label, res["gaspall"].peak(), size)
        else:
            goals.append((f"peak memory at most font size + 8 MiB, {label}", "failed", None))
        calib = res["floor again"].median() / res["floor"].median()
        goals.append((f"(calibration) floor again/floor, {label}", f"{calib:.3f}", None))
    print()
    print("\n".join(notes) if notes else "gaspall succeeded on every run.")
    if "gftools" in peers:
        print()
        print("gftools-fix-gasp --set 3 FONT writes FONT.fix and leaves FONT as it is; "
              "it keeps the font's other gasp ranges. Peers are not run on the collection.")

    print()
    print("Single fonts: how far the runs spread, CPU time in ms as lowest / median / highest.")
    print()
    print("| font | gaspall | floor | floor again |")
    print("|---|--:|--:|--:|")
    for label, (path, res) in single.items():
        print(f"| {label} | " + " | ".join(
            " / ".join(ms(x) for x in (min(res[n].cpu), res[n].median(), max(res[n].cpu)))
            for n in ("gaspall", "floor", "floor again")) + " |")

    print()
    print("Single fonts: peak memory (ru_maxrss, largest of all runs) in MiB.")
    print()
    print("| font | MiB | gaspall | floor | fontTools | gftools | gaspall over font size |")
    print("|---|--:|--:|--:|--:|--:|--:|")
    print("\n".join(memory_rows))

    print()
    print(f"Corpus spread: the {SPREAD_STEP}th, {2 * SPREAD_STEP}th, ... of the {len(corpus)} .ttf files "
          "under /usr/share/fonts sorted by size; CPU time median in ms, peak memory in MiB.")
    print()
    print("| # | font | KiB | runs | gaspall | floor | floor again | gaspall/floor | floor again/floor "
          "| gaspall peak | over size |")
    print("|--:|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|")
    ratios, calibs, overs = [], [], []
    for path, res in spread_results:
        size = path.stat().st_size
        number = corpus.index(path) + 1
        r = res["gaspall"].median() / res["floor"].median()
        c = res["floor again"].median() / res["floor"].median()
        over = res["gaspall"].peak() - size
        ratios.append((r, path.stem))
        calibs.append(c)
        overs.append((over, path.stem))
        print(f"| {number} | {path.stem} | {size / 1024:.0f} | {res['gaspall'].runs} "
              f"| {ms(res['gaspall'].median())} | {ms(res['floor'].median())} "
              f"| {ms(res['floor again'].median())} | {r:.3f} | {c:.3f} "
              f"| {mib(res['gaspall'].peak())} | {mib(over)} |")
    median_ratio = statistics.median(r for r, _ in ratios)
    worst_ratio, worst_font = max(ratios)
    median_calib = statistics.median(calibs)
    worst_calib = max(calibs, key=lambda c: abs(c - 1))
    print()
    print(f"gaspall/floor over the spread: median {median_ratio:.3f}, worst {worst_ratio:.3f} ({worst_font}). "
          f"floor again/floor: median {median_calib:.3f}, farthest from 1 {worst_calib:.3f}.")
    goals.append((f"gaspall/floor at most {GOAL_FLOOR_SMALL:.2f}, corpus spread median",
                  f"{median_ratio:.3f}", median_ratio <= GOAL_FLOOR_SMALL))
    goals.append(("(shown) gaspall/floor, corpus spread worst", f"{worst_ratio:.3f} ({worst_font})", None))
    goals.append(("(calibration) floor again/floor, corpus spread median / farthest from 1",
                  f"{median_calib:.3f} / {worst_calib:.3f}", None))
    worst_over, worst_over_font = max(overs)
    goals.append((f"peak memory at most font size + 8 MiB, corpus spread worst ({worst_over_font})",
                  f"size + {mib(worst_over)} MiB", worst_over <= GOAL_MEMORY_OVER))

    print()
    total = sum(p.stat().st_size for p in corpus)
    print(f"Batch: {len(corpus)} .ttf files ({mib(total)} MiB) copied afresh for each run, then "
          f"`find DIR -name '*.ttf' -print0 | xargs -0 -n1 -P{jobs} CMD`; "
          f"{batch_rounds} runs per command, medians. CPU time is that of sh, find, xargs and "
          "every CMD together; peak memory is the largest of any of them.")
    print()
    print("| command | wall s | CPU s | peak MiB | CPU / floor | wall / floor |")
    print("|---|--:|--:|--:|--:|--:|")
    floor_cpu, floor_wall = batch["floor"].median(), batch["floor"].median_wall()
    for name, res in batch.items():
        print(f"| {name} | {res.median_wall():.3f} | {res.median():.3f} | {mib(res.peak())} "
              f"| {res.median() / floor_cpu:.3f} | {res.median_wall() / floor_wall:.3f} |")
    b = batch["gaspall"].median() / floor_cpu
    goals.append((f"gaspall/floor at most {GOAL_FLOOR_BATCH:.2f}, batch CPU", f"{b:.3f}", b <= GOAL_FLOOR_BATCH))
    goals.append(("(shown) gaspall/floor, batch wall",
                  f"{batch['gaspall'].median_wall() / floor_wall:.3f}", None))
    goals.append(("(calibration) floor again/floor, batch CPU",
                  f"{batch['floor again'].median() / floor_cpu:.3f}", None))
    memory_goal(f"batch (largest font {largest.stem})", batch["gaspall"].peak(), largest.stat().st_size)

    print()
    print(f"gaspall on hostile files, {hostile_runs} runs each: CPU time median in ms, peak memory in MiB.")
    print()
    print("| file | bytes | CPU ms | peak MiB | outcome |")
    print("|---|--:|--:|--:|---|")
    print("\n".join(hostile_rows))
    goals.extend(hostile_goals)

    print()
    print("Goals (printed, not asserted):")
    print()
    print("| goal | measured | met |")
    print("|---|--:|---|")
    for goal, figure, met in goals:
        print(f"| {goal} | {figure} | {'—' if met is None else 'yes' if met else 'NO'} |")
    print()
    print(f"Load average {os.getloadavg()[0]:.2f} at the end; measuring took "
          f"{time.monotonic() - started_all:.0f} s.")


if __name__ == "__main__":
    main()
