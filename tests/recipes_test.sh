#!/usr/bin/env bash
# Runs the recipes for batches and backups of docs/usage.md, taken from the file itself,
# on a folder where a batch fails part-way, and checks the whole folder after
# each: which fonts changed, which were restored, which backups remain, and
# that nothing else was touched. The batch and the recipes run as uid 65534
# when the test runs as root, since root may write a read-only font. The
# manual page must show the same commands.
#   recipes_test.sh DOCUMENT PAGE GASPALL
set -euo pipefail
shopt -s extglob
readme=$1
page=$2
gaspall=$3
status=0
fail() { echo "FAIL: $*"; status=1; }

# The fenced block right after "<!-- recipe: NAME -->" in the document.
recipe() {
  awk -v name="$1" '
    state == 0 && $0 == "<!-- recipe: " name " -->" { state = 1; next }
    state == 1 { if ($0 ~ /^```(sh|bash)$/) { state = 2; next } exit }
    state == 2 && $0 == "```" { found = 1; exit }
    state == 2 { print }
    END { exit !found }' "$readme"
}
# The example right after '.\" recipe: NAME' in the page, its escapes undone.
page_recipe() {
  awk -v name="$1" '
    state == 0 && $0 == ".\\\" recipe: " name { state = 1; next }
    state == 1 { if ($0 == ".EX") { state = 2; next } exit }
    state == 2 && $0 == ".EE" { found = 1; exit }
    state == 2 { print }
    END { exit !found }' "$page" |
    sed -e 's/\\-/-/g' -e "s/\\\\(aq/'/g" -e 's/\\(dq/"/g' -e 's/\\e/\\/g'
}
for name in batch list restore clean; do
  text=$(recipe "$name") || { fail "the document has no recipe block \"$name\""; continue; }
  printf -v "recipe_$name" '%s' "$text"
  shown=$(page_recipe "$name") || { fail "the page has no recipe \"$name\""; continue; }
  [[ $shown == "$text" ]] || fail "the page's recipe \"$name\" differs from the document's:
$shown
---
$text"
done
[[ $status -eq 0 ]] || exit $status
recipe_clean_none=${recipe_clean/#keep=original/keep=none}
[[ $recipe_clean_none != "$recipe_clean" ]] || { fail "the clean recipe does not start with keep=original"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/gaspall-recipes-XXXXXX")
trap 'rm -rf "$work"' EXIT
runas=()
if [[ $(id -u) -eq 0 ]]; then
  runas=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  chmod 755 "$work"
  if ! "${runas[@]}" test -x "$work"; then
    echo "FAIL: uid 65534 cannot reach $work: its parents must be traversable"
    exit 1
  fi
fi
mkdir "$work/bin" "$work/run" "$work/orig"
cp "$gaspall" "$work/bin/gaspall"
# run DIR RECIPE_TEXT: runs a recipe with bash in DIR (which holds fonts/).
run() {
  (cd "$1" && "${runas[@]}" env PATH="$work/bin:$PATH" bash -c "$2")
}

# Small fixtures, 16 bytes of body each, so every file's bytes name it: a
# font (sfnt 1.0 or OTTO) and a collection of one font, each with one table
# and no gasp table, and a font that ends inside its one table.
font() {  # SFNT_VERSION LABEL
  printf '%b' "$1"'\x00\x01\x00\x10\x00\x00\x00\x00name\x00\x00\x00\x00\x00\x00\x00\x1c\x00\x00\x00\x10'
  printf '%-16.16s' "$2"
}
collection() {  # LABEL
  printf '%b' 'ttcf\x00\x01\x00\x00\x00\x00\x00\x01\x00\x00\x00\x10'
  # Up to the table's offset; the writer is cut off, out of the pipefail's sight.
  head -c 20 < <(font '\x00\x01\x00\x00' '')
  printf '%b' '\x00\x00\x00\x2c\x00\x00\x00\x10'
  printf '%-16.16s' "$1"
}
truncated() { head -c 34 < <(font '\x00\x01\x00\x00' "$1"); }
# put PATH LABEL KIND [MTIME]: writes the file, and the same bytes under its
# label for the folder's description below; its modification time is set
# with the others' (touch_all), in one command a time.
declare -A mtime_of
put() {
  local path=$work/run/fonts/$1 copy
  [[ -d ${path%/*} ]] || mkdir -p "${path%/*}"
  for copy in "$path" "$work/orig/$2"; do
    case $3 in
      ttf) font '\x00\x01\x00\x00' "$2" ;;
      otf) font OTTO "$2" ;;
      ttc) collection "$2" ;;
      truncated) truncated "$2" ;;
      text) printf 'not a font: %s\n' "$2" ;;
    esac >"$copy"
  done
  mtime_of[$path]=${4:-2015-01-01}
}
touch_all() {
  local mtime path files
  for mtime in $(printf '%s\n' "${mtime_of[@]}" | sort -u); do
    files=()
    for path in "${!mtime_of[@]}"; do
      [[ ${mtime_of[$path]} == "$mtime" ]] && files+=("$path")
    done
    touch -d "$mtime" -- "${files[@]}"
  done
}

# The fonts: five sound ones with varied suffixes; a truncated one; a
# read-only one whose older backups have a gap at .$01 and whose original
# (oldest) is .$02; a truncated one whose name needs quoting; a read-only
# one with all 256 numbered backups taken, its original at .$7F.
put plain.ttf plain ttf
put sub/Upper.TTF upper ttf
put face.otf face otf
put sub/deep/Coll.TTC coll ttc
put pair.Otc pair ttc
put short.ttf short truncated
put locked.ttf locked ttf 2020-01-01
put 'locked.ttf.$00' locked.00 ttf 2010-01-01
put 'locked.ttf.$02' locked.02 ttf 2001-01-01
put 'sub/odd name $0 [x].Ttf' oddname truncated
put full.OTF full otf 2020-01-01
for ((i = 0; i < 256; i++)); do
  printf -v n %02X "$i"
  mtime=2010-01-01
  [[ $n == 7F ]] && mtime=2001-01-01
  put "full.OTF.\$$n" "full.$n" otf "$mtime"
done
# What no recipe may touch: text; names like a backup's, beside the file
# they seem to back up, but without a font suffix or with lower-case digits;
# temporary names holding a complete font; a folder named like a font; a
# link to a font.
put notes.txt notes text
put 'notes.txt.$00' notes.00 text
put 'plain.ttf.$0a' plain.0a text
put .gaspall-Ab12Cd34Ef56 tmp.top ttf
put sub/.gaspall-0123456789az tmp.sub ttf
touch_all
mkdir "$work/run/fonts/dir.ttf"
ln -s plain.ttf "$work/run/fonts/link.ttf"
chmod 444 "$work/run/fonts/locked.ttf" "$work/run/fonts/full.OTF"
[[ ${#runas[@]} -eq 0 ]] || chown -R 65534:65534 "$work/run"

# The folder: each entry's path, type and what it holds: "=LABEL" for the
# bytes of a file made above, ">LABEL" for the font that gaspall makes of
# it (rewriting that font again gives the same bytes).
declare -A label_of
while read -r sum name; do
  label_of[$sum]="=$name"
done < <(cd "$work/orig" && md5sum -- *)
mkdir "$work/out"
for name in plain upper face coll pair locked full; do
  cp "$work/orig/$name" "$work/out/$name"
  "$gaspall" "$work/out/$name" || fail "gaspall $name: exit status $?"
  read -r sum _ < <(md5sum "$work/out/$name")
  label_of[$sum]=">$name"
done
describe() {  # DIR
  local -A sum_of
  local sum path type what
  while read -r sum path; do
    sum_of[$path]=$sum
  done < <(cd "$1/fonts" && find . -type f -printf '%P\0' | xargs -0 md5sum --)
  (cd "$1/fonts" && find . -mindepth 1 -printf '%P\t%y\n') | LC_ALL=C sort |
    while IFS=$'\t' read -r path type; do
      what=-
      if [[ $type == f ]]; then
        what=${label_of[${sum_of[$path]}]-unknown}
      fi
      printf '%s %s %s\n' "$path" "$type" "$what"
    done
}
# The expected description: the lines given, plus full.OTF's numbered
# backups (all but those named in $2, a pattern) and the untouched files.
expect() {  # LINES [NUMBERS_GONE]
  {
    printf '%s\n' "$1"
    for ((i = 0; i < 256; i++)); do
      printf -v n %02X "$i"
      [[ -n ${2:-} && $n == $2 ]] || echo "full.OTF.\$$n f =full.$n"
    done
    printf '%s\n' 'notes.txt f =notes' 'notes.txt.$00 f =notes.00' 'plain.ttf.$0a f =plain.0a' \
      '.gaspall-Ab12Cd34Ef56 f =tmp.top' 'sub/.gaspall-0123456789az f =tmp.sub' \
      'dir.ttf d -' 'link.ttf l -' 'sub d -' 'sub/deep d -'
  } | LC_ALL=C sort
}
check() {  # WHAT DIR EXPECTED
  local actual
  actual=$(describe "$2")
  [[ $actual == "$3" ]] || fail "$1: the folder differs from the expected one:
$(diff <(echo "$3") <(echo "$actual") || true)"
}

# The change times of the batch's renames must be later than those of the
# backups made above. They come from a coarse clock (a few milliseconds a
# tick): wait until it has moved on from the newest change time in the folder.
newest=$(find "$work/run" -printf '%C@\n' | LC_ALL=C sort -n | tail -n1)
for ((i = 0; ; i++)); do
  touch "$work/tick"
  now=$(find "$work/tick" -printf '%C@')
  [[ $now != "$newest" && $(printf '%s\n' "$newest" "$now" | LC_ALL=C sort -n | tail -n1) == "$now" ]] && break
  ((i < 1000)) || { fail "the change-time clock did not move on from $newest"; exit 1; }
  sleep 0.01
done

# 1. The batch: the sound fonts are rewritten, their originals kept as
# .$00; the four failures are printed with their names, one line each, and
# left under a backup name only; the status is 123.
code=0
out=$(run "$work/run" "$recipe_batch") || code=$?
echo "batch: exit status $code"
printf '%s\n' "$out" | sed 's/^/  /'
[[ $code -eq 123 ]] || fail "batch: exit status $code, expected 123"
[[ $out != *$'\r'* ]] || fail "batch: a carriage return in the output"
report='Exception EInOutError in module gaspall at XXXXXXXX.'
expected_out=$(LC_ALL=C sort <<EOF
fonts/short.ttf: $report Read beyond end of file.
fonts/sub/odd name \$0 [x].Ttf: $report Read beyond end of file.
fonts/locked.ttf: $report File access denied.
fonts/full.OTF: $report File access denied.
EOF
)
actual_out=$(sed -E 's/ at [0-9A-F]{8}\./ at XXXXXXXX./' <<<"$out" | LC_ALL=C sort)
[[ $actual_out == "$expected_out" ]] || fail "batch: the output differs from the expected one:
$(diff <(echo "$expected_out") <(echo "$actual_out") || true)"
after_batch=$(expect 'plain.ttf f >plain
plain.ttf.$00 f =plain
sub/Upper.TTF f >upper
sub/Upper.TTF.$00 f =upper
face.otf f >face
face.otf.$00 f =face
sub/deep/Coll.TTC f >coll
sub/deep/Coll.TTC.$00 f =coll
pair.Otc f >pair
pair.Otc.$00 f =pair
short.ttf.$00 f =short
locked.ttf.$00 f =locked.00
locked.ttf.$01 f =locked
locked.ttf.$02 f =locked.02
sub/odd name $0 [x].Ttf.$00 f =oddname
full.OTF.$$$ f =full')
check "batch" "$work/run" "$after_batch"

# 2. The list: exactly the four fonts that are under a backup name only.
out=$(run "$work/run" "$recipe_list") || fail "list: exit status $?"
echo "list:"
printf '%s\n' "$out" | sed 's/^/  /'
expected_out='fonts/full.OTF
fonts/locked.ttf
fonts/short.ttf
fonts/sub/odd name $0 [x].Ttf'
[[ $out == "$expected_out" ]] || fail "list printed
$out
expected
$expected_out"

# 3. The restore: each of them gets the backup its failed run made back
# (locked.ttf its .$01 between older .$00 and .$02, full.OTF its .$$$),
# nothing else moves, and the list is empty afterwards.
run "$work/run" "$recipe_restore" || fail "restore: exit status $?"
check "restore" "$work/run" "$(expect 'plain.ttf f >plain
plain.ttf.$00 f =plain
sub/Upper.TTF f >upper
sub/Upper.TTF.$00 f =upper
face.otf f >face
face.otf.$00 f =face
sub/deep/Coll.TTC f >coll
sub/deep/Coll.TTC.$00 f =coll
pair.Otc f >pair
pair.Otc.$00 f =pair
short.ttf f =short
locked.ttf f =locked
locked.ttf.$00 f =locked.00
locked.ttf.$02 f =locked.02
sub/odd name $0 [x].Ttf f =oddname
full.OTF f =full')"
out=$(run "$work/run" "$recipe_list") || fail "list after restore: exit status $?"
[[ -z $out ]] || fail "list after restore printed: $out"

# 4. The fixes, then the batch again: the read-only fonts made writable and
# short.ttf replaced by a sound font; the font whose name needs quoting is
# left truncated, fails again and is under its backup name only.
run "$work/run" 'chmod u+w fonts/locked.ttf fonts/full.OTF'
cp "$work/orig/plain" "$work/run/fonts/short.ttf"
code=0
out=$(run "$work/run" "$recipe_batch") || code=$?
echo "batch again: exit status $code"
printf '%s\n' "$out" | sed 's/^/  /'
[[ $code -eq 123 ]] || fail "batch again: exit status $code, expected 123"
[[ $(sed -E 's/ at [0-9A-F]{8}\./ at XXXXXXXX./' <<<"$out") == \
   "fonts/sub/odd name \$0 [x].Ttf: $report Read beyond end of file." ]] ||
  fail "batch again printed: $out"
check "batch again" "$work/run" "$(expect 'plain.ttf f >plain
plain.ttf.$00 f =plain
plain.ttf.$01 f >plain
sub/Upper.TTF f >upper
sub/Upper.TTF.$00 f =upper
sub/Upper.TTF.$01 f >upper
face.otf f >face
face.otf.$00 f =face
face.otf.$01 f >face
sub/deep/Coll.TTC f >coll
sub/deep/Coll.TTC.$00 f =coll
sub/deep/Coll.TTC.$01 f >coll
pair.Otc f >pair
pair.Otc.$00 f =pair
pair.Otc.$01 f >pair
short.ttf f >plain
short.ttf.$00 f =plain
locked.ttf f >locked
locked.ttf.$00 f =locked.00
locked.ttf.$01 f =locked
locked.ttf.$02 f =locked.02
sub/odd name $0 [x].Ttf.$00 f =oddname
full.OTF f >full
full.OTF.$$$ f =full')"

# 5. The clean-up, on two copies: keep=original keeps each complete font's
# oldest backup by modification time (locked.ttf's .$02, full.OTF's .$7F),
# keep=none keeps none; the backup of the font that is under its backup name
# only stays in both.
mkdir "$work/none"
cp -a "$work/run/fonts" "$work/none/fonts"
run "$work/run" "$recipe_clean" || fail "clean (keep=original): exit status $?"
check "clean (keep=original)" "$work/run" "$(expect 'plain.ttf f >plain
plain.ttf.$00 f =plain
sub/Upper.TTF f >upper
sub/Upper.TTF.$00 f =upper
face.otf f >face
face.otf.$00 f =face
sub/deep/Coll.TTC f >coll
sub/deep/Coll.TTC.$00 f =coll
pair.Otc f >pair
pair.Otc.$00 f =pair
short.ttf f >plain
short.ttf.$00 f =plain
locked.ttf f >locked
locked.ttf.$02 f =locked.02
sub/odd name $0 [x].Ttf.$00 f =oddname
full.OTF f >full' '!(7F)')"
run "$work/none" "$recipe_clean_none" || fail "clean (keep=none): exit status $?"
check "clean (keep=none)" "$work/none" "$(expect 'plain.ttf f >plain
sub/Upper.TTF f >upper
face.otf f >face
sub/deep/Coll.TTC f >coll
pair.Otc f >pair
short.ttf f >plain
locked.ttf f >locked
sub/odd name $0 [x].Ttf.$00 f =oddname
full.OTF f >full' '*')"

[[ $status -eq 0 ]] && echo "recipes: batch, list, restore, batch again and clean (both ways) as expected"
exit $status
