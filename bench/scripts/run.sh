#!/usr/bin/env bash
# Times each benchmark program through the runner and through Lua 5.4 in one
# run.  Usage: bench/scripts/run.sh [path/to/pelkor]   (default: build/tools/pelkor/pelkor)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
runner=${1:-$here/../../build/tools/pelkor/pelkor}
lua=$(command -v lua5.4 || true)

best_of_three() {
  local best=""
  for _ in 1 2 3; do
    local start end took
    start=$(date +%s.%N)
    "$@" > /dev/null
    end=$(date +%s.%N)
    took=$(echo "$end - $start" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$took < $best" | bc -l)" = 1 ]; then best=$took; fi
  done
  printf '%.3f' "$best"
}

printf '%-10s %10s %10s %8s\n' program pelkor lua ratio
for name in fib loop strings methods; do
  p=$(best_of_three "$runner" "$here/$name.pk")
  if [ -n "$lua" ]; then
    l=$(best_of_three "$lua" "$here/$name.lua")
    printf '%-10s %9ss %9ss %7.2fx\n' "$name" "$p" "$l" "$(echo "$p / $l" | bc -l)"
  else
    printf '%-10s %9ss %10s\n' "$name" "$p" "(no lua5.4)"
  fi
done
