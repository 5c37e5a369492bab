#!/usr/bin/env bash
# Times each program of the suite through the runner (interpreter only:
# --jit=off, analyser and optimisations on) and through Lua 5.4.  Each program
# runs RUNS times (default 5) on each side, Pelkor and Lua taking turns, so that
# a busy machine weighs on both alike; the table shows the median processor time
# (user + system) of each side, their ratio, and the larger peak resident size
# of each side.  The two sides must print the same result (Lua's tabs read as
# spaces).  The last line is the geometric mean of the ratios.
# Usage: bench/scripts/run.sh [path/to/pelkor] [program...]
#   (default runner: build/tools/pelkor/pelkor; default: every program)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
runner=${1:-$here/../../build/tools/pelkor/pelkor}
shift || true
lua=$(command -v lua5.4 || true)
if [ -z "$lua" ]; then
  echo "run.sh needs lua5.4" >&2
  exit 1
fi
runs=${RUNS:-5}
programs=("$@")
if [ ${#programs[@]} -eq 0 ]; then
  programs=(fib loop float methods poly fields closures array_sum objects strings exceptions)
fi

# One run: "SECONDS PEAK_KB" of processor time and peak resident size; the
# program's output goes to the file named by $1.
measure() {
  local out=$1
  shift
  local stats
  stats=$(mktemp)
  /usr/bin/time -f '%U %S %M' -o "$stats" "$@" > "$out"
  read -r user sys peak < "$stats"
  rm -f "$stats"
  echo "$(echo "$user + $sys" | bc -l) $peak"
}

median() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }
largest() { printf '%s\n' "$@" | sort -g | tail -1; }

printf '%-11s %9s %9s %7s %10s %10s %7s\n' program pelkor lua ratio 'pelkor KB' 'lua KB' mem
sum_logs=0
count=0
out_pk=$(mktemp)
out_lua=$(mktemp)
trap 'rm -f "$out_pk" "$out_lua"' EXIT
for name in "${programs[@]}"; do
  times_pk=() times_lua=() peaks_pk=() peaks_lua=()
  for _ in $(seq "$runs"); do
    read -r t m <<< "$(measure "$out_pk" "$runner" --jit=off "$here/$name.pk")"
    times_pk+=("$t") peaks_pk+=("$m")
    read -r t m <<< "$(measure "$out_lua" "$lua" "$here/$name.lua")"
    times_lua+=("$t") peaks_lua+=("$m")
  done
  if ! diff -q <(tr '\t' ' ' < "$out_lua") "$out_pk" > /dev/null; then
    echo "$name: the two sides print different results" >&2
    exit 1
  fi
  p=$(median "${times_pk[@]}")
  l=$(median "${times_lua[@]}")
  mp=$(largest "${peaks_pk[@]}")
  ml=$(largest "${peaks_lua[@]}")
  # Guard the ratio against a time below the clock's resolution.
  ratio=$(echo "if ($l < 0.01) $p / 0.01 else $p / $l" | bc -l)
  printf '%-11s %8.2fs %8.2fs %6.2fx %10s %10s %6.2fx\n' "$name" "$p" "$l" "$ratio" "$mp" "$ml" \
    "$(echo "$mp / $ml" | bc -l)"
  sum_logs=$(echo "$sum_logs + l($ratio)" | bc -l)
  count=$((count + 1))
done
printf '%-11s %29.2fx\n' 'geomean' "$(echo "e($sum_logs / $count)" | bc -l)"
