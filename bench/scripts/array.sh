#!/usr/bin/env bash
# Times the Array benchmarks against Lua 5.4 on the same data in one run.
# Each program builds its data the same way as its baseline (array_gen_int or
# array_gen_str); the time of the operation is the program's time less the
# time of one build of the baseline, per round (array_gen_int builds its data
# twelve times, to run long enough to measure).  Times are processor time
# (perf's task clock when perf is there, else user plus system time), the
# median of seven runs taken in turn with the other three programs, so that a
# busy machine weighs on both languages alike.
# Usage: bench/scripts/array.sh [path/to/pelkor]   (default: build/tools/pelkor/pelkor)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
runner=${1:-$here/../../build/tools/pelkor/pelkor}
lua=$(command -v lua5.4 || true)
if [ -z "$lua" ]; then
  echo "array.sh needs lua5.4" >&2
  exit 1
fi
runs=7

# Processor seconds of one run.
cpu_time() {
  if command -v perf > /dev/null; then
    local ms
    ms=$(perf stat -x, -e task-clock "$@" 2>&1 > /dev/null | cut -d, -f1)
    echo "$ms / 1000" | bc -l
    return
  fi
  local TIMEFORMAT='%U %S'
  local spent
  spent=$( { time "$@" > /dev/null; } 2>&1 )
  echo "${spent% *} + ${spent#* }" | bc -l
}

median() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }

printf '%-10s %10s %10s %8s\n' operation pelkor lua ratio
# operation:baseline:rounds:builds (map and filter run ten times over their
# data; builds is how many times the baseline builds it).
for row in sort_int:gen_int:1:12 sort_str:gen_str:1:1 map:gen_int:10:12 filter:gen_int:10:12; do
  IFS=: read -r name data rounds builds <<< "$row"
  ops_pk=() ops_lua=() base_pk=() base_lua=()
  for _ in $(seq $runs); do
    ops_pk+=("$(cpu_time "$runner" "$here/array_$name.pk")")
    ops_lua+=("$(cpu_time "$lua" "$here/array_$name.lua")")
    base_pk+=("$(cpu_time "$runner" "$here/array_$data.pk")")
    base_lua+=("$(cpu_time "$lua" "$here/array_$data.lua")")
  done
  p=$(echo "($(median "${ops_pk[@]}") - $(median "${base_pk[@]}") / $builds) / $rounds" | bc -l)
  l=$(echo "($(median "${ops_lua[@]}") - $(median "${base_lua[@]}") / $builds) / $rounds" | bc -l)
  printf '%-10s %9.3fs %9.3fs %7.2fx\n' "$name" "$p" "$l" "$(echo "$p / $l" | bc -l)"
done
