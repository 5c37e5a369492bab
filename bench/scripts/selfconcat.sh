#!/usr/bin/env bash
# String building by s = s + piece against Lua 5.4's table.concat, at three
# sizes: runs of the two are interleaved, and the median of each is reported
# with the ratio and the time per piece (equal times per piece: linear).
# Usage: bench/scripts/selfconcat.sh [path/to/pelkor] [runs]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
runner=${1:-$here/../../build/tools/pelkor/pelkor}
runs=${2:-7}
lua=$(command -v lua5.4 || true)
[ -n "$lua" ] || { echo "selfconcat.sh needs lua5.4"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" > /dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

printf '%-9s %10s %10s %8s %14s\n' pieces pelkor lua ratio 'ns/piece'
for n in 1000000 2000000 4000000; do
  sed "s/pieces = [0-9]*/pieces = $n/" "$here/selfconcat.pk" > "$work/s.pk"
  sed "s/pieces = [0-9]*/pieces = $n/" "$here/selfconcat.lua" > "$work/s.lua"
  : > "$work/p"
  : > "$work/l"
  for _ in $(seq "$runs"); do
    seconds "$runner" "$work/s.pk" >> "$work/p"
    seconds "$lua" "$work/s.lua" >> "$work/l"
  done
  p=$(median < "$work/p")
  l=$(median < "$work/l")
  printf '%-9s %9.4fs %9.4fs %7.2fx %14.1f\n' "$n" "$p" "$l" "$(echo "$p / $l" | bc -l)" \
    "$(echo "$p * 1000000000 / $n" | bc -l)"
done
