#!/usr/bin/env bash
# JSON parse and stringify throughput against Python 3's json module on one
# generated 20 MB document, runs interleaved; then the peak memory of one parse.
# Usage: bench/scripts/json.sh [path/to/json_bench]   (default: build/bench/json_bench)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bench=${1:-$here/../../build/bench/json_bench}
doc=$(mktemp "${TMPDIR:-/tmp}/pelkor-json-XXXXXX")
trap 'rm -f "$doc"' EXIT
"$bench" generate "$doc" 20
printf '%-10s %12s %12s %8s\n' op pelkor-MB/s python-MB/s ratio
for op in parse stringify; do
  p=() y=()
  for _ in 1 2 3; do
    p+=("$("$bench" "$op" "$doc" 3)")
    y+=("$(python3 "$here/json_python.py" "$op" "$doc" 3)")
  done
  pm=$(printf '%s\n' "${p[@]}" | sort -n | sed -n 2p)
  ym=$(printf '%s\n' "${y[@]}" | sort -n | sed -n 2p)
  printf '%-10s %12s %12s %7.2fx\n' "$op" "$pm" "$ym" "$(echo "$pm / $ym" | bc -l)"
done
peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }
printf 'peak KiB of one parse: pelkor %s, python %s\n' "$(peak "$bench" parse-once "$doc")" \
  "$(peak python3 "$here/json_python.py" parse-once "$doc")"
