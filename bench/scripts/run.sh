#!/usr/bin/env bash
# Times each program of the suite through the runner (interpreter only:
# --jit=off, analyser and optimisations on) and through Lua 5.4.  Each program
# runs RUNS times (default 7) on each side, Pelkor and Lua taking turns, so that
# a busy machine weighs on both alike; the table shows the median processor time
# (user + system) of each side, their ratio, and the larger peak resident size
# of each side.  The two sides must print the same result (Lua's tabs read as
# spaces).  The last line is the geometric mean of the ratios.
# With CALLGRIND=1, a program whose ratio lies within 0.85x..1.15x also runs
# once on each side under valgrind --tool=callgrind, and the table adds the
# total instructions (Ir) of each side and their ratio: near 1.0x, a swing of
# the load can turn a time ratio either way, while the count stays put.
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
runs=${RUNS:-7}
callgrind=${CALLGRIND:-0}
programs=("$@")
if [ ${#programs[@]} -eq 0 ]; then
  programs=(fib loop float float_while float_while_typed float_for float_for_typed float_iter
    float_iter_typed float_fields methods poly fields closures array_sum objects strings exceptions
    array_gen_int array_sort_int array_map array_filter array_gen_str array_sort_str selfconcat)
fi
if [ "$callgrind" = 1 ] && ! command -v valgrind > /dev/null; then
  echo "run.sh needs valgrind for CALLGRIND=1" >&2
  exit 1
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

# Total instructions executed by one run under callgrind.
instructions() {
  local log
  log=$(mktemp)
  valgrind --tool=callgrind --callgrind-out-file=/dev/null --log-file="$log" "$@" > /dev/null
  local ir
  ir=$(sed -n 's/.*Collected : *\([0-9][0-9]*\).*/\1/p' "$log")
  rm -f "$log"
  if [ -z "$ir" ]; then
    echo "run.sh: callgrind gave no instruction count for $*" >&2
    exit 1
  fi
  echo "$ir"
}

median() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }
largest() { printf '%s\n' "$@" | sort -g | tail -1; }

header=$(printf '%-17s %9s %9s %7s %10s %10s %7s' program pelkor lua ratio 'pelkor KB' 'lua KB' mem)
if [ "$callgrind" = 1 ]; then
  header+=$(printf ' %14s %14s %7s' 'pelkor Ir' 'lua Ir' Ir)
fi
echo "$header"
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
  row=$(printf '%-17s %8.2fs %8.2fs %6.2fx %10s %10s %6.2fx' "$name" "$p" "$l" "$ratio" "$mp" "$ml" \
    "$(echo "$mp / $ml" | bc -l)")
  if [ "$callgrind" = 1 ]; then
    if [ "$(echo "$ratio >= 0.85 && $ratio <= 1.15" | bc -l)" = 1 ]; then
      ip=$(instructions "$runner" --jit=off "$here/$name.pk")
      il=$(instructions "$lua" "$here/$name.lua")
      row+=$(printf ' %14s %14s %6.2fx' "$ip" "$il" "$(echo "$ip / $il" | bc -l)")
    else
      row+=$(printf ' %14s %14s %7s' - - -)
    fi
  fi
  echo "$row"
  sum_logs=$(echo "$sum_logs + l($ratio)" | bc -l)
  count=$((count + 1))
done
printf '%-17s %26.2fx\n' 'geomean' "$(echo "e($sum_logs / $count)" | bc -l)"
