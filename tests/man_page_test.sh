#!/usr/bin/env bash
# Checks the manual page: it renders through man and groff without a single
# warning, it has its sections, and the failure messages it documents are
# the ones the built gaspall prints.
#   man_page_test.sh PAGE GASPALL
set -euo pipefail
page=$1
gaspall=$2
status=0
fail() { echo "FAIL: $*"; status=1; }

# Warnings count as failures: both tools exit 0 after warning.
warnings=$(MANWIDTH=80 man --warnings -l -Tutf8 "$page" 2>&1 >/dev/null) || fail "man -l exited $?"
[[ -z $warnings ]] || fail "man --warnings -l: $warnings"
warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1) || fail "groff exited $?"
[[ -z $warnings ]] || fail "groff -ww: $warnings"

# The page as a reader sees it, overstrikes removed.
text=$(MANWIDTH=80 man -l "$page" 2>/dev/null | sed 's/.\x08//g')
for heading in NAME SYNOPSIS DESCRIPTION LINES "BACKUP NAMES" "EXIT STATUS" DIAGNOSTICS EXAMPLES NOTES; do
  grep -qx "$heading" <<<"$text" || fail "no section heading \"$heading\""
done
grep -qx ' *gaspall FONT' <<<"$text" || fail "synopsis is not \"gaspall FONT\""

# Provoke failures with the real binary and look for the message it printed
# (the report's second line, without its full stop and line end) in the page.
# The third field says what must be on disk afterwards: "kept" (the path is
# still there and no backup was made) or "moved" (only the backup is there).
# The fourth is the sentence after the message on the font's line in an
# option run (--check, which moves nothing), which the page must give too;
# the last the reason of a damaged font, between the two.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/gaspall-man-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
printf '\0\1\0\0\0\1' >"$scratch/short.ttf"   # ends inside the offset table
mkfifo "$scratch/fifo.ttf"
mkdir "$scratch/folder.ttf"   # the plain run refuses it; an option run walks it
printf 'Not a font, just text.\n' >"$scratch/text.ttf"
cp "$scratch/text.ttf" "$scratch/text.copy"
# 64 KiB whose 300 entries all point at the whole file: every entry gets its
# own copy, about 19 MiB, far beyond 16 x 64 KiB + 1 MiB.
{
  printf '\000\001\000\000\001\054\000\000\000\000\000\000'   # sfnt 1.0, 300 tables
  for ((i = 0; i < 300; i++)); do
    printf 'tabl\000\000\000\000\000\000\000\000\000\001\000\000'   # offset 0, length 65536
  done
} >"$scratch/amplified.ttf"
truncate -s 65536 "$scratch/amplified.ttf"
unchanged="The font is unchanged."
cases=(
  "$scratch/missing.ttf|File not found|||"
  "$scratch/no-such-folder/face.ttf|Invalid filename|||"
  "$scratch/short.ttf|Read beyond end of file|moved|$unchanged|The offset table runs past the end."
  "$scratch/fifo.ttf|Not a regular file|kept||"
  "$scratch/text.ttf|Not a TrueType or OpenType font|kept|$unchanged|"
  "$scratch/amplified.ttf|New font would be too large|moved|$unchanged|"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r font expected after place reason <<<"$entry"
  code=0
  line=$("$gaspall" --check -- "$font") || code=$?
  [[ $code -eq 2 ]] || fail "gaspall --check $font: exit status $code, expected 2"
  want="$font: failed: $expected.${reason:+ $reason}${place:+ $place}"
  [[ $line =~ ^(.*)\ \(at\ [0-9A-F]{8}\)$ && ${BASH_REMATCH[1]} == "$want" ]] ||
    fail "gaspall --check $font printed \"$line\", expected \"$want (at XXXXXXXX)\""
  [[ -z $place ]] || grep -qF "$place" "$page" || fail "the page does not give \"$place\""
  code=0
  report=$("$gaspall" "$font") || code=$?
  [[ $code -eq 1 ]] || fail "gaspall $font: exit status $code, expected 1"
  message=$(sed -n 2p <<<"$report" | tr -d '\r')
  [[ $message == "$expected." ]] || fail "gaspall $font printed \"$message\", expected \"$expected.\""
  grep -qF "${message%.}" <<<"$text" || fail "the page does not mention \"${message%.}\""
  case $after in
    kept)
      [[ -e $font ]] || fail "gaspall $font: the path is gone"
      [[ ! -e $font.\$00 ]] || fail "gaspall $font: a backup $font.\$00 was made"
      ;;
    moved)
      [[ ! -e $font ]] || fail "gaspall $font: something is under the font's name"
      [[ -f $font.\$00 ]] || fail "gaspall $font: no backup $font.\$00"
      ;;
  esac
done
report=$("$gaspall" "$scratch/folder.ttf") || true   # status 1, as for any failed plain run
message=$(sed -n 2p <<<"$report" | tr -d '\r')
[[ $message == "Not a regular file." ]] || fail "gaspall on a folder printed \"$message\""
[[ -d $scratch/folder.ttf && ! -e $scratch/folder.ttf.\$00 ]] ||
  fail "the refused directory is no longer a directory, or has a backup"
[[ -p $scratch/fifo.ttf ]] || fail "the refused FIFO is no longer a FIFO"
cmp -s "$scratch/text.ttf" "$scratch/text.copy" || fail "the refused text file was changed"

exit $status
