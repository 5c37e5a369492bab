#!/usr/bin/env bash
# Times Regex.Matches against Python 3's re.findall in one run.  Each program
# builds the same 1 MB text once and scans it ten times with one pattern:
# a literal prefix, a class before a literal, an alternation of ten words
# before a literal, a plain class, patterns anchored at the start and at the
# end, a case-insensitive one, and one with no literal byte at all; the first
# program scans ten times with each of the first four.  Both
# programs must find as many matches.  The runs are interleaved (every program
# once per round), and each figure is the median of the rounds: the processor
# time of the whole program, and the time of the ten scans alone, which each
# program measures itself.  A last table checks that the time stays linear
# on a pattern that makes backtracking matchers take exponential time: the
# 10^6-byte run of (a|aa)*c against the 10^5-byte one, as the median and as the
# least of the rounds (the least is the one other load on the machine moves least).
# Usage: bench/scripts/regex.sh [path/to/pelkor] [rounds]
#        (default: build/tools/pelkor/pelkor, 7 rounds)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
runner=${1:-$here/../../build/tools/pelkor/pelkor}
rounds=${2:-7}
python=$(command -v python3 || true)
if [ -z "$python" ]; then
  echo "regex.sh needs python3" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

median() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }

# One line of the text: 110 bytes of words and numbers; the text has no line
# break at its end, so that '$' means the same in both engines.
line='Order 4521 for Delta shipped by hotel99 courier; gamma17 liquor jugs reached India in 37 days, echo 88 ab71.\n'
copies=$(( 1000000 / 110 ))
tail='echo 42.'

names=(four_patterns prefix class_literal alternation class anchored_start anchored_end
       case_insensitive no_literal)
patterns=(
  ''  # the first four below in one program, ten scans each
  'gamma[0-9]+'
  '[a-z]+7[0-9]'
  '(?:alpha|bravo|charlie|delta|echo|foxtrot|golf|hotel|india|juliet)99'
  '[0-9]+'
  '^Order [0-9]+'
  'echo [0-9]+\.$'
  '(?i)DELTA [a-z]+'
  '[A-Z][a-z]+\s[0-9]+'
)

# program NAME PATTERN: the Pelkor and Python programs of one pattern; each
# prints its match count and the microseconds its ten scans took.
program() {
  local name=$1 pattern=$2 list pylist
  if [ -z "$pattern" ]; then
    list=$(printf '"""%s""", ' "${patterns[@]:1:4}")
    pylist=$(printf 'r"""%s""", ' "${patterns[@]:1:4}")
  else
    list=$(printf '"""%s"""' "$pattern")
    pylist=$(printf 'r"""%s"""' "$pattern")
  fi
  printf 'fn Main() {\n    let t = String.Repeat("%s", %d) + "%s";\n    let patterns = [%s];\n    var n = 0;\n    let t0 = Time.Ticks();\n    foreach (p in patterns) {\n        for (var i = 0; i < 10; i++) {\n            let m = Regex.Matches(t, p);\n            if (i == 9) n += len(m);\n        }\n    }\n    let us = Time.TicksToUs(Time.Ticks() - t0);\n    Console.WriteLine(n, " ", us);\n    return 0;\n}\n' \
    "$line" "$copies" "$tail" "$list" > "$work/$name.pk"
  printf 'import re, time\nt = "%s" * %d + "%s"\npatterns = [%s]\nn = 0\nt0 = time.perf_counter()\nfor p in patterns:\n    for i in range(10):\n        m = re.findall(p, t)\n        if i == 9:\n            n += len(m)\nprint(n, int((time.perf_counter() - t0) * 1e6))\n' \
    "$line" "$copies" "$tail" "$pylist" > "$work/$name.py"
}

# One timed run: the program's processor time, a space, its scans' microseconds.
timed() {
  local TIMEFORMAT='%U %S'
  local spent
  spent=$( { time "$@" > "$work/out" 2>&1; } 2>&1 )
  echo "$(echo "${spent% *} + ${spent#* }" | bc -l) $(cut -d' ' -f2 "$work/out")"
}

for i in "${!names[@]}"; do
  program "${names[$i]}" "${patterns[$i]}"
  a=$("$runner" "$work/${names[$i]}.pk" | cut -d' ' -f1)
  b=$("$python" "$work/${names[$i]}.py" | cut -d' ' -f1)
  if [ "$a" != "$b" ]; then
    echo "${names[$i]}: pelkor found $a matches, python $b" >&2
    exit 1
  fi
  echo "$a" > "$work/${names[$i]}.count"
done

declare -A whole scans
for _ in $(seq "$rounds"); do
  for name in "${names[@]}"; do
    read -r w u < <(timed "$runner" "$work/$name.pk")
    whole[$name.pk]+="$w "
    scans[$name.pk]+="$u "
    read -r w u < <(timed "$python" "$work/$name.py")
    whole[$name.py]+="$w "
    scans[$name.py]+="$u "
  done
done

printf '%-17s %7s %9s %9s %7s %10s %10s %7s\n' pattern matches pelkor python ratio \
  'pk-scans' 'py-scans' ratio
for name in "${names[@]}"; do
  # shellcheck disable=SC2086
  p=$(median ${whole[$name.pk]})
  # shellcheck disable=SC2086
  q=$(median ${whole[$name.py]})
  # shellcheck disable=SC2086
  ps=$(median ${scans[$name.pk]})
  # shellcheck disable=SC2086
  qs=$(median ${scans[$name.py]})
  printf '%-17s %7s %8.3fs %8.3fs %6.2fx %8.0fus %8.0fus %6.2fx\n' "$name" "$(cat "$work/$name.count")" \
    "$p" "$q" "$(echo "$p / $q" | bc -l)" "$ps" "$qs" "$(echo "$ps / $qs" | bc -l)"
done

# (a|aa)*c over n bytes of a: no match, and every start position is live.  The
# program times its own searches (five of them), in microseconds.
printf "\n%-10s %s\n" bytes "(a|aa)*c, five searches"
for n in 100000 1000000; do
  printf 'fn Main() {\n    let t = String.Repeat("a", %d);\n    let t0 = Time.Ticks();\n    var m = false;\n    for (var i = 0; i < 5; i++) m = Regex.IsMatch(t, "(a|aa)*c");\n    let us = Time.TicksToUs(Time.Ticks() - t0);\n    Console.WriteLine(m ? -1 : us);\n    return 0;\n}\n' \
    "$n" > "$work/grow$n.pk"
done
declare -A grown
for _ in $(seq "$rounds"); do
  for n in 100000 1000000; do grown[$n]+="$("$runner" "$work/grow$n.pk") "; done
done
least() { printf '%s\n' "$@" | sort -g | head -n 1; }
for n in 100000 1000000; do
  # shellcheck disable=SC2086
  printf '%-10s %9.0fus median %9.0fus least\n' "$n" "$(median ${grown[$n]})" "$(least ${grown[$n]})"
done
# shellcheck disable=SC2086
printf '10^6 / 10^5: %.1fx median, %.1fx least (linear: 10x)\n' \
  "$(echo "$(median ${grown[1000000]}) / $(median ${grown[100000]})" | bc -l)" \
  "$(echo "$(least ${grown[1000000]}) / $(least ${grown[100000]})" | bc -l)"
