#!/usr/bin/env bash
# Hashing a whole file read with File.ReadAllBytes against the system tools,
# whole processes side by side: Hash.Sha256 against sha256sum, Hash.Blake2b
# (64-byte digest) against b2sum, and File.ReadAllBytes alone.  The commands
# take turns RUNS times (default 9) so that a busy machine weighs on all alike;
# the table shows each one's median wall time, its throughput, its median user
# and system time, and the ratio of each Pelkor hash to its tool.  Each digest
# is checked against the tool's before timing.
# Usage: bench/scripts/hashing.sh [path/to/pelkor] [MiB]   (default: build/tools/pelkor/pelkor, 100)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
runner=${1:-$here/../../build/tools/pelkor/pelkor}
mib=${2:-100}
work=$(mktemp -d "${TMPDIR:-/tmp}/pelkor-hash-XXXXXX")
trap 'rm -rf "$work"' EXIT
head -c "$((mib * 1048576))" /dev/urandom > "$work/data"
cat > "$work/sha256.pk" <<'PK'
fn Main() { Console.WriteLine(Hash.Sha256(File.ReadAllBytes(Os.Args()[0]))); }
PK
cat > "$work/blake2b.pk" <<'PK'
fn Main() { Console.WriteLine(Hash.Blake2b(File.ReadAllBytes(Os.Args()[0]), 64)); }
PK
cat > "$work/read.pk" <<'PK'
fn Main() { Console.WriteLine(len(File.ReadAllBytes(Os.Args()[0]))); }
PK
[ "$("$runner" "$work/sha256.pk" "$work/data")" = "$(sha256sum < "$work/data" | cut -c1-64)" ]
[ "$("$runner" "$work/blake2b.pk" "$work/data")" = "$(b2sum < "$work/data" | cut -c1-128)" ]
[ "$("$runner" "$work/read.pk" "$work/data")" = "$((mib * 1048576))" ]
python3 - "$runner" "$work" "$mib" "${RUNS:-9}" <<'PY'
import resource, statistics, subprocess, sys, time
runner, work, mib, runs = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
data = work + "/data"
commands = [
    ("pelkor Hash.Sha256", [runner, work + "/sha256.pk", data]),
    ("sha256sum", ["sha256sum", data]),
    ("pelkor Hash.Blake2b", [runner, work + "/blake2b.pk", data]),
    ("b2sum", ["b2sum", data]),
    ("pelkor File.ReadAllBytes", [runner, work + "/read.pk", data]),
]
times = {name: [] for name, _ in commands}
for _ in range(runs):
    for name, argv in commands:
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        subprocess.run(argv, stdout=subprocess.DEVNULL, check=True)
        wall = time.perf_counter() - start
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        times[name].append((wall, after.ru_utime - before.ru_utime, after.ru_stime - before.ru_stime))
median = {name: [statistics.median(t[i] for t in v) for i in range(3)] for name, v in times.items()}
print(f"{mib} MiB, median of {runs} interleaved runs")
print(f"{'command':26} {'wall ms':>8} {'MiB/s':>7} {'user ms':>8} {'sys ms':>7}")
for name, _ in commands:
    wall, user, system = median[name]
    print(f"{name:26} {wall * 1e3:8.1f} {mib / wall:7.0f} {user * 1e3:8.1f} {system * 1e3:7.1f}")
for ours, tool in (("pelkor Hash.Sha256", "sha256sum"), ("pelkor Hash.Blake2b", "b2sum")):
    print(f"{ours} / {tool}: {median[ours][0] / median[tool][0]:.2f}x wall time")
PY
