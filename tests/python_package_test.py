#!/usr/bin/env python3
"""The Python package end to end, offline, from a copy of the source tree.

usage: python_package_test.py wheel SOURCE WORK
       python_package_test.py windows SOURCE WORK LINUX_BUILD
       python_package_test.py pre-commit SOURCE WORK GASPALL

wheel       builds the sdist and, from it, the Linux wheel (CMake from
            source); checks its tag and the glibc its files need against
            docs/python.md; installs it into a venv and checks rewrite,
            check and add_gasp against the program's --json lines and the
            files it leaves (auto, drop_dsig and output= against --auto,
            --drop-dsig and -o), the exceptions and the OSError each is,
            the types of the paths given back, the ctypes structures
            against gaspall.h as the C compiler lays it out, the gaspall
            command and python -m gaspall against the bundled program, the
            fallback to PATH, and the document's example.
windows     cross-builds the program and gaspall.dll, makes the win_amd64
            wheel from that folder and checks what it holds; then a Linux
            wheel from LINUX_BUILD in the same tree holds nothing of it.
pre-commit  pre-commit try-repo on a throwaway repository of fonts: the
            checks fail, the fixes (auto's, then the symmetric one) rewrite
            the fonts and leave no backup, and the check then passes. GASPALL (a built program) judges
            the fonts; the second round's hook install bundles its folder.

Everything runs with Debian's python3 and its packages; pip sees no index,
only /usr/share/python-wheels. Prints 'N passed, M failed' at the end.
"""

import base64
import errno
import glob
import hashlib
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import time
import zipfile

sys.dont_write_bytecode = True   # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fontbuild  # noqa: E402  (the tests' font builder)

PYTHON = "/usr/bin/python3"
WHEELS = "/usr/share/python-wheels"
WINDOWS_DLLS = re.compile(r"^(kernel32|ntdll|bcrypt|msvcrt|advapi32|user32|shell32|ole32|ws2_32|"
                          r"ucrtbase|api-ms-win-[\w-]+)\.dll$", re.IGNORECASE)
GLIBC_LIBRARIES = {"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2"}


def gasp_body(version, ranges):
    return struct.pack(">HH", version, len(ranges)) + b"".join(
        struct.pack(">HH", ppem, flags) for ppem, flags in ranges)


def base_tables():
    head = struct.pack(">IIIIHHqqhhhhHHhhh", 0x00010000, 0x00010000, 0, 0x5F0F3CF5,
                       0x000B, 2048, 0, 0, 0, -500, 2000, 1900, 0, 8, 2, 1, 0)
    return [(b"head", head), (b"maxp", struct.pack(">IH", 0x00005000, 3)),
            (b"name", b"gaspall python fixture")]


def cff_tables():
    return base_tables() + [(b"CFF ", b"\x01\x00\x04\x01" + b"\0" * 12)]


def as_otto(font, at=0):
    """`font` with the offset table at `at` saying 'OTTO' (CFF outlines)."""
    return font[:at] + b"OTTO" + font[at + 4:]


# Instructions: PUSHB[0] 1, POP.
INSTRUCTIONS = b"\xb0\x01\x21"
NAME = (b"name", b"gaspall python fixture")


def fixtures():
    """Fonts by name, each a case the results must describe alike."""
    tuned = gasp_body(1, [(8, 0x000A), (16, 0x0007), (0xFFFF, 0x000F)])
    plain = fontbuild.build_font(base_tables())
    hinted = fontbuild.truetype_tables([b"", fontbuild.simple_glyph(INSTRUCTIONS)], extra=[NAME])
    return {
        "plain.ttf": plain,
        "tuned.ttf": fontbuild.build_font(base_tables() + [(b"gasp", tuned)]),
        # Already right for symmetric: the table, and head checksums as OpenType asks.
        "right.ttf": fontbuild.build_font(base_tables() + [(b"gasp", gasp_body(1, [(0xFFFF, 0xF)]))],
                                          head_adjustment=True),
        # Three ranges claimed in a body of four bytes.
        "damaged.ttf": fontbuild.build_font(base_tables() + [(b"gasp", b"\0\1\0\3")]),
        "pair.ttc": fontbuild.build_collection([base_tables(), base_tables() + [(b"gasp", tuned)]]),
        "junk.ttf": b"this is no font, but long enough to be looked at",
        # A directory of three entries cut after the first: a failure whose
        # reason names the check.
        "cut.ttf": plain[:12 + 16],
        "fa\u00e7ade.ttf": plain,
        # Hinting, as auto tells it: a glyph with instructions; instructions
        # only in a composite glyph; outlines with programs (fpgm, prep, cvt)
        # but no glyph's instructions; CFF outlines; a collection of an
        # instructed font and a CFF one.
        "hinted.ttf": fontbuild.build_font(hinted),
        "hinted-tuned.ttf": fontbuild.build_font(hinted + [(b"gasp", tuned)]),
        "composite.ttf": fontbuild.build_font(fontbuild.truetype_tables(
            [b"", fontbuild.simple_glyph(), fontbuild.composite_glyph(1, INSTRUCTIONS)],
            extra=[NAME])),
        "bare.ttf": fontbuild.build_font(fontbuild.truetype_tables(
            [b"", fontbuild.simple_glyph(), fontbuild.composite_glyph(1)],
            extra=[(b"fpgm", INSTRUCTIONS), (b"prep", INSTRUCTIONS), (b"cvt ", b"\0\x10"), NAME])),
        "face.otf": as_otto(fontbuild.build_font(cff_tables())),
        "mixed.ttc": as_otto(fontbuild.build_collection([hinted, cff_tables()]),
                             12 + 8 + 12 + 16 * len(hinted)),
        "signed.ttf": fontbuild.build_font(base_tables() + [(b"DSIG", fontbuild.EMPTY_DSIG)]),
        # A version 2 collection header with a signature block.
        "signed.ttc": fontbuild.build_collection_v2([base_tables(), base_tables()],
                                                    fontbuild.EMPTY_DSIG),
    }


# (font, keyword arguments, the program's options for the same[, what the
# result must say besides]). What it must say: `hinting` (the result's) and
# `members` (each member's); `gasp_after` (version, [[ppem, flags], ...]) or
# None; `verdicts`, of check and of rewrite; `drops_dsig`; `lacks`, a table
# the rewritten file must not have. `ranges_dict` is ranges as a dict: the
# same font as the program's text gives.
CASES = [
    ("plain.ttf", {}, []),
    ("plain.ttf", {"ranges": [[8, 2], [65535, 15]]}, ["--ranges", "8:2,65535:15"]),
    ("tuned.ttf", {"symmetric": True}, ["--symmetric"]),
    ("tuned.ttf", {"keep_existing": True}, ["--keep-existing"]),
    ("right.ttf", {"symmetric": True}, ["--symmetric"]),
    ("damaged.ttf", {"ranges": "8:0x2,65535:0xF"}, ["--ranges", "8:0x2,65535:0xF"]),
    ("pair.ttc", {"symmetric": True}, ["--symmetric"]),
    ("pair.ttc", {"keep_existing": True}, ["--keep-existing"]),
    ("junk.ttf", {"symmetric": True}, ["--symmetric"]),
    ("cut.ttf", {"symmetric": True}, ["--symmetric"]),
    ("missing.ttf", {}, []),
    ("fa\u00e7ade.ttf", {"symmetric": True}, ["--symmetric"]),
    ("plain.ttf", {"ranges_dict": [[65535, 15], [8, 2]]}, ["--ranges", "8:2,65535:15"]),
    ("hinted.ttf", {"auto": True}, ["--auto"],
     {"hinting": "instructed", "gasp_after": (1, [[65535, 15]]),
      "verdicts": ("would change", "done")}),
    ("composite.ttf", {"auto": True}, ["--auto"],
     {"hinting": "instructed", "gasp_after": (1, [[65535, 15]])}),
    ("hinted-tuned.ttf", {"auto": True}, ["--auto"],
     {"hinting": "instructed", "gasp_after": (1, [[8, 10], [16, 7], [65535, 15]])}),
    ("bare.ttf", {"auto": True}, ["--auto"],
     {"hinting": "uninstructed", "gasp_after": (1, [[65535, 10]])}),
    ("bare.ttf", {"auto": True, "unhinted_flags": 7}, ["--auto", "--unhinted-flags", "0x7"],
     {"hinting": "uninstructed", "gasp_after": (1, [[65535, 7]])}),
    ("plain.ttf", {"auto": True}, ["--auto"],
     {"hinting": "uninstructed", "gasp_after": (1, [[65535, 10]])}),
    ("face.otf", {"auto": True}, ["--auto"],
     {"hinting": "cff", "gasp_after": None, "verdicts": ("ok", "kept")}),
    ("mixed.ttc", {"auto": True}, ["--auto"], {"hinting": None, "members": ["instructed", "cff"]}),
    ("hinted.ttf", {"symmetric": True}, ["--symmetric"], {"hinting": None}),
    ("signed.ttf", {"drop_dsig": True}, ["--drop-dsig"],
     {"drops_dsig": True, "lacks": "DSIG", "gasp_after": (0, [[65535, 3]])}),
    ("signed.ttf", {"auto": True, "drop_dsig": True}, ["--auto", "--drop-dsig"],
     {"drops_dsig": True, "lacks": "DSIG", "hinting": "uninstructed"}),
    ("signed.ttc", {"drop_dsig": True, "keep_existing": True}, ["--drop-dsig", "--keep-existing"],
     {"drops_dsig": True}),
    ("plain.ttf", {"drop_dsig": True}, ["--drop-dsig"], {"drops_dsig": False}),
]

# Options the library refuses, with the program's for the same (None: only
# Python can say it) and whether the program's usage error says the same
# (its words for two options are the options' names). A NUL must not cut
# the ranges short to a valid text.
WRONG_OPTIONS = [
    ({"symmetric": True, "ranges": "65535:15"}, ["--symmetric", "--ranges", "65535:15"], False),
    ({"ranges": "8:2"}, ["--ranges", "8:2"], True),
    ({"ranges": [[16, 2], [8, 3], [65535, 3]]}, ["--ranges", "16:2,8:3,65535:3"], True),
    ({"ranges": "65535:15\u0000,8:2"}, None, False),
    ({"auto": True, "symmetric": True}, ["--auto", "--symmetric"], False),
    ({"auto": True, "ranges": "65535:15"}, ["--auto", "--ranges", "65535:15"], False),
    ({"unhinted_flags": 7}, ["--unhinted-flags", "7"], False),
    ({"auto": True, "unhinted_flags": 16}, ["--auto", "--unhinted-flags", "16"], False),
]

# Python's own refusals, each on plain.ttf with nothing touched: (call,
# path, keyword arguments, the exception).
TYPE_ERRORS = [
    ("rewrite", "plain.ttf", {"ranges": [[65535, "15"]]}, "TypeError"),
    ("rewrite", "plain.ttf", {"ranges_dict": [["65535", 15]]}, "TypeError"),
    ("rewrite", "plain.ttf", {"auto": True, "unhinted_flags": "7"}, "TypeError"),
    ("rewrite", "plain.ttf", {"output": 5}, "TypeError"),
    ("check", "plain.ttf", {"output": "out.ttf"}, "TypeError"),
    ("rewrite", "plain\u0000.ttf", {}, "ValueError"),
    ("rewrite", "plain.ttf", {"output": "out\u0000.ttf"}, "ValueError"),
]

# Run inside the venv: each call of the list on stdin, one JSON line each,
# its result in the shape of the program's --json objects.
DRIVER = r'''
import json, os, pathlib, sys
import gaspall

def gasp(g):
    if g is None:
        return None
    if g.damaged:
        return {"damaged": True, "length": g.length}
    return {"version": g.version, "ranges": [{"ppem": r.ppem, "flags": r.flags} for r in g.ranges]}

def value(hinting):
    return None if hinting is None else hinting.value

def shaped(r):
    out = {"verdict": r.verdict.value, "backup": None if r.backup is None else os.fsdecode(r.backup),
           "gasp_before": gasp(r.gasp_before), "gasp_after": gasp(r.gasp_after),
           "checksum_before": r.checksum_before, "checksum_after": r.checksum_after,
           "failure": None, "hinting": value(r.hinting), "drops_dsig": r.drops_dsig}
    classes = [value(r.hinting)]
    if r.is_collection:
        out["members"] = [{"index": m.index, "verdict": m.verdict.value,
                           "gasp_before": gasp(m.gasp_before), "gasp_after": gasp(m.gasp_after),
                           "head_checksum_before": m.head_checksum_before,
                           "head_checksum_after": m.head_checksum_after,
                           "hinting": value(m.hinting)} for m in r.members]
        classes = [m["hinting"] for m in out["members"]]
    # The program's note: the classes of auto, each once, in member order.
    classes = [c for i, c in enumerate(classes) if c is not None and c not in classes[:i]]
    if classes:
        out["note"] = ", ".join(classes)
    return out

def described(error):
    """An exception as the checks look at it."""
    builtin = [c for c in type(error).__mro__ if c.__module__ == "builtins"][0]
    return {"error": type(error).__name__, "message": getattr(error, "message", str(error)),
            "code": getattr(error, "code", None), "reason": getattr(error, "reason", None),
            "is_value_error": isinstance(error, ValueError),
            "gaspall_error": isinstance(error, gaspall.GaspallError),
            "os": [builtin.__name__, error.errno, repr(error.filename)]
                  if isinstance(error, OSError) else None,
            "path_type": type(getattr(error, "path", None)).__name__}

def types(r):
    return {k: type(getattr(r, k)).__name__ for k in ("path", "backup", "output")}

for call in json.load(sys.stdin):
    os.chdir(call["folder"])
    arguments = dict(call["kwargs"])
    path = call["path"]
    if "ranges_dict" in arguments:
        arguments["ranges"] = {p: f for p, f in arguments.pop("ranges_dict")}
    if "path" in call.get("pathlib", []):
        path = pathlib.Path(path)
    if "output" in call.get("pathlib", []):
        arguments["output"] = pathlib.Path(arguments["output"])
    try:
        if call["call"] == "add_gasp":
            with open(call["path"], "rb") as f:
                data = f.read()
            out = gaspall.add_gasp(data, **arguments)
            with open(call["out"], "wb") as f:
                f.write(out)
            answer = {"unchanged": out == data}
        elif call["call"] == "rewrite_bytes":
            r = gaspall.rewrite(os.fsencode(call["path"]), **arguments)
            answer = {"backup": repr(r.backup), "exists": os.path.exists(r.backup)}
        else:
            r = getattr(gaspall, call["call"])(path, **arguments)
            answer = {"result": shaped(r), "drops_dsig": r.drops_dsig, "types": types(r),
                      "output": None if r.output is None else os.fspath(r.output)}
    except Exception as error:
        answer = described(error)
    print(json.dumps(answer), flush=True)
'''


class Failed(Exception):
    """A step that later checks cannot do without."""


def run(command, **kwargs):
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    kwargs.setdefault("timeout", 900)
    return subprocess.run(command, **kwargs)


def must(done, what):
    if done.returncode != 0:
        raise Failed("%s: exit %d\n%s%s" % (what, done.returncode,
                                            done.stdout.decode(errors="replace")[-3000:],
                                            done.stderr.decode(errors="replace")[-3000:]))
    return done


def offline(**extra):
    """The environment: no index for pip, only Debian's folder of wheels."""
    environment = {k: v for k, v in os.environ.items() if not k.startswith(("GASPALL_", "PIP_"))}
    environment.update(PIP_NO_INDEX="1", PIP_FIND_LINKS=WHEELS, PIP_DISABLE_PIP_VERSION_CHECK="1")
    # One compiler at a time: the tests beside this one keep their processor.
    environment["CMAKE_BUILD_PARALLEL_LEVEL"] = "1"
    environment.update(extra)
    return environment


def copy_tree(source, target):
    """The files git knows of in `source` (tracked, and untracked that are
    not ignored), as they are in the work tree."""
    listed = must(run(["git", "-C", source, "ls-files", "-z", "--cached", "--others",
                       "--exclude-standard"]), "git ls-files").stdout
    for name in sorted(set(listed.decode().split("\0")) - {""}):
        origin = os.path.join(source, name)
        if os.path.isfile(origin):
            os.makedirs(os.path.dirname(os.path.join(target, name)), exist_ok=True)
            shutil.copy2(origin, os.path.join(target, name))


def project_version(source):
    with open(os.path.join(source, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(gaspall\s+VERSION\s+([0-9.]+)", f.read()).group(1)


def folder_state(folder):
    state = {}
    for name in sorted(os.listdir(folder)):
        if name == ".git":
            continue
        with open(os.path.join(folder, name), "rb") as f:
            state[name] = hashlib.sha256(f.read()).hexdigest()
    return state


def lay_out(folder, names):
    os.makedirs(folder)
    fonts = fixtures()
    for name in names:
        if name in fonts:
            with open(os.path.join(folder, name), "wb") as f:
                f.write(fonts[name])


def native_files(names):
    return sorted(n for n in names if n.startswith("gaspall/_native/"))


def build_wheel(tree, outdir, what, **extra):
    started = time.monotonic()
    must(run([PYTHON, "-m", "build", "--no-isolation", "--outdir", outdir] + what,
             cwd=tree, env=offline(**extra)), "python3 -m build " + " ".join(what))
    return time.monotonic() - started


# ---------------------------------------------------------------- wheel

def glibc_versions(path):
    symbols = must(run(["objdump", "-T", path]), "objdump -T").stdout.decode()
    return {tuple(int(x) for x in v.split(".")[:2])
            for v in re.findall(r"\bGLIBC_(\d+\.\d+(?:\.\d+)?)\b", symbols)}


def check_tag_and_glibc(source, wheel, work):
    problems = []
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        native = native_files(names)
        if native != ["gaspall/_native/gaspall", "gaspall/_native/libgaspall.so.2"]:
            return ["bundled files: %s" % native]
        archive.extractall(os.path.join(work, "unpacked"), native)
        wheel_file = [archive.read(n).decode() for n in names if n.endswith(".dist-info/WHEEL")][0]
    highest = (0, 0)
    for name in native:
        path = os.path.join(work, "unpacked", name)
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]",
                            must(run(["readelf", "-d", path]), "readelf -d").stdout.decode())
        if not needed or set(needed) - GLIBC_LIBRARIES:
            problems.append("%s needs %s" % (name, needed))
        versions = glibc_versions(path)
        if not versions:
            problems.append("%s asks for no GLIBC_ version" % name)
        highest = max([highest] + list(versions))
    with open(os.path.join(source, "docs", "python.md"), encoding="utf-8") as f:
        claim = re.search(r"the Linux\s+wheel\s+needs\s+glibc\s+(\d+)\.(\d+)\s+or\s+later", f.read())
    if claim is None:
        return problems + ["docs/python.md says no 'the Linux wheel needs glibc X.Y or later'"]
    claimed = (int(claim.group(1)), int(claim.group(2)))
    if claimed != highest:
        problems.append("docs/python.md claims glibc %d.%d; the files need %d.%d" % (claimed + highest))
    tag = "py3-none-manylinux_%d_%d_x86_64" % highest
    if not os.path.basename(wheel).endswith("-%s.whl" % tag):
        problems.append("wheel %s is not tagged %s" % (os.path.basename(wheel), tag))
    if "Tag: %s\n" % tag not in wheel_file or "Root-Is-Purelib: false\n" not in wheel_file:
        problems.append("WHEEL file:\n" + wheel_file)
    print("python_wheel: the bundled files need glibc %d.%d" % highest)
    return problems


def program_json(program, folder, options):
    done = run([program, "--json"] + options, cwd=folder)
    lines = done.stdout.decode().splitlines()
    if len(lines) != 1:
        return done.returncode, None
    line = json.loads(lines[0])
    line.pop("name")
    line.pop("name_bytes", None)
    # Every font here is the runner's own, so its owner never changes, and
    # a note is only auto's classes, which the Python result has as its
    # hinting: the result has no members for the rest. Any other value is
    # kept, and differs from the result.
    if line.get("owner_changed") is False:
        del line["owner_changed"]
    if "note" in line and line["note"] is None:
        del line["note"]
    return done.returncode, line


def expected_os_error(code):
    """[the built-in OSError class, errno] that docs/python.md says a
    failure code's GaspallError also is on Linux, or None."""
    if code in (2, 3):
        return ["FileNotFoundError", errno.ENOENT]
    if code == 4:
        return ["OSError", errno.EMFILE]
    if code == 5:
        return ["PermissionError", errno.EACCES]
    if code == 101:
        return ["OSError", errno.ENOSPC]
    if code is None or code > 0:
        return None
    return [type(OSError(-code, "")).__name__, -code]


def same_failure(answer, line):
    """The exception matches the program's failure object: a GaspallError
    of its code, message and reason, and the OSError its code calls for."""
    failure = line["failure"]
    return (answer.get("gaspall_error") is True and answer["error"] != "GaspallOptionsError"
            and answer["code"] == failure["code"] and answer["reason"] == failure["reason"]
            and failure["message"] in (answer["message"], answer["message"] + ".")
            and (answer["os"] or [None])[:2] == (expected_os_error(failure["code"]) or [None]))


def table_tags(font):
    """The table tags of a single font's directory."""
    count = struct.unpack_from(">H", font, 4)[0]
    return [font[12 + 16 * i:16 + 16 * i].decode("latin-1") for i in range(count)]


def expectation_problems(expect, kind, answer, font_file):
    """What CASES' fourth column asks of a check or rewrite (`kind`)."""
    result = answer.get("result")
    if result is None:
        return ["raised %s" % answer]
    wrong = []
    if "hinting" in expect and result["hinting"] != expect["hinting"]:
        wrong.append("hinting %s, not %s" % (result["hinting"], expect["hinting"]))
    if "members" in expect and [m["hinting"] for m in result.get("members", [])] != expect["members"]:
        wrong.append("members' hinting %s, not %s" % (
            [m["hinting"] for m in result.get("members", [])], expect["members"]))
    if "gasp_after" in expect:
        want = expect["gasp_after"]
        if want is not None:
            want = {"version": want[0], "ranges": [{"ppem": p, "flags": f} for p, f in want[1]]}
        if result["gasp_after"] != want:
            wrong.append("gasp_after %s, not %s" % (result["gasp_after"], want))
    if "verdicts" in expect and result["verdict"] != expect["verdicts"][kind != "check"]:
        wrong.append("verdict %s, not %s" % (result["verdict"], expect["verdicts"][kind != "check"]))
    if "drops_dsig" in expect and answer["drops_dsig"] is not expect["drops_dsig"]:
        wrong.append("drops_dsig %s" % answer["drops_dsig"])
    if "lacks" in expect:
        with open(font_file, "rb") as f:
            tags = table_tags(f.read())
        if (expect["lacks"] in tags) != (kind == "check"):
            wrong.append("the file's tables after %s: %s" % (kind, tags))
    return wrong


def drive(venv, work, calls, as_user=()):
    """DRIVER's answers to `calls` (run as_user, a command prefix), or what
    went wrong."""
    driver = os.path.join(work, "driver.py")
    with open(driver, "w") as f:
        f.write(DRIVER)
    done = run(list(as_user) + [os.path.join(venv, "bin", "python"), driver],
               input=json.dumps(calls).encode(), env=dict(os.environ, PYTHONIOENCODING="utf-8"))
    answers = [json.loads(line) for line in done.stdout.decode().splitlines()]
    if done.returncode != 0 or len(answers) != len(calls):
        return "the driver: exit %d, %d answers for %d calls\n%s" % (
            done.returncode, len(answers), len(calls), done.stderr.decode(errors="replace"))
    return answers


def check_calls(venv, program, work):
    """rewrite, check and add_gasp, each against the program's run on a
    folder of its own, compared line and files."""
    calls, expected = [], []
    root = os.path.join(work, "calls")
    for number, (font, kwargs, options, *expect) in enumerate(CASES):
        for kind, extra_py, extra_cli in (("check", {}, ["--check"]), ("rewrite", {}, []),
                                          ("rewrite", {"backup": False}, ["--no-backup"])):
            folder = os.path.join(root, "%d-%s%s" % (number, kind, "-nobackup" if extra_py else ""))
            lay_out(folder + "-py", [font])
            lay_out(folder + "-cli", [font])
            calls.append({"call": kind, "folder": folder + "-py", "path": font,
                          "kwargs": dict(kwargs, **extra_py), "expect": (expect or [None])[0]})
            expected.append(("%s(%r, %s)" % (kind, font, dict(kwargs, **extra_py)), folder,
                             options + extra_cli + ["--", font]))
        if font in fixtures():
            folder = os.path.join(root, "%d-add_gasp" % number)
            lay_out(folder, [font])
            calls.append({"call": "add_gasp", "folder": folder, "path": font, "kwargs": kwargs,
                          "out": os.path.join(folder, "out")})
            expected.append(("add_gasp(%r, %s)" % (font, kwargs), folder, options + ["--", font]))
    for number, (kwargs, options, same_words) in enumerate(WRONG_OPTIONS):
        for kind in ("rewrite", "add_gasp"):
            folder = os.path.join(root, "wrong-%d-%s" % (number, kind))
            lay_out(folder, ["plain.ttf"])
            calls.append({"call": kind, "folder": folder, "path": "plain.ttf", "kwargs": kwargs,
                          "out": os.path.join(folder, "out")})
            expected.append(("wrong %s(%s)" % (kind, kwargs), folder, (options, same_words)))
    # Python's own refusals.
    folder = os.path.join(root, "types")
    lay_out(folder, ["plain.ttf"])
    for kind, path, kwargs, error in TYPE_ERRORS:
        calls.append({"call": kind, "folder": folder, "path": path, "kwargs": kwargs})
        expected.append(("%s(%r, %s)" % (kind, path, kwargs), folder, error))
    # A path as bytes that are not UTF-8: the backup comes back as bytes.
    folder = os.path.join(root, "bytes")
    os.makedirs(folder)
    with open(os.path.join(folder.encode(), b"\xff.ttf"), "wb") as f:
        f.write(fixtures()["plain.ttf"])
    calls.append({"call": "rewrite_bytes", "folder": folder, "path": "\udcff.ttf", "kwargs": {}})
    expected.append(("rewrite(b'\\xff.ttf')", folder, "bytes"))

    answers = drive(venv, work, calls)
    if isinstance(answers, str):
        return [answers]

    problems = []
    untouched = {"plain.ttf": hashlib.sha256(fixtures()["plain.ttf"]).hexdigest()}
    for call, answer, (title, folder, cli) in zip(calls, answers, expected):
        wrong = []
        if cli == "TypeError" or cli == "ValueError":
            if answer.get("error") != cli:
                wrong.append("raised %s" % answer)
            if folder_state(folder) != untouched:
                wrong.append("the folder changed")
        elif cli == "bytes":
            if answer != {"backup": repr(b"\xff.ttf.$00"), "exists": True}:
                wrong.append("gave %s" % answer)
        elif title.startswith("wrong"):
            options, same_words = cli
            if answer.get("error") != "GaspallOptionsError" or not answer["is_value_error"] \
                    or answer["code"] is not None:
                wrong.append("raised %s" % answer)
            if folder_state(folder) != untouched:
                wrong.append("the folder changed")
            if options is not None:
                done = run([program] + options + ["plain.ttf"], cwd=folder)
                said = done.stdout.decode().splitlines()[:1]
                if done.returncode != 2 or (same_words and said != ["gaspall: " + answer["message"]]):
                    wrong.append("the program: exit %d, %s" % (done.returncode, said))
        elif call["call"] == "add_gasp":
            status, line = program_json(program, folder, cli)
            font = os.path.join(folder, call["path"])
            if line is None:
                wrong.append("the program printed no line")
            elif line["verdict"] == "failed":
                if not same_failure(answer, line):
                    wrong.append("raised %s; the program: %s" % (answer, line["failure"]))
            else:
                with open(font, "rb") as f, open(call["out"], "rb") as g:
                    if f.read() != g.read():
                        wrong.append("its bytes differ from the program's file (%s)" % line["verdict"])
                if answer.get("unchanged") != (line["verdict"] in ("ok", "kept")):
                    wrong.append("unchanged is %s, the program's verdict %s" % (answer, line["verdict"]))
        else:
            status, line = program_json(program, folder + "-cli", cli)
            if line is None:
                wrong.append("the program printed no line (exit %d)" % status)
            elif line["verdict"] == "failed":
                if not same_failure(answer, line):
                    wrong.append("raised %s; the program: %s" % (answer, line["failure"]))
            elif answer.get("result") != line:
                wrong.append("gave %s\n    the program %s" % (answer, line))
            if call["expect"] is not None:
                wrong += expectation_problems(call["expect"], call["call"], answer,
                                              os.path.join(folder + "-py", call["path"]))
            if folder_state(folder + "-py") != folder_state(folder + "-cli"):
                wrong.append("files %s; the program's %s" % (
                    folder_state(folder + "-py"), folder_state(folder + "-cli")))
        problems += ["%s: %s" % (title, w) for w in wrong]
    print("python_wheel: %d calls compared with the program's runs" % len(calls))
    return problems


# Errors and their fields, each call in a folder of its own: (title, call,
# font, ranges count or None, the exception expected or None). The ranges
# rise by one to 65535 ppem, flags cycling through 0 to 0x000F: 65,535 fill
# a gasp table, whose count is 16 bits, and 65,536 are wrong options (the
# program's --ranges says the same, but no Linux command line carries a
# text that long). A failure that leaves the font where it was carries no
# backup, as the program's --json line has none.
ERROR_CASES = [
    ("65,535 ranges", "rewrite", "plain.ttf", 65535, None),
    ("65,536 ranges", "rewrite", "plain.ttf", 65536, "GaspallOptionsError"),
    ("65,536 ranges, check", "check", "plain.ttf", 65536, "GaspallOptionsError"),
    ("65,536 ranges in memory", "add_gasp", "plain.ttf", 65536, "GaspallOptionsError"),
    ("a missing font", "rewrite", "missing.ttf", None, "FileNotFoundError"),
    ("a missing folder", "rewrite", "nowhere/face.ttf", None, "FileNotFoundError"),
    ("no font", "rewrite", "junk.ttf", None, "GaspallError"),
    ("a directory that runs past the end", "rewrite", "cut.ttf", None, "GaspallError"),
]

# Failure codes as the library's result brings them, through ctypes: (code,
# out of memory, the built-in exception the GaspallError also is, its
# errno). A file operation's failure is the OSError Python raises for its
# errno (a negative code is a negated errno); the tool's own codes about
# the font (100 a short read, 103 no font) and 107 (the output is the font)
# are no OSError.
CODE_CASES = [
    (2, False, "FileNotFoundError", errno.ENOENT),
    (3, False, "FileNotFoundError", errno.ENOENT),
    (4, False, "OSError", errno.EMFILE),
    (5, False, "PermissionError", errno.EACCES),
    (101, False, "OSError", errno.ENOSPC),
    (-13, False, "PermissionError", errno.EACCES),
    (-21, False, "IsADirectoryError", errno.EISDIR),
    (-116, False, "OSError", errno.ESTALE),
    (100, False, None, None),
    (103, False, None, None),
    (107, False, None, None),
    (0, True, "MemoryError", None),
]

ERROR_DRIVER = r"""
import json, os, pathlib, pickle, sys
import gaspall

def described(error):
    builtin = [c for c in type(error).__mro__ if c.__module__ == "builtins"][0].__name__
    fields = lambda e: [type(e).__name__, str(e), e.message, e.code, repr(e.path), repr(e.backup),
                        e.reason, getattr(e, "errno", None), repr(getattr(e, "filename", None))]
    return {"error": type(error).__name__, "message": error.message, "code": error.code,
            "reason": error.reason,
            "backup": None if error.backup is None else os.fsdecode(error.backup),
            "text": str(error), "builtin": None if builtin == "Exception" else builtin,
            "errno": getattr(error, "errno", None), "filename": repr(getattr(error, "filename", None)),
            "is_gaspall_error": isinstance(error, gaspall.GaspallError),
            "pickles": fields(pickle.loads(pickle.dumps(error))) == fields(error)}

asked = json.load(sys.stdin)
for call in asked["calls"]:
    os.chdir(call["folder"])
    arguments = {}
    if call["ranges"] is not None:
        arguments["ranges"] = [(p, p % 16) for p in range(65536 - call["ranges"], 65536)]
    try:
        if call["call"] == "add_gasp":
            with open(call["font"], "rb") as f:
                gaspall.add_gasp(f.read(), **arguments)
            answer = {}
        else:
            r = getattr(gaspall, call["call"])(call["font"], **arguments)
            answer = {"verdict": r.verdict.value, "backup": r.backup,
                      "ranges": [list(g) for g in r.gasp_after.ranges]}
    except gaspall.GaspallError as error:
        answer = described(error)
    print(json.dumps(answer), flush=True)

# The library's result of a failure that left the font under its backup
# name, as it comes back through ctypes: the error carries the name, of the
# path's type, and says it.
from gaspall import _api, _library as native
for path in ("face.ttf", b"face.ttf", pathlib.Path("face.ttf")):
    result = native.Result(verdict=native.FAILED, failure_code=28)
    result.failure_message = b"Disk full"
    result.backup = b"face.ttf.$00"
    try:
        _api._raise_failure(native.FONT_FAILED, result, path)
        answer = {}
    except gaspall.GaspallError as error:
        answer = {"backup": repr(error.backup), "text": str(error)}
    print(json.dumps(answer), flush=True)

for code, out_of_memory in asked["codes"]:
    result = native.Result(verdict=native.FAILED, failure_code=code, out_of_memory=out_of_memory)
    result.failure_message = b"Whatever went wrong"
    try:
        _api._raise_failure(native.FONT_FAILED, result, "face.ttf")
        answer = {}
    except Exception as error:
        answer = described(error)
    print(json.dumps(answer), flush=True)

# A reason and a backup together, as the library's result brings them.
result = native.Result(verdict=native.FAILED, failure_code=100)
result.failure_message = b"Read beyond end of file"
result.failure_reason = b"The table directory runs past the end."
result.backup = b"face.ttf.$00"
try:
    _api._raise_failure(native.FONT_FAILED, result, "face.ttf")
    answer = {}
except gaspall.GaspallError as error:
    answer = described(error)
print(json.dumps(answer), flush=True)
"""


def gasp_ranges_of(font):
    """The (ppem, flags) pairs of a single font's gasp table, read from its
    directory; None without one."""
    count = struct.unpack_from(">H", font, 4)[0]
    for i in range(count):
        tag, _, offset, length = struct.unpack_from(">4sIII", font, 12 + 16 * i)
        if tag == b"gasp":
            ranges = struct.unpack_from(">H", font, offset + 2)[0]
            if length != 4 + 4 * ranges:
                return "numRanges %d in %d bytes" % (ranges, length)
            return [list(struct.unpack_from(">HH", font, offset + 4 + 4 * r))
                    for r in range(ranges)]
    return None


def check_errors(venv, program, work):
    """Too many ranges refused with nothing touched, 65,535 written and
    read back; a failed font's error, the OSError it also is, and its
    backup; each failure code's exception."""
    calls = []
    root = os.path.join(work, "errors")
    for number, (title, call, font, ranges, error) in enumerate(ERROR_CASES):
        folder = os.path.join(root, str(number))
        lay_out(folder, [font])
        calls.append({"folder": folder, "call": call, "font": font, "ranges": ranges})
    driver = os.path.join(work, "error_driver.py")
    with open(driver, "w") as f:
        f.write(ERROR_DRIVER)
    codes = [[code, out_of_memory] for code, out_of_memory, _, _ in CODE_CASES]
    expected = len(calls) + 3 + len(codes) + 1
    done = run([os.path.join(venv, "bin", "python"), driver],
               input=json.dumps({"calls": calls, "codes": codes}).encode())
    answers = [json.loads(line) for line in done.stdout.decode().splitlines()]
    if done.returncode != 0 or len(answers) != expected:
        return ["the driver: exit %d, %d answers of %d\n%s" % (
            done.returncode, len(answers), expected, done.stderr.decode(errors="replace"))]

    problems = []
    for (title, call, font, ranges, error), answer, call_made in zip(ERROR_CASES, answers, calls):
        folder = call_made["folder"]
        wrong = []
        before = {n: hashlib.sha256(b).hexdigest() for n, b in fixtures().items() if n == font}
        if error is None:
            asked = [[p, p % 16] for p in range(65536 - ranges, 65536)]
            if answer.get("verdict") != "done" or answer.get("ranges") != asked:
                wrong.append("gave %s" % {k: v for k, v in answer.items() if k != "ranges"})
            with open(os.path.join(folder, font), "rb") as f:
                written = gasp_ranges_of(f.read())
            if written != asked:
                wrong.append("the file's gasp table: %s" % (written if isinstance(written, str)
                                                             else "%s ranges" % len(written or [])))
        elif error == "GaspallOptionsError":
            if (answer.get("error"), answer.get("message"), answer.get("backup")) != \
                    (error, "too many ranges", None):
                wrong.append("raised %s" % answer)
            if folder_state(folder) != before:
                wrong.append("the folder changed: %s" % sorted(folder_state(folder)))
        else:
            status, line = program_json(program, folder, ["--", font])
            builtin = None if error == "GaspallError" else error
            if line is None or line["verdict"] != "failed":
                wrong.append("the program: exit %d, %s" % (status, line))
            elif not answer.get("is_gaspall_error") or answer.get("backup") != line["backup"] \
                    or "The font is under" in answer.get("text", ""):
                wrong.append("raised %s; the program's backup %s" % (answer, line["backup"]))
            elif [answer["builtin"], answer["errno"]] != (expected_os_error(line["failure"]["code"])
                                                          or [None, None]) \
                    or answer["builtin"] != builtin or not answer["pickles"]:
                wrong.append("raised %s; the program's code %s" % (answer, line["failure"]["code"]))
            elif builtin is not None and answer["filename"] != repr(font):
                wrong.append("its filename is %s" % answer["filename"])
            elif answer["reason"] != line["failure"]["reason"] or \
                    (answer["reason"] is not None and answer["reason"] not in answer["text"]):
                wrong.append("reason %r, text %r; the program's reason %r" % (
                    answer["reason"], answer["text"], line["failure"]["reason"]))
            elif font == "cut.ttf" and not (answer["reason"] or "").endswith("."):
                wrong.append("no reason, or one without its full stop: %r" % answer["reason"])
        problems += ["%s: %s" % (title, w) for w in wrong]
    for path, backup, answer in zip(("str", "bytes", "Path"),
                                    ("'face.ttf.$00'", "b'face.ttf.$00'", "PosixPath('face.ttf.$00')"),
                                    answers[len(calls):]):
        if answer != {"backup": backup,
                      "text": "face.ttf: Disk full (code 28). The font is under face.ttf.$00."}:
            problems.append("a failure under the backup, path of %s: %s" % (path, answer))
    for (code, out_of_memory, builtin, number), answer in zip(CODE_CASES,
                                                              answers[len(calls) + 3:]):
        text = "face.ttf: Whatever went wrong" + ("" if out_of_memory else " (code %d)" % code)
        if (answer.get("is_gaspall_error"), answer.get("builtin"), answer.get("errno"),
                answer.get("code"), answer.get("text"), answer.get("pickles")) != \
                (True, builtin, number, None if out_of_memory else code, text, True) \
                or (number is not None and answer["filename"] != repr("face.ttf")):
            problems.append("failure code %d%s: %s" % (code, " (memory)" if out_of_memory else "",
                                                      answer))
    answer = answers[-1]
    if (answer.get("reason"), answer.get("text"), answer.get("pickles")) != (
            "The table directory runs past the end.",
            "face.ttf: Read beyond end of file (code 100). The table directory runs past the "
            "end. The font is under face.ttf.$00.", True):
        problems.append("a failure with a reason, under the backup: %s" % answer)
    return problems


def tree_state(folder):
    """Every entry under `folder` by relative name: a file's digest and
    mode, a link's target, a folder."""
    state = {}
    for parent, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(parent, name)
            info = os.lstat(path)
            if os.path.islink(path):
                what = ("link", os.readlink(path))
            elif os.path.isdir(path):
                what = ("folder",)
            else:
                with open(path, "rb") as f:
                    what = ("file", hashlib.sha256(f.read()).hexdigest(), oct(info.st_mode & 0o7777))
            state[os.path.relpath(path, folder)] = what
    return state


def lay_out_beside(folder, font, beside):
    """`font` (mode 0640) and, beside it, files (bytes), folders (None) and
    links (a str, their target)."""
    lay_out(folder, [font])
    if os.path.exists(os.path.join(folder, font)):
        os.chmod(os.path.join(folder, font), 0o640)
    for name, what in beside.items():
        if what is None:
            os.makedirs(os.path.join(folder, name))
        elif isinstance(what, str):
            os.symlink(what, os.path.join(folder, name))
        else:
            with open(os.path.join(folder, name), "wb") as f:
                f.write(what)


# rewrite(output=...) against the program's -o: (title, font, keyword
# arguments, the program's options, entries laid beside the font (see
# lay_out_beside), which of path and output are pathlib paths, the outcome:
# a verdict, "failed", "FileNotFoundError" or "options").
OUTPUT_CASES = [
    ("a new font beside", "plain.ttf", {"symmetric": True, "output": "out.ttf"},
     ["--symmetric", "-o", "out.ttf"], {}, [], "done"),
    ("a font already right, written all the same", "right.ttf",
     {"symmetric": True, "output": "out.ttf"}, ["--symmetric", "--output", "out.ttf"], {}, [],
     "ok"),
    ("replacing a file there", "hinted.ttf", {"auto": True, "output": "out.ttf"},
     ["--auto", "-o", "out.ttf"], {"out.ttf": b"an older file"}, [], "done"),
    ("into another folder, Paths given", "plain.ttf", {"drop_dsig": True, "output": "sub/out.ttf"},
     ["--drop-dsig", "-o", "sub/out.ttf"], {"sub": None}, ["path", "output"], "done"),
    ("the font itself", "plain.ttf", {"output": "plain.ttf"}, ["-o", "plain.ttf"], {}, [],
     "failed"),
    ("a link to the font", "plain.ttf", {"output": "link.ttf"}, ["-o", "link.ttf"],
     {"link.ttf": "plain.ttf"}, [], "failed"),
    ("into a folder that is not there", "plain.ttf", {"output": "nowhere/out.ttf"},
     ["-o", "nowhere/out.ttf"], {}, [], "FileNotFoundError"),
    ("with backup=False", "plain.ttf", {"output": "out.ttf", "backup": False},
     ["--no-backup", "-o", "out.ttf"], {}, [], "options"),
]

# The types of a result's paths: (call, font, keyword arguments, which are
# pathlib paths, the types of path, backup and output, or of an error's
# path and filename).
PATH_TYPE_CASES = [
    ("rewrite", "plain.ttf", {}, [], {"path": "str", "backup": "str", "output": "NoneType"}),
    ("rewrite", "plain.ttf", {}, ["path"],
     {"path": "PosixPath", "backup": "PosixPath", "output": "NoneType"}),
    ("check", "plain.ttf", {}, ["path"],
     {"path": "PosixPath", "backup": "NoneType", "output": "NoneType"}),
    ("rewrite", "plain.ttf", {"output": "out.ttf"}, ["output"],
     {"path": "str", "backup": "NoneType", "output": "PosixPath"}),
    ("rewrite", "missing.ttf", {}, ["path"],
     {"path": "PosixPath", "filename": "PosixPath('missing.ttf')"}),
]


def check_output_and_paths(venv, program, work):
    """rewrite(output=...) as the program's -o: the font untouched, no
    backup, the new font's bytes and access; and the types of the paths a
    result and an error give back."""
    root = os.path.join(work, "output")
    calls, laid = [], []
    for number, (title, font, kwargs, options, beside, pathlib_args, outcome) in \
            enumerate(OUTPUT_CASES):
        folder = os.path.join(root, str(number))
        for side in ("-py", "-cli"):
            lay_out_beside(folder + side, font, beside)
        laid.append(tree_state(folder + "-py"))
        calls.append({"call": "rewrite", "folder": folder + "-py", "path": font, "kwargs": kwargs,
                      "pathlib": pathlib_args})
    for number, (kind, font, kwargs, pathlib_args, _) in enumerate(PATH_TYPE_CASES):
        folder = os.path.join(root, "types-%d" % number)
        lay_out(folder, [font])
        calls.append({"call": kind, "folder": folder, "path": font, "kwargs": kwargs,
                      "pathlib": pathlib_args})
    answers = drive(venv, work, calls)
    if isinstance(answers, str):
        return [answers]

    problems = []
    for number, ((title, font, kwargs, options, beside, pathlib_args, outcome), answer) in \
            enumerate(zip(OUTPUT_CASES, answers)):
        folder = os.path.join(root, str(number))
        wrong = []
        done = run([program, "--json"] + options + ["--", font], cwd=folder + "-cli")
        after = tree_state(folder + "-py")
        if outcome == "options":
            if answer.get("error") != "GaspallOptionsError" or done.returncode != 2:
                wrong.append("raised %s; the program exits %d" % (answer, done.returncode))
            if after != laid[number]:
                wrong.append("the files changed: %s" % after)
        else:
            lines = done.stdout.decode().splitlines()
            line = json.loads(lines[0]) if len(lines) == 1 else None
            if line is None:
                wrong.append("the program printed %s" % lines)
            elif outcome in ("failed", "FileNotFoundError"):
                if line["verdict"] != "failed" or not same_failure(answer, line) or \
                        (outcome != "failed" and (answer["os"] or [None])[0] != outcome):
                    wrong.append("raised %s; the program %s" % (answer, line))
                if after != laid[number]:
                    wrong.append("the files changed: %s" % after)
            else:
                result = answer.get("result") or {}
                output_type = "PosixPath" if "output" in pathlib_args else "str"
                if (result.get("verdict"), line["verdict"]) != (outcome, outcome) or \
                        result.get("backup") is not None or \
                        answer["output"] != kwargs["output"] or \
                        answer["types"]["output"] != output_type:
                    wrong.append("gave %s; the program %s" % (answer, line))
                out = kwargs["output"]
                want = dict(laid[number], **{out: after.get(out)})
                if after != want or after[font] != laid[number][font]:
                    wrong.append("the files %s, laid out %s" % (after, laid[number]))
                if after.get(out) != tree_state(folder + "-cli").get(out) or \
                        (after.get(out) or ("", "", ""))[2] != "0o640":
                    wrong.append("%s: %s; the program's %s" % (
                        out, after.get(out), tree_state(folder + "-cli").get(out)))
        problems += ["output: %s: %s" % (title, w) for w in wrong]
    for (kind, font, kwargs, pathlib_args, types), answer in \
            zip(PATH_TYPE_CASES, answers[len(OUTPUT_CASES):]):
        if "filename" in types:
            seen = {"path": answer.get("path_type"), "filename": (answer.get("os") or [0, 0, 0])[2]}
        else:
            seen = answer.get("types")
            if seen is not None and types["backup"] != "NoneType" and \
                    answer["result"]["backup"] != font + ".$00":
                seen = answer
        if seen != types:
            problems.append("%s(%s %r, %s): %s" % (kind, pathlib_args, font, kwargs, seen))
    return problems


def as_nobody():
    """A command prefix that runs as nobody when this runs as root."""
    if os.geteuid() != 0:
        return []
    import pwd
    nobody = pwd.getpwnam("nobody")
    return ["setpriv", "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid,
            "--clear-groups"]


def check_permission(venv, program, work):
    """A font in a folder that the runner cannot write to (nobody, when this
    runs as root): PermissionError, errno EACCES, as the program fails."""
    folder = os.path.join(work, "read-only")
    lay_out(folder, ["plain.ttf"])
    before = folder_state(folder)
    os.chmod(folder, 0o555)
    try:
        answers = drive(venv, work, [{"call": "rewrite", "folder": folder, "path": "plain.ttf",
                                      "kwargs": {"symmetric": True}}], as_nobody())
        done = run(as_nobody() + [program, "--json", "--symmetric", "--", "plain.ttf"], cwd=folder)
    finally:
        os.chmod(folder, 0o755)
    if isinstance(answers, str):
        return [answers]
    lines = done.stdout.decode().splitlines()
    line = json.loads(lines[0]) if len(lines) == 1 else None
    problems = []
    if line is None or line["verdict"] != "failed" or not same_failure(answers[0], line) or \
            answers[0]["os"] != ["PermissionError", errno.EACCES, repr("plain.ttf")]:
        problems.append("raised %s; the program %s" % (answers[0], lines))
    if folder_state(folder) != before:
        problems.append("the folder changed: %s" % sorted(folder_state(folder)))
    return problems


LAYOUT_PYTHON = r"""
import ctypes, json, sys
from gaspall import _library as native
asked = json.load(sys.stdin)
seen = {"structs": {}, "constants": {}}
for name in asked["structs"]:
    cls = getattr(native, name[len("gaspall_"):].capitalize(), None)
    seen["structs"][name] = None if cls is None else {
        "size": ctypes.sizeof(cls),
        "fields": [[n, getattr(cls, n).offset, getattr(cls, n).size] for n, _ in cls._fields_]}
for name in asked["constants"]:
    seen["constants"][name] = getattr(native, name[len("GASPALL_"):], None)
print(json.dumps(seen))
"""


def header_declarations(header):
    """gaspall.h's structures ({name: [field, ...]}) and enum constants."""
    text = re.sub(r"/\*.*?\*/|//[^\n]*", " ", header, flags=re.S)
    structs = {}
    for name, body in re.findall(r"typedef\s+struct\s+(\w+)\s*\{(.*?)\}\s*\w+\s*;", text, re.S):
        structs[name] = [re.search(r"(\w+)\s*(?:\[[^\]]*\])?$", d.strip()).group(1)
                         for d in body.split(";") if d.strip()]
    constants = []
    for body in re.findall(r"\benum\s*\{(.*?)\}", text, re.S):
        constants += re.findall(r"\b(GASPALL_\w+)\s*=", body)
    return structs, constants


def check_layout(source, venv, work):
    """The ctypes structures and constants of gaspall/_library.py against
    gaspall.h as the system's C compiler lays it out: each structure's size,
    each field's name, offset and size in order, each constant's value."""
    with open(os.path.join(source, "include", "gaspall.h"), encoding="utf-8") as f:
        structs, constants = header_declarations(f.read())
    if not structs or not constants:
        return ["found %d structures and %d constants in gaspall.h" % (len(structs), len(constants))]
    lines = ["#include <stddef.h>", "#include <stdio.h>", '#include "gaspall.h"',
             "int main(void) {"]
    for name, fields in structs.items():
        lines.append('  printf("struct %s %%zu\\n", sizeof(%s));' % (name, name))
        for field in fields:
            lines.append('  printf("field %s %s %%zu %%zu\\n", offsetof(%s, %s), sizeof(((%s*)0)->%s));'
                         % (name, field, name, field, name, field))
    for constant in constants:
        lines.append('  printf("constant %s %%d\\n", (int)%s);' % (constant, constant))
    lines += ["  return 0;", "}"]
    folder = os.path.join(work, "layout")
    os.makedirs(folder)
    with open(os.path.join(folder, "layout.c"), "w") as f:
        f.write("\n".join(lines) + "\n")
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        return ["no C compiler (cc, gcc) on PATH"]
    must(run([compiler, "-std=c99", "-Wall", "-Werror", "-I", os.path.join(source, "include"),
              "layout.c", "-o", "layout"], cwd=folder), "compiling layout.c")
    laid = {"structs": {}, "constants": {}}
    for line in must(run([os.path.join(folder, "layout")]), "layout").stdout.decode().splitlines():
        kind, name, *rest = line.split()
        if kind == "struct":
            laid["structs"][name] = {"size": int(rest[0]), "fields": []}
        elif kind == "field":
            laid["structs"][name]["fields"].append([rest[0], int(rest[1]), int(rest[2])])
        else:
            laid["constants"][name] = int(rest[0])
    done = must(run([os.path.join(venv, "bin", "python"), "-c", LAYOUT_PYTHON],
                    input=json.dumps({"structs": list(structs), "constants": constants}).encode()),
                "the layout's Python side")
    seen = json.loads(done.stdout)
    problems = []
    for name in structs:
        if seen["structs"][name] != laid["structs"][name]:
            problems.append("%s: gaspall.h %s\n    ctypes %s" % (name, laid["structs"][name],
                                                               seen["structs"][name]))
    for name in constants:
        if seen["constants"][name] != laid["constants"][name]:
            problems.append("%s is %d; _library.py says %s" % (name, laid["constants"][name],
                                                                 seen["constants"][name]))
    print("python_wheel: %d structures, %d fields and %d constants of gaspall.h compared" % (
        len(structs), sum(len(f) for f in structs.values()), len(constants)))
    return problems


def check_commands(venv, program, work):
    """gaspall, python -m gaspall and the bundled program: the same status,
    output and files."""
    problems = []
    commands = {"gaspall": [os.path.join(venv, "bin", "gaspall")],
                "python -m gaspall": [os.path.join(venv, "bin", "python"), "-m", "gaspall"],
                "the bundled program": [program]}
    for number, (arguments, status) in enumerate([
            (["--check", "--json", "plain.ttf", "junk.ttf"], 2),
            (["--symmetric", "plain.ttf", "tuned.ttf"], 0),
            (["plain.ttf"], 0),
            (["--bogus", "plain.ttf"], 2),
            (["junk.ttf"], 1),
            (["--check", "--auto", "--json", "hinted.ttf", "bare.ttf"], 1),
            (["--auto", "--unhinted-flags", "0x5", "--drop-dsig", "-o", "out.ttf", "bare.ttf"], 0)]):
        seen = {}
        for name, command in commands.items():
            folder = os.path.join(work, "commands", "%d-%s" % (number, name.replace(" ", "-")))
            lay_out(folder, ["plain.ttf", "tuned.ttf", "junk.ttf", "hinted.ttf", "bare.ttf"])
            done = run(command + arguments, cwd=folder)
            seen[name] = (done.returncode, done.stdout, done.stderr, folder_state(folder))
        if seen["the bundled program"][0] != status:
            problems.append("%s: the bundled program exits %d" % (arguments, seen["the bundled program"][0]))
        for name in ("gaspall", "python -m gaspall"):
            if seen[name] != seen["the bundled program"]:
                problems.append("%s %s: %s\n    the bundled program: %s" % (
                    name, arguments, seen[name][:3], seen["the bundled program"][:3]))
    return problems


def check_fallback(venv, program, work, version):
    """Without its program, the command runs a gaspall on PATH, never itself."""
    problems = []
    elsewhere = os.path.join(work, "elsewhere")
    os.makedirs(elsewhere)
    shutil.copy2(program, os.path.join(elsewhere, "gaspall"))
    moved = program + ".moved"
    os.rename(program, moved)
    command = [os.path.join(venv, "bin", "gaspall"), "--version"]
    bin_dir = os.path.join(venv, "bin")
    try:
        for path, expected in ((bin_dir + os.pathsep + elsewhere, (0, b"gaspall %s\n" % version.encode(), b"")),
                               (bin_dir, (127, b"", b"no other gaspall is on PATH"))):
            try:
                done = run(command, env=dict(os.environ, PATH=path), timeout=30)
            except subprocess.TimeoutExpired:
                problems.append("PATH=%s: it ran itself on and on" % path)
                continue
            if (done.returncode, done.stdout) != expected[:2] or expected[2] not in done.stderr:
                problems.append("PATH=%s: %s" % (path, (done.returncode, done.stdout, done.stderr)))
    finally:
        os.rename(moved, program)
    return problems


def check_example(source, venv, program, work):
    with open(os.path.join(source, "docs", "python.md"), encoding="utf-8") as f:
        found = re.search(r"<!-- example: python -->\n```python\n(.*?)```", f.read(), re.S)
    if found is None:
        return ["docs/python.md has no example"]
    folder = os.path.join(work, "example")
    lay_out(folder, ["plain.ttf"])
    os.rename(os.path.join(folder, "plain.ttf"), os.path.join(folder, "face.ttf"))
    done = run([os.path.join(venv, "bin", "python"), "-c", found.group(1)], cwd=folder)
    if done.returncode != 0 or not done.stdout.endswith(b"2 File not found\n"):
        return ["the example: exit %d\n%s%s" % (done.returncode, done.stdout.decode(),
                                               done.stderr.decode())]
    after = run([program, "--check", "--symmetric", "face.ttf"], cwd=folder)
    auto = run([program, "--check", "--auto", "face-auto.ttf"], cwd=folder)
    if (after.returncode, after.stdout) != (0, b"face.ttf: ok\n") or \
            (auto.returncode, auto.stdout) != (0, b"face-auto.ttf: ok (uninstructed)\n") or \
            sorted(os.listdir(folder)) != ["face-auto.ttf", "face.ttf"]:
        return ["after the example: %s, %s, %s" % ((after.returncode, after.stdout),
                                                   (auto.returncode, auto.stdout),
                                                   sorted(os.listdir(folder)))]
    return []


def wheel_mode(source, work):
    checks = []
    tree, dist = os.path.join(work, "tree"), os.path.join(work, "dist")
    copy_tree(source, tree)
    seconds = build_wheel(tree, dist, [])
    wheels, sdists = glob.glob(dist + "/*.whl"), glob.glob(dist + "/*.tar.gz")
    if len(wheels) != 1 or len(sdists) != 1:
        raise Failed("python3 -m build made %s" % os.listdir(dist))
    print("python_wheel: sdist, and the wheel from it, built in %.0f s" % seconds)
    checks.append(("the wheel's tag and the glibc its files need, as docs/python.md says",
                   lambda: check_tag_and_glibc(source, wheels[0], work)))

    venv = os.path.join(work, "venv")
    must(run([PYTHON, "-m", "venv", venv]), "python3 -m venv")
    must(run([os.path.join(venv, "bin", "pip"), "install", "--no-index", wheels[0]], env=offline()),
         "pip install --no-index")
    program = glob.glob(venv + "/lib/python3*/site-packages/gaspall/_native/gaspall")[0]
    checks.append(("rewrite, check and add_gasp as the program's --json lines and files",
                   lambda: check_calls(venv, program, work)))
    checks.append(("too many ranges, and a failed font's error, OSError and backup",
                   lambda: check_errors(venv, program, work)))
    checks.append(("a folder the runner cannot write to: PermissionError",
                   lambda: check_permission(venv, program, work)))
    checks.append(("rewrite(output=...) as the program's -o, and the types of paths given back",
                   lambda: check_output_and_paths(venv, program, work)))
    checks.append(("the ctypes structures and constants as gaspall.h is laid out",
                   lambda: check_layout(source, venv, work)))
    checks.append(("gaspall and python -m gaspall as the bundled program",
                   lambda: check_commands(venv, program, work)))
    checks.append(("without its program, a gaspall on PATH, never itself",
                   lambda: check_fallback(venv, program, work, project_version(source))))
    checks.append(("the example of docs/python.md",
                   lambda: check_example(source, venv, program, work)))
    return checks


# ---------------------------------------------------------------- windows

def pe_imports_exports(path):
    dump = must(run(["objdump", "-p", path]), "objdump -p").stdout.decode()
    imports = re.findall(r"DLL Name: (\S+)", dump)
    table = re.search(r"\[Ordinal/Name Pointer\] Table\n(.*?)\n\n", dump, re.S)
    exports = re.findall(r"\]\s+(\w+)", table.group(1)) if table else []
    return imports, exports


def check_windows_wheel(wheel, work, version):
    problems = []
    tag = "py3-none-win_amd64"
    if os.path.basename(wheel) != "gaspall-%s-%s.whl" % (version, tag):
        problems.append("named %s" % os.path.basename(wheel))
    unpacked = os.path.join(work, "unpacked-windows")
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        archive.extractall(unpacked)
    native = native_files(names)
    if native != ["gaspall/_native/gaspall.dll", "gaspall/_native/gaspall.exe"]:
        return problems + ["bundled files: %s" % native]
    info = [n for n in names if n.endswith(".dist-info/WHEEL")]
    with open(os.path.join(unpacked, info[0])) as f:
        wheel_file = f.read()
    if "Tag: %s\n" % tag not in wheel_file or "Root-Is-Purelib: false\n" not in wheel_file:
        problems.append("WHEEL file:\n" + wheel_file)
    # RECORD: every file once, with its hash and size.
    record = [n for n in names if n.endswith(".dist-info/RECORD")][0]
    with open(os.path.join(unpacked, record)) as f:
        rows = [line.rsplit(",", 2) for line in f.read().splitlines()]
    listed = {}
    for name, digest, size in rows:
        listed[name] = (digest, size)
    for name in names:
        if name == record:
            continue
        with open(os.path.join(unpacked, name), "rb") as f:
            data = f.read()
        digest = "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        if listed.get(name) != (digest, str(len(data))):
            problems.append("RECORD has %s for %s" % (listed.get(name), name))
    if set(listed) != set(names):
        problems.append("RECORD lists %s; the wheel holds %s" % (sorted(listed), sorted(names)))
    # The files: 64-bit Windows images that need nothing Windows lacks; the
    # DLL exports every entry point the package's ctypes face declares.
    bundled = {os.path.basename(n) for n in native}
    for name in native:
        path = os.path.join(unpacked, name)
        header = must(run(["objdump", "-f", path]), "objdump -f").stdout.decode()
        if "file format pei-x86-64" not in header:
            problems.append("%s: %s" % (name, header.strip()))
        imports, exports = pe_imports_exports(path)
        foreign = [d for d in imports if not WINDOWS_DLLS.match(d) and d not in bundled]
        if foreign:
            problems.append("%s needs %s, which Windows does not have and the wheel does not "
                            "hold" % (name, ", ".join(foreign)))
        if name.endswith(".dll"):
            with open(os.path.join(unpacked, "gaspall", "_library.py")) as f:
                declared = set(re.findall(r"lib\.(gaspall_\w+)\.", f.read()))
            if not declared or declared - set(exports):
                problems.append("gaspall.dll exports %s; the package calls %s" % (exports, sorted(declared)))
    return problems


def check_no_windows_left(wheel):
    with zipfile.ZipFile(wheel) as archive:
        native = native_files(archive.namelist())
        magics = {n: archive.read(n)[:4] for n in native}
    if native != ["gaspall/_native/gaspall", "gaspall/_native/libgaspall.so.2"] or \
            set(magics.values()) != {b"\x7fELF"}:
        return ["the Linux wheel built after the Windows one holds %s" % magics]
    return []


def windows_mode(source, work, linux_build):
    tree = os.path.join(work, "tree")
    copy_tree(source, tree)
    build = os.path.join(work, "build-windows")
    started = time.monotonic()
    must(run(["cmake", "-S", tree, "-B", build,
              "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(tree, "cmake", "mingw-w64-x86_64.cmake"),
              "-DCMAKE_BUILD_TYPE=Release", "-DGASPALL_TESTS=OFF"]), "the Windows build's cmake")
    must(run(["cmake", "--build", build, "-j1", "--target", "gaspall", "gaspall_shared"]),
         "the Windows build")
    seconds = time.monotonic() - started
    seconds += build_wheel(tree, os.path.join(work, "dist-windows"), ["--wheel"],
                           GASPALL_WHEEL_PLATFORM="win_amd64", GASPALL_CMAKE_BUILD_DIR=build)
    wheel = glob.glob(os.path.join(work, "dist-windows", "*.whl"))[0]
    print("python_wheel_windows: the cross build and the wheel in %.0f s" % seconds)
    build_wheel(tree, os.path.join(work, "dist-linux"), ["--wheel"],
                GASPALL_CMAKE_BUILD_DIR=linux_build)
    linux = glob.glob(os.path.join(work, "dist-linux", "*.whl"))[0]
    version = project_version(source)
    return [("the win_amd64 wheel: its tag, RECORD, gaspall.exe and gaspall.dll",
             lambda: check_windows_wheel(wheel, work, version)),
            ("a Linux wheel built next in the same tree holds nothing of it",
             lambda: check_no_windows_left(linux))]


# ---------------------------------------------------------------- pre-commit

def git(folder, *arguments):
    return must(run(["git", "-C", folder, "-c", "user.name=gaspall tests",
                     "-c", "user.email=tests@gaspall.invalid"] + list(arguments)),
                "git " + " ".join(arguments))


def pre_commit_mode(source, work, program):
    hooks, fonts = os.path.join(work, "hooks"), os.path.join(work, "fonts")
    copy_tree(source, hooks)
    git(hooks, "init", "-q")
    git(hooks, "add", "-A")
    git(hooks, "commit", "-q", "-m", "gaspall")
    # Fonts the hooks take (any case of the suffix) and files they must not.
    lay_out(fonts, [])
    data = fixtures()
    for name, body in (("face.ttf", data["plain.ttf"]), ("Pair.TTC", data["pair.ttc"]),
                       ("Tuned.Otf", data["tuned.ttf"]), ("Hinted.ttf", data["hinted.ttf"]),
                       ("notes.ttf.txt", b"not a font\n"), ("face.ttfx", b"not a font either\n")):
        with open(os.path.join(fonts, name), "wb") as f:
            f.write(body)
    git(fonts, "init", "-q")
    git(fonts, "add", "-A")
    git(fonts, "commit", "-q", "-m", "fonts")
    before = folder_state(fonts)
    environment = offline(PRE_COMMIT_HOME=os.path.join(work, "pre-commit-home"),
                          VIRTUALENV_OVERRIDE_APP_DATA=os.path.join(work, "virtualenv-data"))

    # Round 1: the four hooks in the order of their ids (try-repo's): auto's
    # check and fix, then the symmetric check and fix; the hooks' install
    # builds from source. Auto gives Hinted.ttf (instructed) the symmetric
    # table, so the symmetric hooks find it right; the others, which have no
    # glyph with instructions, they rewrite again.
    started = time.monotonic()
    first = run(["pre-commit", "try-repo", hooks, "--all-files"], cwd=fonts, env=environment)
    first_seconds = time.monotonic() - started
    # Round 2: the check alone; its install bundles the built program's folder.
    started = time.monotonic()
    second = run(["pre-commit", "try-repo", hooks, "gaspall-check", "--all-files"], cwd=fonts,
                 env=dict(environment, GASPALL_CMAKE_BUILD_DIR=os.path.dirname(program)))
    print("pre_commit_hooks: the round that builds from source %.0f s, the other %.0f s"
          % (first_seconds, time.monotonic() - started))
    fonts_named = ["Hinted.ttf", "Pair.TTC", "Tuned.Otf", "face.ttf"]

    def first_round():
        out = first.stdout.decode()
        problems = []
        if first.returncode != 1 or "files were modified by this hook" not in out or not all(
                re.search(r"^gaspall %s\.+Failed$" % hook, out, re.M)
                for hook in ("check", "fix", "auto check", "auto fix")):
            problems.append("exit %d\n%s%s" % (first.returncode, out, first.stderr.decode()))
        for name in fonts_named:
            if "%s: would change" % name not in out or "%s: done" % name not in out:
                problems.append("the hooks' output does not show %s checked and fixed" % name)
        for line in ("Hinted.ttf: done (instructed)", "face.ttf: done (uninstructed)",
                     "Tuned.Otf: done (uninstructed)", "Hinted.ttf: ok"):
            if line not in out.splitlines():
                problems.append("the hooks' output has no line %r" % line)
        return problems

    def fixed():
        problems = []
        status = git(fonts, "status", "--porcelain", "--untracked-files=all", "--ignored").stdout.decode()
        if sorted(status.splitlines()) != sorted(" M " + n for n in fonts_named):
            problems.append("git status after the fix:\n" + status)
        after = folder_state(fonts)
        for name in ("notes.ttf.txt", "face.ttfx"):
            if after.get(name) != before[name]:
                problems.append("%s changed" % name)
        done = run([program, "--check", "--symmetric"] + fonts_named, cwd=fonts)
        if done.returncode != 0:
            problems.append("the fonts after the fixes: %s" % done.stdout.decode())
        return problems

    def second_round():
        out = second.stdout.decode()
        if second.returncode != 0 or not re.search(r"^gaspall check\.+Passed$", out, re.M):
            return ["exit %d\n%s%s" % (second.returncode, out, second.stderr.decode())]
        return []

    return [("try-repo: the checks fail on fonts without their table, the fixes rewrite them",
             first_round),
            ("the fixes leave no backup and touch no other file; the fonts are then right",
             fixed),
            ("try-repo: the check then passes", second_round)]


def main():
    mode, source, work = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    label = {"wheel": "python_wheel", "windows": "python_wheel_windows",
             "pre-commit": "pre_commit_hooks"}[mode]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    passed = failed = 0
    started = time.monotonic()
    try:
        if mode == "wheel":
            checks = wheel_mode(source, work)
        elif mode == "windows":
            checks = windows_mode(source, work, os.path.abspath(sys.argv[4]))
        else:
            checks = pre_commit_mode(source, work, os.path.abspath(sys.argv[4]))
    except Failed as failure:
        print("%s: FAILED: %s" % (label, failure))
        checks, failed = [], 1
    for title, check in checks:
        problems = check()
        print("%s: %s: %s" % (label, "FAILED" if problems else "ok", title))
        for problem in problems:
            print("  " + problem)
        failed += bool(problems)
        passed += not problems
    print("%s: %.0f s in all" % (label, time.monotonic() - started))
    print("%d passed, %d failed" % (passed, failed))
    if not failed:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
