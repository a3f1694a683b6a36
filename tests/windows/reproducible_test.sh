#!/usr/bin/env bash
# Two builds of the same sources give the same gaspall.exe and the same ZIP,
# byte for byte, wherever the sources and the build folder lie and whenever
# they are built: one from the sources themselves, one a minute later from a
# copy of them under another name, without their git history, each in a
# scratch build folder of its own; and both programs equal the build's own
# gaspall.exe. Each folder packs the ZIP with `cpack -G ZIP`, which writes
# SHA256SUMS beside it. The sources' ZIP is dated by their last commit when
# they have their history, the copy's by the release date that
# CMakeLists.txt records; given the first one's date as SOURCE_DATE_EPOCH,
# the copy's ZIP is the first one, byte for byte. Only what the ZIP holds is
# built, without the tests.
#   reproducible_test.sh CMAKE SOURCE_DIR TOOLCHAIN BUILD_TYPE GASPALL_EXE
set -euo pipefail
cmake=$1
source=$2
toolchain=$3
build_type=$4
built=$5
cpack=$(dirname "$cmake")/cpack

work=$(mktemp -d "${TMPDIR:-/tmp}/gaspall-reproducible-XXXXXX")
trap 'rm -rf "$work"' EXIT
# What configuring and building the ZIP read.
copy="$work/another place for the sources"
mkdir "$copy"
cp -R "$source/CMakeLists.txt" "$source/cmake" "$source/src" "$source/include" "$source/docs" \
  "$source/man" "$source/packaging" "$copy/"

build() {  # SOURCE BUILD
  "$cmake" -S "$1" -B "$2" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE="$build_type" \
    -DGASPALL_TESTS=OFF >"$2.log" 2>&1 &&
    "$cmake" --build "$2" -j2 --target gaspall_shipped >>"$2.log" 2>&1 ||
    { cat "$2.log"; echo "FAIL: the build in $2 failed"; exit 1; }
}
pack() {  # BUILD: its ZIP and SHA256SUMS in BUILD/zip
  rm -rf "$1/zip"
  (cd "$1" && "$cpack" -G ZIP -B "$1/zip" >>"$1.log" 2>&1) ||
    { cat "$1.log"; echo "FAIL: cpack in $1 failed"; exit 1; }
}
status=0
check() {  # NAME COMMAND...: ok or FAIL, by the command's status
  local name=$1
  shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; status=1; fi
}
# The dates of the entries of a ZIP, as seconds since 1970 (UTC), one line:
# a ZIP holds them to 2 seconds, so an odd time reads back one less.
even() { echo $(($1 - $1 % 2)); }
dates() {
  python3 -c 'import calendar, sys, zipfile
print(" ".join(sorted({str(calendar.timegm(i.date_time + (0, 0, -1)))
                       for i in zipfile.ZipFile(sys.argv[1]).infolist()})))' "$1"
}

zip=gaspall-$(sed -n 's/^project(gaspall VERSION \([0-9.]*\) .*/\1/p' "$source/CMakeLists.txt")-win64.zip
release=$(sed -n 's/^set(gaspall_release_time \([0-9]*\)).*/\1/p' "$source/CMakeLists.txt")
if git -C "$source" rev-parse --show-toplevel >/dev/null 2>&1 &&
   [[ $(cd "$(git -C "$source" rev-parse --show-toplevel)" && pwd -P) == $(cd "$source" && pwd -P) ]]
then
  dated=$(git -C "$source" log -1 --format=%ct)
else
  dated=$release
fi

start=$SECONDS
one="$work/one"
two="$work/a second build folder"
build "$source" "$one"
pack "$one"
sleep 2   # the second ZIP is made at another time, whatever the machine's speed
build "$copy" "$two"
pack "$two"
echo "two builds of the ZIP in $((SECONDS - start)) s"

for other in "$two/gaspall.exe" "$built"; do
  check "the same gaspall.exe: $other" cmp "$one/gaspall.exe" "$other"
done
for folder in "$one" "$two"; do
  check "SHA256SUMS is the ZIP's: $folder" \
    bash -c 'cd "$1/zip" && sha256sum --quiet -c SHA256SUMS &&
             [[ $(cut -d " " -f 3- SHA256SUMS) == "$2" ]]' _ "$folder" "$zip"
done
check "the sources' ZIP is dated $dated (their last commit, or the release date)" \
  test "$(dates "$one/zip/$zip")" = "$(even "$dated")"
check "the copy's ZIP, without history, is dated $release (the release date)" \
  test "$(dates "$two/zip/$zip")" = "$(even "$release")"
(cd "$two" && SOURCE_DATE_EPOCH=$dated "$cpack" -G ZIP -B "$two/zip" >>"$two.log" 2>&1)
check "the copy's ZIP with SOURCE_DATE_EPOCH=$dated is the sources' ZIP, byte for byte" \
  cmp "$one/zip/$zip" "$two/zip/$zip"
check "and so is its SHA256SUMS" cmp "$one/zip/SHA256SUMS" "$two/zip/SHA256SUMS"
exit $status
