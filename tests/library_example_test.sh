#!/usr/bin/env bash
# docs/library.md's C example, taken from the document, compiled against the
# header and the shared library as a program of another project would be,
# and run on copies of a font: the first call rewrites it and names its
# backup, the second finds it right, a missing file fails; the rewritten
# font is what `gaspall --symmetric` makes of the same bytes.
#   library_example_test.sh DOC INCLUDE_DIR LIBRARY GASPALL FONT [CFLAGS]
# CFLAGS are the build's own instrumentation, for a sanitized library.
set -euo pipefail
doc=$1 include=$2 library=$3 gaspall=$4 font=$5 cflags=${6:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The block after the example's marker, without its fences.
awk '/<!-- example: c -->/ {found=1; next} found && /^```c/ {inside=1; next}
     inside && /^```/ {exit} inside {print}' "$doc" >"$work/example.c"
[[ -s $work/example.c ]] || { echo "no C example in $doc"; exit 1; }
# shellcheck disable=SC2086  # the flags are words
cc -std=c99 -Wall -Wextra -Werror $cflags -I"$include" "$work/example.c" -o "$work/example" \
  -L"$(dirname "$library")" -lgaspall -Wl,-rpath,"$(dirname "$library")"

cp "$font" "$work/face.ttf"
cp "$font" "$work/same.ttf"
(cd "$work" && "$gaspall" --symmetric same.ttf >/dev/null)
status=0
out=$(cd "$work" && ./example face.ttf face.ttf missing.ttf) || status=$?
expected=$'face.ttf: done, the original is face.ttf.$00\nface.ttf: already right\nmissing.ttf: failed: File not found'
if [[ $status -ne 1 || $out != "$expected" ]]; then
  echo "the example printed (exit $status):"; echo "$out"; echo "expected (exit 1):"; echo "$expected"
  exit 1
fi
cmp "$work/face.ttf" "$work/same.ttf" || { echo "the library and the program wrote different fonts"; exit 1; }
cmp "$font" "$work/face.ttf.\$00" || { echo "the backup is not the original"; exit 1; }
# The listing taken whole first: grep -q stopping early would fail the pipe.
libraries=$(ldd "$work/example")
grep -q "libgaspall.so.2" <<<"$libraries" || { echo "the example is not linked to libgaspall.so.2"; exit 1; }
echo "library example: ok"
