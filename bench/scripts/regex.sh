#!/usr/bin/env bash
# Times Regex.Matches against Python 3's re.findall on the same 10 MiB text in
# one run, for three ordinary patterns: a literal word, a character class with
# repetition, and an alternation of ten words.  Each program builds the text
# the same way as its baseline, which only builds it; the time of the search is
# the program's processor time less the baseline's, the median of five runs
# taken in turn.  A last table runs a pattern that makes backtracking matchers
# take exponential time over growing texts, to show the time growing linearly.
# Usage: bench/scripts/regex.sh [path/to/pelkor]   (default: build/tools/pelkor/pelkor)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
runner=${1:-$here/../../build/tools/pelkor/pelkor}
python=$(command -v python3 || true)
if [ -z "$python" ]; then
  echo "regex.sh needs python3" >&2
  exit 1
fi
runs=5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cpu_time() {
  local TIMEFORMAT='%U %S'
  local spent
  spent=$( { time "$@" > /dev/null; } 2>&1 )
  echo "${spent% *} + ${spent#* }" | bc -l
}

median() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }

# One line of the text: 100 bytes with numbers, common words and some of the ten.
line='Order 4521 for delta shipped by hotel courier; the liquor jugs reached india in 37 days, echo 88.\n'
copies=$(( 10 * 1024 * 1024 / 100 ))

# program NAME PATTERN: the Pelkor and Python programs of one search (PATTERN
# empty: the baseline, which builds the text and prints its length).
program() {
  local name=$1 pattern=$2
  if [ -z "$pattern" ]; then
    printf 'fn Main() {\n    let t = String.Repeat("%s", %d);\n    Console.WriteLine(String.Length(t));\n    return 0;\n}\n' \
      "$line" "$copies" > "$work/$name.pk"
    printf 't = "%s" * %d\nprint(len(t))\n' "$line" "$copies" > "$work/$name.py"
    return
  fi
  printf 'fn Main() {\n    let t = String.Repeat("%s", %d);\n    let m = Regex.Matches(t, """%s""");\n    Console.WriteLine(Array.Count(m, fn(x) => true));\n    return 0;\n}\n' \
    "$line" "$copies" "$pattern" > "$work/$name.pk"
  printf 'import re\nt = "%s" * %d\nprint(len(re.findall(r"""%s""", t)))\n' "$line" "$copies" "$pattern" > "$work/$name.py"
}

program base ''
program literal 'liquor'
program class '[0-9]+'
program alternation 'alpha|bravo|charlie|delta|echo|foxtrot|golf|hotel|india|juliet'

printf '%-12s %8s %10s %10s %8s\n' pattern matches pelkor python ratio
for name in literal class alternation; do
  a=$("$runner" "$work/$name.pk")
  b=$("$python" "$work/$name.py")
  if [ "$a" != "$b" ]; then
    echo "$name: pelkor found $a matches, python $b" >&2
    exit 1
  fi
  pk=() py=() bpk=() bpy=()
  for _ in $(seq $runs); do
    pk+=("$(cpu_time "$runner" "$work/$name.pk")")
    py+=("$(cpu_time "$python" "$work/$name.py")")
    bpk+=("$(cpu_time "$runner" "$work/base.pk")")
    bpy+=("$(cpu_time "$python" "$work/base.py")")
  done
  p=$(echo "$(median "${pk[@]}") - $(median "${bpk[@]}")" | bc -l)
  q=$(echo "$(median "${py[@]}") - $(median "${bpy[@]}")" | bc -l)
  printf '%-12s %8s %9.3fs %9.3fs %7.2fx\n' "$name" "$a" "$p" "$q" "$(echo "$p / $q" | bc -l)"
done

# (x+x+)+y over n MiB of x: no match, and every start position is tried.
printf '\n%-12s %10s\n' 'MiB of x' '(x+x+)+y'
for mib in 1 2 4 8; do
  printf 'fn Main() {\n    Console.WriteLine(Regex.IsMatch(String.Repeat("x", %d), "(x+x+)+y"));\n    return 0;\n}\n' \
    $(( mib * 1024 * 1024 )) > "$work/grow.pk"
  printf 'fn Main() {\n    Console.WriteLine(String.Length(String.Repeat("x", %d)));\n    return 0;\n}\n' \
    $(( mib * 1024 * 1024 )) > "$work/growbase.pk"
  t=$(echo "$(cpu_time "$runner" "$work/grow.pk") - $(cpu_time "$runner" "$work/growbase.pk")" | bc -l)
  printf '%-12s %9.3fs\n' "$mib" "$t"
done
