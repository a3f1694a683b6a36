#!/usr/bin/env bash
# Two builds of the same sources give the same gaspall.exe, byte for byte,
# wherever the sources and the build folder lie: one from the sources
# themselves, one from a copy of them under another name, each in a scratch
# build folder of its own; and both equal the build's own gaspall.exe. Only
# the program is built, without the tests.
#   reproducible_test.sh CMAKE SOURCE_DIR TOOLCHAIN BUILD_TYPE GASPALL_EXE
set -euo pipefail
cmake=$1
source=$2
toolchain=$3
build_type=$4
built=$5

work=$(mktemp -d "${TMPDIR:-/tmp}/gaspall-reproducible-XXXXXX")
trap 'rm -rf "$work"' EXIT
# What configuring and building the program read.
copy="$work/another place for the sources"
mkdir "$copy"
cp -R "$source/CMakeLists.txt" "$source/cmake" "$source/src" "$source/include" "$source/docs" \
  "$source/man" "$copy/"

build() {  # SOURCE BUILD
  "$cmake" -S "$1" -B "$2" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE="$build_type" \
    -DGASPALL_TESTS=OFF >"$2.log" 2>&1 &&
    "$cmake" --build "$2" -j2 --target gaspall >>"$2.log" 2>&1 ||
    { cat "$2.log"; echo "FAIL: the build in $2 failed"; exit 1; }
}
start=$SECONDS
build "$source" "$work/one"
build "$copy" "$work/a second build folder"
echo "two builds of gaspall.exe in $((SECONDS - start)) s"

status=0
for other in "$work/a second build folder/gaspall.exe" "$built"; do
  if cmp "$work/one/gaspall.exe" "$other"; then
    echo "ok   the same gaspall.exe: $other"
  else
    echo "FAIL gaspall.exe differs: $work/one/gaspall.exe and $other"
    status=1
  fi
done
exit $status
