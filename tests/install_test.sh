#!/usr/bin/env bash
# Installs a built tree into a scratch prefix and checks what lands there:
# the program, runnable, the manual page, unchanged, and the library for
# other programs under the soname of its C face, with its header.
#   install_test.sh CMAKE BUILD_DIR SOURCE_DIR
set -euo pipefail
cmake=$1
build=$2
source=$3
status=0
fail() { echo "FAIL: $*"; status=1; }

prefix=$(mktemp -d "${TMPDIR:-/tmp}/gaspall-install-XXXXXX")
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

[[ -x $prefix/bin/gaspall ]] || fail "bin/gaspall missing or not executable"
[[ -f $prefix/share/man/man1/gaspall.1 ]] || fail "share/man/man1/gaspall.1 missing"
cmp -s "$source/man/gaspall.1" "$prefix/share/man/man1/gaspall.1" ||
  fail "installed page differs from man/gaspall.1"

# The shared library under its soname, libgaspall.so.2 (the C face's
# version: gaspall_result begins with its size), the name a linker takes
# leading to it, and the header it was built from.
library=$(find "$prefix" -name 'libgaspall.so.2' -print -quit)
if [[ -z $library ]]; then
  fail "no libgaspall.so.2 installed: $(cd "$prefix" && find . -name 'libgaspall*' | sort | tr '\n' ' ')"
else
  soname=$(readelf -d "$library" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
  [[ $soname == libgaspall.so.2 ]] || fail "the library's soname is \"$soname\""
  [[ $(readlink -f "$(dirname "$library")/libgaspall.so") == "$(readlink -f "$library")" ]] ||
    fail "libgaspall.so does not lead to $library"
fi
cmp -s "$source/include/gaspall.h" "$prefix/include/gaspall.h" ||
  fail "installed include/gaspall.h differs from the source's"

# The installed program is the tool: a font that is not there gives the report.
if [[ -x $prefix/bin/gaspall ]]; then
  code=0
  report=$("$prefix/bin/gaspall" "$prefix/missing.ttf") || code=$?
  [[ $code -eq 1 && $report == "Exception EInOutError in module gaspall at "* ]] ||
    fail "installed gaspall: exit status $code, output \"$report\""
fi

exit $status
