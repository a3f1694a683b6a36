"""Times gaspall against the floor program and fontTools, and on hostile files.

    measure.py --gaspall BIN --floor BIN --cputime BIN --inputs DIR --work DIR

Every run works on a fresh copy of its font, made before the clock starts;
the commands take turns within each round, and the first command of a round
moves on by one each round. The cost of a run is the CPU time (user +
system) and the peak RSS of that child alone, as wait4 reports them through
the small `cputime` helper. Medians are printed, with the ratios, as
Markdown tables. The floor runs twice, as two commands, so that the
floor-against-floor ratio shows how far the figures can be trusted.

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
from pathlib import Path

FONTTOOLS_PYTHON = "/usr/bin/python3"
GASP_BODY = bytes([0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0x00, 0x03])
MIB = 1024 * 1024


# ---------------------------------------------------------------------------
# Reading results back

def directory(font: bytes) -> list:
    """(tag, offset, length) of every directory entry."""
    count = struct.unpack_from(">H", font, 4)[0]
    return [struct.unpack_from(">4s4xII", font, 12 + 16 * i) for i in range(count)]


def first_gasp(font: bytes):
    for tag, offset, length in directory(font):
        if tag == b"gasp":
            return font[offset:offset + length]
    return None


def check_edited(source: bytes, folder: Path, sorted_tags: bool) -> str:
    """'' when folder holds the source under font.ttf.$00 and an edited font
    under font.ttf; otherwise what is wrong."""
    backup = folder / "font.ttf.$00"
    if not backup.exists() or backup.read_bytes() != source:
        return "backup missing or changed"
    font = (folder / "font.ttf").read_bytes()
    if first_gasp(font) != GASP_BODY:
        return "first gasp table is not 00 00 00 01 FF FF 00 03"
    tags = [tag for tag, _, _ in directory(font)]
    if sorted_tags and tags != sorted(tags):
        return "directory not in tag order"
    return ""


# ---------------------------------------------------------------------------
# Running

class Runner:
    def __init__(self, cputime: Path, work: Path):
        self.cputime = cputime
        self.folder = work / "run"

    def run(self, argv_before_font: list, font: Path):
        """Runs the command on a fresh copy of `font`; returns
        (cpu seconds, peak RSS in bytes, exit status, standard output)."""
        shutil.rmtree(self.folder, ignore_errors=True)
        self.folder.mkdir(parents=True)
        target = self.folder / "font.ttf"
        shutil.copyfile(font, target)
        out = self.folder.parent / "stdout"
        result = subprocess.run(
            [str(self.cputime), str(out), *argv_before_font, str(target)],
            check=True, capture_output=True, text=True)
        micros, rss_kib, status = (int(x) for x in result.stdout.split())
        return micros / 1e6, rss_kib * 1024, status, out.read_bytes()


def measure_font(runner: Runner, commands: dict, font: Path, rounds: int, sparse: dict):
    """Runs each command `rounds` times (or every sparse[name]-th round) on
    copies of `font`, in turns. Returns {name: (cpu list, rss list)}."""
    source = font.read_bytes()
    names = list(commands)
    results = {name: ([], []) for name in names}
    for r in range(rounds):
        order = names[r % len(names):] + names[:r % len(names)]
        for name in order:
            if r % sparse.get(name, 1) != 0:
                continue
            cpu, rss, status, out = runner.run(commands[name], font)
            if status != 0 or out:
                sys.exit(f"{name} on {font.name}: exit status {status}, output {out!r}")
            if not results[name][0]:
                # The first run of each command is checked, outside the timing.
                if name.startswith("floor"):
                    ok = (runner.folder / "font.ttf").read_bytes() == source
                    problem = "" if ok else "copy differs"
                else:
                    problem = check_edited(source, runner.folder, name == "gaspall")
                if problem:
                    sys.exit(f"{name} on {font.name}: {problem}")
            results[name][0].append(cpu)
            results[name][1].append(rss)
    return results


def hostile_outcome(status: int, out: bytes, folder: Path) -> str:
    if status == 1:
        lines = out.split(b"\n", 1)
        if len(lines) == 2 and lines[0].startswith(b"Exception ") and lines[1].endswith(b"\r\n"):
            return "report: " + lines[1].rstrip(b"\r\n").decode()
        return f"status 1, unexpected output {out!r}"
    if status == 0 and not out:
        font = (folder / "font.ttf").read_bytes()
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
    return (f"{time.strftime('%Y-%m-%d')}, {os.cpu_count()} CPUs ({model}), "
            f"Linux {platform.release()}, load average {load:.2f} at start")


def main() -> None:
    parser = argparse.ArgumentParser()
    for option in ("gaspall", "floor", "cputime", "fonttools-script", "inputs", "work"):
        parser.add_argument("--" + option, required=True, type=Path)
    parser.add_argument("--commit", default="")
    args = parser.parse_args()
    scale = float(os.environ.get("BENCH_SCALE", "1"))
    runner = Runner(args.cputime, args.work)

    commands = {
        "gaspall": [str(args.gaspall)],
        "floor": [str(args.floor)],
        "floor again": [str(args.floor)],
        "fontTools": [FONTTOOLS_PYTHON, str(args.fonttools_script)],
    }
    fonts = [
        # label, path, rounds, fontTools on every n-th round
        ("NotoSansSignWriting-Regular", Path("/usr/share/fonts/truetype/noto/NotoSansSignWriting-Regular.ttf"), 101, 5),
        ("DejaVuSans", Path("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"), 101, 5),
        ("synthetic 64 MiB", args.inputs / "synthetic-64MiB.ttf", 41, 4),
    ]
    header = machine_line()
    print(f"Measured {header}" + (f"; gaspall {args.commit}" if args.commit else ""), flush=True)

    rows, memory_rows, goals = [], [], []
    for label, path, rounds, every in fonts:
        rounds = max(3, int(rounds * scale))
        started = time.monotonic()
        res = measure_font(runner, commands, path, rounds, {"fontTools": every})
        med = {name: statistics.median(cpu) for name, (cpu, _) in res.items()}
        peak = {name: max(rss) for name, (_, rss) in res.items()}
        size = path.stat().st_size
        counts = "/".join(str(len(res[name][0])) for name in ("gaspall", "floor", "fontTools"))
        rows.append(
            f"| {label} | {mib(size)} | {counts} | {ms(med['gaspall'])} | {ms(med['floor'])} "
            f"| {ms(med['floor again'])} | {ms(med['fontTools'])} "
            f"| {med['gaspall'] / med['floor']:.3f} | {med['floor again'] / med['floor']:.3f} "
            f"| {med['fontTools'] / med['gaspall']:.1f} |")
        memory_rows.append(
            f"| {label} | {mib(size)} | {mib(peak['gaspall'])} | {mib(peak['floor'])} "
            f"| {mib(peak['fontTools'])} | {mib(peak['gaspall'] - size)} |")
        if label != "DejaVuSans":
            ratio = med["gaspall"] / med["floor"]
            goals.append((f"gaspall within 1.10 of the floor, {label}", f"{ratio:.3f}", ratio <= 1.10))
            calib = med["floor again"] / med["floor"]
            goals.append((f"(calibration) floor against itself within 0.05 of 1.00, {label}",
                          f"{calib:.3f}", abs(calib - 1) <= 0.05))
        else:
            ratio = med["fontTools"] / med["gaspall"]
            goals.append(("at least 15 times less CPU than fontTools, DejaVuSans", f"{ratio:.1f}", ratio >= 15))
        over = peak["gaspall"] - size
        goals.append((f"peak memory at most font size + 8 MiB, {label}",
                      f"size + {mib(over)} MiB", over <= 8 * MIB))
        print(f"  {label}: {rounds} rounds in {time.monotonic() - started:.0f} s", file=sys.stderr, flush=True)

    hostile_rows = []
    hostile_runs = max(3, int(5 * scale))
    for path in sorted(args.inputs.glob("hostile-*.ttf")):
        cpus, rsses, outcomes = [], [], set()
        for _ in range(hostile_runs):
            cpu, rss, status, out = runner.run(commands["gaspall"], path)
            cpus.append(cpu)
            rsses.append(rss)
            outcomes.add(hostile_outcome(status, out, runner.folder))
        label = path.stem[len("hostile-"):]
        hostile_rows.append(
            f"| {label} | {path.stat().st_size} | {ms(statistics.median(cpus))} | {mib(max(rsses))} "
            f"| {'; '.join(sorted(outcomes))} |")
        goals.append((f"hostile {label}: peak memory under 64 MiB", f"{mib(max(rsses))} MiB",
                      max(rsses) < 64 * MIB))

    print()
    print("CPU time (user + system) of one run, median, in ms; runs per command as gaspall/floor/fontTools.")
    print()
    print("| font | MiB | runs | gaspall | floor | floor again | fontTools | gaspall/floor | floor again/floor | fontTools/gaspall |")
    print("|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|")
    print("\n".join(rows))
    print()
    print("Peak memory (ru_maxrss, largest of all runs) in MiB.")
    print()
    print("| font | MiB | gaspall | floor | fontTools | gaspall over font size |")
    print("|---|--:|--:|--:|--:|--:|")
    print("\n".join(memory_rows))
    print()
    print(f"gaspall on hostile files, {hostile_runs} runs each: CPU time median in ms, peak memory in MiB.")
    print()
    print("| file | bytes | CPU ms | peak MiB | outcome |")
    print("|---|--:|--:|--:|---|")
    print("\n".join(hostile_rows))
    print()
    print("| goal | measured | met |")
    print("|---|--:|---|")
    for goal, figure, met in goals:
        print(f"| {goal} | {figure} | {'yes' if met else 'NO'} |")


if __name__ == "__main__":
    main()
