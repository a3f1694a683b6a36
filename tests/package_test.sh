#!/usr/bin/env bash
# Builds the Debian packages (gaspall and gaspall-dbgsym) from a built tree
# with cpack, in a scratch folder, and checks them: lintian finds no error;
# the files, their modes and owners and the control fields are the expected
# ones; the packaged program rewrites a font exactly as the built one does,
# the manual page is the source's, and the debug file turns the packaged
# program's report location into the built program's source line.
# As root with CI=true (or GASPALL_TEST_INSTALL_DEB=1) it also installs both
# packages, runs /usr/bin/gaspall, man and addr2line on the installed
# program, and removes the packages again.
#   package_test.sh CPACK BUILD_DIR SOURCE_DIR VERSION GASPALL
set -euo pipefail
cpack=$1
build=$2
source=$3
version=$4
gaspall=$5
status=0
fail() { echo "FAIL: $*"; status=1; }
on_ci() { [[ ${CI:-} == true ]]; }
dejavu=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf

scratch=$(mktemp -d "${TMPDIR:-/tmp}/gaspall-package-XXXXXX")
installed=0
# Removes whichever of the two packages is installed.
remove_package() {
  local names=() name
  for name in gaspall gaspall-dbgsym; do
    dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q ' installed$' && names+=("$name")
  done
  [[ ${#names[@]} -gt 0 ]] || return 0
  DEBIAN_FRONTEND=noninteractive apt-get remove -y -o DPkg::Lock::Timeout=120 "${names[@]}" \
    >"$scratch/remove.log" 2>&1 || { cat "$scratch/remove.log"; fail "apt-get remove ${names[*]}"; }
}
# An installed package is removed also when the test stops early.
cleanup() {
  local code=$?
  if [[ $installed -eq 1 ]]; then
    remove_package
    code=1
  fi
  rm -rf "$scratch"
  exit $code
}
trap cleanup EXIT

# The build's own CPack configuration, with one change: under a Makefile
# generator cpack first builds the target `preinstall`, that is every target
# of the tree: it would relink programs that other tests are running, or fail
# on any test program that does not build. Under the name Ninja it has no such
# step and packs the tree as built. Everything is staged under -B.
printf 'include("%s/CPackConfig.cmake")\nset(CPACK_CMAKE_GENERATOR Ninja)\n' "$build" \
  >"$scratch/config.cmake"
if ! (cd "$build" && "$cpack" -G DEB -B "$scratch" --config "$scratch/config.cmake") \
    >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"
  echo "FAIL: cpack -G DEB"
  exit 1
fi
arch=$(dpkg --print-architecture)
deb="$scratch/gaspall_${version}_${arch}.deb"
dbgsym="$scratch/gaspall-dbgsym_${version}_${arch}.deb"
for package in "$deb" "$dbgsym"; do
  if [[ ! -f $package ]]; then
    ls "$scratch"
    echo "FAIL: no ${package##*/}"
    exit 1
  fi
done

# lintian: every line shown, any error fails.
if command -v lintian >/dev/null 2>&1; then
  for package in "$deb" "$dbgsym"; do
    code=0
    report=$(lintian "$package" 2>&1) || code=$?
    echo "lintian ${package##*/} (exit status $code):"
    grep -v '^running with root privileges' <<<"$report" || echo "  (no tags)"
    grep -q '^E:' <<<"$report" && fail "lintian reports errors on ${package##*/}"
    # 2 means errors, found above; 1 means lintian itself failed.
    [[ $code -eq 0 || $code -eq 2 ]] || fail "lintian ${package##*/} exited $code"
  done
elif on_ci; then
  fail "lintian not found (CI=true)"
else
  echo "lintian SKIPPED: not installed (apt-get install lintian)"
fi

# The data archive, entry by entry: mode, owner, path. Nothing else may be in
# it, in particular no uncompressed page.
expected="drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/gaspall
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/gaspall/
-rw-r--r-- root/root ./usr/share/doc/gaspall/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/gaspall/copyright
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/gaspall.1.gz"
actual=$(dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' | grep -vx 'drwxr-xr-x root/root ./' | LC_ALL=C sort -k3)
[[ $actual == "$expected" ]] || fail "dpkg-deb -c: expected
$expected
got
$actual"
# The debug package: the debug file under the built program's build ID, and
# its documents folder a link to gaspall's.
build_id=$(readelf -n "$gaspall" | sed -n 's/^ *Build ID: \([0-9a-f]*\)$/\1/p')
[[ $build_id =~ ^[0-9a-f]{40}$ ]] || fail "no build ID in $gaspall: \"$build_id\""
debug_path=usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
expected="drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/lib/
drwxr-xr-x root/root ./usr/lib/debug/
drwxr-xr-x root/root ./usr/lib/debug/.build-id/
drwxr-xr-x root/root ./usr/lib/debug/.build-id/${build_id:0:2}/
-rw-r--r-- root/root ./$debug_path
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
lrwxrwxrwx root/root ./usr/share/doc/gaspall-dbgsym -> gaspall"
actual=$(dpkg-deb -c "$dbgsym" | awk '{print $1, $2, $6 ($7 == "->" ? " -> " $8 : "")}' |
  grep -vx 'drwxr-xr-x root/root ./' | LC_ALL=C sort -k3)
[[ $actual == "$expected" ]] || fail "dpkg-deb -c ${dbgsym##*/}: expected
$expected
got
$actual"
for package in "$deb" "$dbgsym"; do
  actual=$(dpkg-deb --ctrl-tarfile "$package" | tar -tvf - | awk '$6 != "./" {print $1, $2, $6}' | LC_ALL=C sort -k3)
  [[ $actual == $'-rw-r--r-- root/root ./control\n-rw-r--r-- root/root ./md5sums' ]] ||
    fail "control archive of ${package##*/}: $actual"
done

for entry in "$deb|Package|gaspall" "$deb|Section|utils" \
             "$dbgsym|Package|gaspall-dbgsym" "$dbgsym|Section|debug" \
             "$dbgsym|Depends|gaspall (= $version)"; do
  IFS='|' read -r package field expected_value <<<"$entry"
  value=$(dpkg-deb -f "$package" "$field")
  [[ $value == "$expected_value" ]] || fail "${package##*/}: $field is \"$value\", expected \"$expected_value\""
done
for package in "$deb" "$dbgsym"; do
  for entry in "Version|$version" "Architecture|$arch" "Priority|optional"; do
    field=${entry%%|*}
    value=$(dpkg-deb -f "$package" "$field")
    [[ $value == "${entry#*|}" ]] || fail "${package##*/}: $field is \"$value\", expected \"${entry#*|}\""
  done
  [[ -n $(dpkg-deb -f "$package" Maintainer) ]] || fail "${package##*/}: no Maintainer"
  [[ $(dpkg-deb -f "$package" Description | wc -l) -ge 3 ]] || fail "${package##*/}: no long description"
done
[[ $(dpkg-deb -f "$deb" Depends) == *"libc6 (>= "* ]] || fail "Depends does not name libc6"

# The unpacked files: checksums, the page and changelog, the program.
root="$scratch/root"
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$scratch/control"
(cd "$root" && md5sum --quiet -c "$scratch/control/md5sums") || fail "md5sums do not match"
gzip -dc "$root/usr/share/man/man1/gaspall.1.gz" | cmp -s - "$source/man/gaspall.1" ||
  fail "packaged page differs from man/gaspall.1"
for gz in "$root/usr/share/man/man1/gaspall.1.gz" "$root/usr/share/doc/gaspall/changelog.gz"; do
  # Flags and time in the gzip header are zero: no name, no time stamp.
  [[ $(od -An -tx1 -j3 -N5 "$gz" | tr -d ' ') == 0000000000 ]] || fail "$gz has a name or time stamp"
done
[[ $(gzip -dc "$root/usr/share/doc/gaspall/changelog.gz" | head -n1) == "gaspall ($version) "* ]] ||
  fail "the changelog's first entry is not version $version"
[[ $(head -n1 "$root/usr/share/doc/gaspall/copyright") == \
   "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ]] ||
  fail "copyright is not in the machine-readable format"
# Each listing is taken whole before grep -q looks at it: grep stops reading at
# its first match, and under pipefail the writer's SIGPIPE would fail the pipe.
sections=$(readelf -S --wide "$root/usr/bin/gaspall")
if grep -qE ' \.(debug_|symtab|comment)' <<<"$sections"; then
  fail "usr/bin/gaspall is not stripped"
fi
dbgroot="$scratch/dbgsym-root"
dpkg-deb -x "$dbgsym" "$dbgroot"
dpkg-deb -e "$dbgsym" "$scratch/dbgsym-control"
(cd "$dbgroot" && md5sum --quiet -c "$scratch/dbgsym-control/md5sums") || fail "dbgsym md5sums do not match"
[[ $(readelf -n "$root/usr/bin/gaspall" | sed -n 's/^ *Build ID: //p') == "$build_id" ]] ||
  fail "usr/bin/gaspall does not carry the build ID $build_id"
sections=$(readelf -S --wide "$dbgroot/$debug_path" 2>/dev/null || true)
grep -q ' \.debug_line ' <<<"$sections" || fail "$debug_path has no line table"

# resolve PROGRAM ADDR2LINE_FILE: provokes a report from PROGRAM (a font in
# a missing folder) and prints what addr2line, given ADDR2LINE_FILE, makes of
# its location, and that of the built program, which keeps its own debug
# information: "LOCATION WHAT BUILT".
resolve() {
  local report location
  report=$("$1" /nonexistent/x.ttf) && { echo "$1 succeeded on /nonexistent/x.ttf"; return; }
  location=$(sed -n '1s/^Exception EInOutError in module gaspall at \([0-9A-F]\{8\}\)\.$/\1/p' <<<"$report")
  [[ -n $location ]] || { echo "$1 printed \"$report\""; return; }
  # A line's discriminator (which basic block of the line) is dropped: the
  # file and line are what a reader follows.
  echo "$location $(addr2line -e "$2" "0x$location" | sed 's/ (discriminator [0-9]*)//')" \
    "$(addr2line -e "$gaspall" "0x$location" | sed 's/ (discriminator [0-9]*)//')"
}
# check_resolved "RESOLVE OUTPUT" WHAT: a source file and line, the built one's.
check_resolved() {
  local location line built
  read -r location line built <<<"$1"
  echo "$2: location $location is $line"
  [[ $line == /*.cc:[0-9]* && $line == "$built" ]] ||
    fail "$2: addr2line gives \"$line\" for $location, the built program \"$built\" ($1)"
}
# Unpacked: the debug file, named to addr2line, serves the stripped program.
check_resolved "$(resolve "$root/usr/bin/gaspall" "$dbgroot/$debug_path")" \
  "addr2line -e ${debug_path##*/}"

# Runs gaspall ($1) on a copy of DejaVuSans in folder $2: silent, exit 0,
# backup identical to the original.
run_on_dejavu() {
  local program=$1 dir=$2 code=0 out
  mkdir -p "$dir"
  cp "$dejavu" "$dir/DejaVuSans.ttf"
  out=$("$program" "$dir/DejaVuSans.ttf") || code=$?
  [[ $code -eq 0 && -z $out ]] || fail "$program: exit status $code, output \"$out\""
  cmp -s "$dejavu" "$dir/DejaVuSans.ttf.\$00" || fail "$program: backup differs from the original"
}
# The stripped program writes the same font as the built one.
run_on_dejavu "$gaspall" "$scratch/built"
run_on_dejavu "$root/usr/bin/gaspall" "$scratch/packaged"
cmp -s "$scratch/built/DejaVuSans.ttf" "$scratch/packaged/DejaVuSans.ttf" ||
  fail "packaged and built gaspall write different fonts"

if [[ $(id -u) -ne 0 ]] || ! { on_ci || [[ ${GASPALL_TEST_INSTALL_DEB:-} == 1 ]]; }; then
  echo "install check SKIPPED: runs as root with CI=true or GASPALL_TEST_INSTALL_DEB=1"
  exit $status
fi
for name in gaspall gaspall-dbgsym; do
  if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'install ok installed'; then
    fail "a $name package is installed already; not replacing it"
    exit $status
  fi
done

chmod 755 "$scratch"   # apt reads the package as its own user
installed=1
if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -o DPkg::Lock::Timeout=120 "$deb" "$dbgsym" \
    >"$scratch/install.log" 2>&1; then
  cat "$scratch/install.log"
  fail "apt-get install $deb $dbgsym"
  exit $status
fi
echo "installed" $(dpkg-query -W -f='${Package}=${Version}\n' gaspall gaspall-dbgsym)
run_on_dejavu /usr/bin/gaspall "$scratch/installed"
cmp -s "$scratch/built/DejaVuSans.ttf" "$scratch/installed/DejaVuSans.ttf" ||
  fail "installed and built gaspall write different fonts"

page=/usr/share/man/man1/gaspall.1.gz
[[ -f $page ]] || fail "$page not on disk (does dpkg exclude /usr/share/man here?)"
pages=$(man -aw gaspall 2>/dev/null || true)
grep -qx "$page" <<<"$pages" || fail "man -w gaspall does not find $page"
code=0
text=$(MANWIDTH=80 man gaspall 2>&1) || code=$?
text=$(sed 's/.\x08//g' <<<"$text")
[[ $code -eq 0 ]] || fail "man gaspall exited $code"
grep -qx NAME <<<"$text" && grep -qx ' *gaspall FONT' <<<"$text" ||
  fail "man gaspall does not show the page's NAME and synopsis"

# The manual page's command, on the installed program: addr2line finds the
# debug file by the build ID under /usr/lib/debug.
program=$(command -v gaspall) || true
[[ $program == /usr/bin/gaspall ]] || fail "command -v gaspall is \"$program\", not /usr/bin/gaspall"
[[ -f /$debug_path ]] || fail "/$debug_path not on disk"
check_resolved "$(resolve gaspall "$program")" 'addr2line -e $(command -v gaspall)'

installed=0
remove_package
[[ ! -e /usr/bin/gaspall && ! -e $page && ! -e /$debug_path ]] || fail "files left after apt-get remove"
exit $status
