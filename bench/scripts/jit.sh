#!/usr/bin/env bash
# Typed numeric code (a float while loop among them, and a typed class whose
# method updates float fields) with and without the native code compiler, and
# LuaJIT on the same programs: median processor time of RUNS runs taken in turn, the
# speed-up of --jit over --jit=off and the ratio to LuaJIT.  Both Pelkor runs
# must print the same.
# Usage: bench/scripts/jit.sh [path/to/pelkor]   (default: build/tools/pelkor/pelkor)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
runner=${1:-$here/../../build/tools/pelkor/pelkor}
runs=${RUNS:-5}
luajit=$(command -v luajit || true)

cpu() {
  local TIMEFORMAT='%U %S'
  local t
  t=$( { time "$@" > /dev/null; } 2>&1 )
  echo "$t" | awk '{ print $1 + $2 }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

printf '%-14s %9s %9s %9s %9s %9s\n' program jit interp speedup luajit ratio
for p in jit_sum jit_dot jit_floatwhile jit_point; do
  on=$("$runner" --jit "$here/$p.pk")
  off=$("$runner" --jit=off "$here/$p.pk")
  [ "$on" = "$off" ] || { echo "$p: output differs with and without the JIT"; exit 1; }
  j=() i=() l=()
  for _ in $(seq "$runs"); do
    j+=("$(cpu "$runner" --jit "$here/$p.pk")")
    i+=("$(cpu "$runner" --jit=off "$here/$p.pk")")
    [ -n "$luajit" ] && l+=("$(cpu "$luajit" "$here/$p.lua")")
  done
  jm=$(printf '%s\n' "${j[@]}" | median)
  im=$(printf '%s\n' "${i[@]}" | median)
  if [ -n "$luajit" ]; then
    lm=$(printf '%s\n' "${l[@]}" | median)
    ratio=$(echo "$jm / $lm" | bc -l)
  else
    lm=nan ratio=nan
  fi
  printf '%-14s %8.3fs %8.3fs %8.1fx %8.3fs %8.2fx\n' "$p" "$jm" "$im" "$(echo "$im / $jm" | bc -l)" "$lm" "$ratio"
done
