"""Builds gaspall's Python package: the Python face in python/gaspall and,
bundled inside it (gaspall/_native), the program and the shared library,
built from this tree with CMake.

The wheel is tagged py3-none-PLATFORM: it holds no extension module, so any
Python 3 takes it, but its native files are for one platform. On Linux the
platform is manylinux_2_N_ARCH, N the highest glibc version that the built
files ask for (read from their ELF version needs), when they link nothing
but glibc; otherwise linux_ARCH.

Environment:
  GASPALL_WHEEL_PLATFORM  the platform tag to build for; win_amd64 takes
                          gaspall.exe and gaspall.dll (cross-built with
                          cmake/mingw-w64-x86_64.cmake when no build folder
                          is given)
  GASPALL_CMAKE_BUILD_DIR a finished CMake build folder to take the program
                          and the library from, instead of building them
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import sysconfig

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py
from wheel.bdist_wheel import bdist_wheel

ROOT = os.path.dirname(os.path.abspath(__file__))
NATIVE = "_native"   # the package's folder for the bundled files
LINUX_FILES = ("gaspall", "libgaspall.so.2")
WINDOWS_FILES = ("gaspall.exe", "gaspall.dll")
# Libraries that every glibc system has and that the manylinux tags allow.
GLIBC_LIBRARIES = re.compile(
    r"^(libc\.so\.6|libm\.so\.6|libdl\.so\.2|libpthread\.so\.0|librt\.so\.1|ld-linux[-\w.]*\.so\.\d)$")
ELF_MACHINES = {62: "x86_64", 183: "aarch64"}


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as cmake:
        found = re.search(r"project\(gaspall\s+VERSION\s+([0-9.]+)", cmake.read())
    if not found:
        sys.exit("setup.py: no project(gaspall VERSION ...) in CMakeLists.txt")
    return found.group(1)


def target_platform():
    """The platform tag asked for, or None for this machine's."""
    return os.environ.get("GASPALL_WHEEL_PLATFORM") or None


def for_windows(platform):
    if platform is None:
        return sys.platform == "win32"
    return platform.startswith("win")


def elf_needs(path):
    """(the libraries an ELF file names as needed, the symbol versions it
    asks of them, its machine), read from its section headers; None for a
    file that is not a 64-bit little-endian ELF file."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        return None
    machine = struct.unpack_from("<H", data, 0x12)[0]
    section_offset = struct.unpack_from("<Q", data, 0x28)[0]
    entry_size, count = struct.unpack_from("<HH", data, 0x3A)
    # sh_name, sh_type, sh_flags, sh_addr, sh_offset, sh_size, sh_link, sh_info, ...
    sections = [struct.unpack_from("<IIQQQQII", data, section_offset + i * entry_size)
                for i in range(count)]

    def text(table, at):
        start = sections[table][4] + at
        return data[start:data.index(b"\0", start)].decode("ascii", "replace")

    needed, versions = [], []
    for _, kind, _, _, offset, size, link, info in sections:
        if kind == 6:   # SHT_DYNAMIC: DT_NEEDED entries
            for at in range(offset, offset + size, 16):
                tag, value = struct.unpack_from("<qQ", data, at)
                if tag == 0:
                    break
                if tag == 1:
                    needed.append(text(link, value))
        elif kind == 0x6FFFFFFE:   # SHT_GNU_verneed: info entries
            at = offset
            for _ in range(info):
                _, aux_count, _, aux, following = struct.unpack_from("<HHIII", data, at)
                aux_at = at + aux
                for _ in range(aux_count):
                    _, _, _, name, aux_next = struct.unpack_from("<IHHII", data, aux_at)
                    versions.append(text(link, name))
                    aux_at += aux_next
                at += following
    return needed, versions, machine


def linux_platform(paths):
    """manylinux_2_N_ARCH for files that link only glibc, N its highest
    version that they ask for; else linux_ARCH."""
    plain = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    highest, machines, manylinux = (0, 0), set(), True
    for path in paths:
        needs = elf_needs(path)
        if needs is None:
            return plain
        needed, versions, machine = needs
        machines.add(machine)
        manylinux = manylinux and all(GLIBC_LIBRARIES.match(name) for name in needed)
        for version in versions:
            found = re.fullmatch(r"GLIBC_(\d+)\.(\d+)(?:\.\d+)?", version)
            if found:
                highest = max(highest, (int(found.group(1)), int(found.group(2))))
            else:
                manylinux = False   # GLIBC_PRIVATE, or another library's versions
    if len(machines) != 1 or next(iter(machines)) not in ELF_MACHINES:
        return plain
    arch = ELF_MACHINES[machines.pop()]
    if not manylinux or highest == (0, 0):
        return "linux_" + arch
    return "manylinux_%d_%d_%s" % (highest[0], highest[1], arch)


def run(command, **kwargs):
    print("setup.py: " + " ".join(command), flush=True)
    subprocess.run(command, check=True, **kwargs)


def cmake_build(build_dir, windows):
    """Configures and builds the program and the shared library in
    `build_dir`; returns it."""
    cmake = shutil.which("cmake")
    if cmake is None:
        sys.exit("setup.py: gaspall's program and library are built with CMake (3.20 or "
                 "later) and a C++17 compiler; cmake was not found on PATH")
    configure = [cmake, "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                 "-DGASPALL_TESTS=OFF"]
    if windows and sys.platform != "win32":
        configure.append("-DCMAKE_TOOLCHAIN_FILE=" +
                         os.path.join(ROOT, "cmake", "mingw-w64-x86_64.cmake"))
    run(configure)
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
    run([cmake, "--build", build_dir, "--config", "Release", "--parallel", jobs,
         "--target", "gaspall", "gaspall_shared"])
    return build_dir


def built_file(build_dir, name):
    for folder in (build_dir, os.path.join(build_dir, "Release")):
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            return path
    sys.exit("setup.py: %s is not in the build folder %s" % (name, build_dir))


class BuildPyWithNative(build_py):
    """build_py, then the program and the library into gaspall/_native."""

    def run(self):
        super().run()
        platform = target_platform()
        windows = for_windows(platform)
        given = os.environ.get("GASPALL_CMAKE_BUILD_DIR")
        if given:
            build_dir = os.path.abspath(given)
        else:
            build_temp = self.get_finalized_command("build").build_temp
            build_dir = cmake_build(
                os.path.abspath(os.path.join(build_temp, "cmake-" + (platform or "host"))),
                windows)
        native = os.path.join(self.build_lib, "gaspall", NATIVE)
        # A build folder of setuptools serves every platform in turn: what
        # an earlier build bundled must not reach this one's wheel.
        shutil.rmtree(native, ignore_errors=True)
        os.makedirs(native)
        magic = b"MZ" if windows else b"\x7fELF"
        bundled = []
        for name in WINDOWS_FILES if windows else LINUX_FILES:
            source = built_file(build_dir, name)
            with open(source, "rb") as f:
                if f.read(len(magic)) != magic:
                    sys.exit("setup.py: %s is no %s file: is %s the build for %s?" % (
                        source, "Windows" if windows else "ELF", build_dir,
                        platform or "this machine"))
            target = os.path.join(native, name)
            shutil.copyfile(source, target)   # a library's link: its file
            os.chmod(target, 0o755)
            bundled.append(target)
        if platform is None and not windows:
            platform = linux_platform(bundled)
        self.distribution.gaspall_platform = platform


class NativeDistribution(Distribution):
    """A distribution with native files: its wheel's files are installed
    into platlib, beside the modules of the platform's own packages."""

    def has_ext_modules(self):
        return True


class PlatformWheel(bdist_wheel):
    """A wheel for one platform and every Python 3: py3-none-PLATFORM."""

    def get_tag(self):
        platform = getattr(self.distribution, "gaspall_platform", None)
        if platform is None:
            platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
        return "py3", "none", platform


setup(
    version=project_version(),
    distclass=NativeDistribution,
    cmdclass={"build_py": BuildPyWithNative, "bdist_wheel": PlatformWheel},
    # setuptools' own work stays out of build/, the CMake build's folder.
    options={"build": {"build_base": "build-python"}},
)
