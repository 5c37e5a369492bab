#!/usr/bin/env python3
"""Runs batches of generated programs through the runner in every mode.

Each file holds --tests-per-file test functions, each counted as one program.
A test is a fault when its output differs from the expected output in any mode
(default, --jit=off, --optimize=off, --fuse=off), when the modes differ from each other,
when the exit status is not 0, or (with --sanitizer) when standard error holds
a sanitizer report.  For each faulty file the program, its expected output and
each mode's output are kept in --keep, and a short diff is printed.  The seed is
printed first so that a run can be replayed with --seed.

    run_gen.py --runner build/tools/pelkor/pelkor --programs 10000 [--seed S]
"""

import argparse
import concurrent.futures
import difflib
import os
import re
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_programs  # noqa: E402

MODES = {"default": [], "jit-off": ["--jit=off"], "opt-off": ["--optimize=off"],
         "fuse-off": ["--fuse=off"]}
SANITIZER = re.compile(r"ERROR: (Address|Leak|Memory|Thread)Sanitizer|runtime error: |SUMMARY: UndefinedBehaviorSanitizer")
WARNINGS = re.compile(r"^Warnings detected: \d+\n", re.M)


def segments(text):
    """Output split at the marker lines "=K" that Main prints before test K."""
    out = {}
    cur = None
    for line in text.splitlines(keepends=True):
        m = re.match(r"^=(\d+)\n$", line)
        if m:
            cur = int(m.group(1))
            out[cur] = ""
        elif cur is not None:
            out[cur] += line
        else:
            out.setdefault(-1, "")
            out[-1] += line
    return out


def limit_memory():
    # A generator that runs away fails its statement instead of the machine.
    import resource
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    resource.setrlimit(resource.RLIMIT_AS, (2 << 30, hard))


def unlimit_memory():
    # The runner (and a sanitizer's shadow memory) gets the limit back.
    import resource
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))


def run_file(job):
    seed, tests, runner, workdir, sanitizer, timeout, modes, avoid = job
    src, expected = gen_programs.build_program(seed, tests, avoid)
    path = os.path.join(workdir, "gen_%d.pk" % seed)
    with open(path, "w") as f:
        f.write(src)
    results = {}
    for mode in modes:
        try:
            p = subprocess.run([runner] + MODES[mode] + [path], capture_output=True, timeout=timeout,
                               preexec_fn=unlimit_memory)
            out = WARNINGS.sub("", p.stdout.decode("utf-8", "replace"), count=1)
            results[mode] = (p.returncode, out, p.stderr.decode("utf-8", "replace"))
        except subprocess.TimeoutExpired:
            results[mode] = (-999, "", "timeout")
    exp_seg = segments(expected)
    bad = set()
    notes = []
    for mode, (rc, out, err) in results.items():
        if rc != 0:
            notes.append("%s: exit status %d: %s" % (mode, rc, err.strip().splitlines()[-1:] if err.strip() else ""))
        if sanitizer and SANITIZER.search(err):
            notes.append("%s: sanitizer report: %s" % (mode, SANITIZER.search(err).group(0)))
            bad.add("sanitizer")
        got = segments(out)
        for k in range(tests):
            if got.get(k) != exp_seg.get(k):
                bad.add(k)
        if -1 in got:
            bad.add("prologue")
    if bad or notes:
        diffs = []
        for mode, (rc, out, err) in results.items():
            d = list(difflib.unified_diff(expected.splitlines(), out.splitlines(), "expected", mode, n=1, lineterm=""))
            if d:
                diffs.append("\n".join(d[:14]))
        for mode, (rc, out, err) in results.items():
            with open(path[:-3] + "." + mode + ".out", "w") as f:
                f.write(out)
            with open(path[:-3] + "." + mode + ".err", "w") as f:
                f.write(err)
        with open(path[:-3] + ".expected", "w") as f:
            f.write(expected)
        nbad = len([b for b in bad if isinstance(b, int)]) or 1
        return seed, nbad, notes, diffs, sorted(str(b) for b in bad)
    os.unlink(path)
    return seed, 0, [], [], []


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runner", required=True)
    ap.add_argument("--programs", type=int, default=1000, help="test functions in all")
    ap.add_argument("--tests-per-file", type=int, default=50)
    ap.add_argument("--seed", type=int, default=int(os.environ.get("PELKOR_GEN_SEED", "0")) or None)
    ap.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1))
    ap.add_argument("--keep", default=None, help="folder for faulty programs (default: a new temporary one)")
    ap.add_argument("--sanitizer", action="store_true", help="a sanitizer report on stderr is a fault")
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("--modes", default="default,jit-off,opt-off,fuse-off")
    ap.add_argument("--max-reports", type=int, default=10)
    ap.add_argument("--avoid", default=",".join(gen_programs.M.KNOWN_FAULTS),
                    help="known open faults to step around (comma list, or none)")
    a = ap.parse_args()
    seed = a.seed if a.seed is not None else int(time.time()) % 1000000
    keep = a.keep or tempfile.mkdtemp(prefix="pelkor_gen_")
    os.makedirs(keep, exist_ok=True)
    files = (a.programs + a.tests_per_file - 1) // a.tests_per_file
    modes = a.modes.split(",")
    avoid = [x for x in a.avoid.split(",") if x and x != "none"]
    print("generated programs: seed %d (replay with --seed %d or PELKOR_GEN_SEED=%d), %d files of %d tests, modes %s, stepping around %s"
          % (seed, seed, seed, files, a.tests_per_file, ",".join(modes), ",".join(avoid) or "nothing"), flush=True)
    start = time.time()
    faults = 0
    faulty_files = 0
    jobs = [(seed * 100003 + i, a.tests_per_file, os.path.abspath(a.runner), keep, a.sanitizer, a.timeout, modes, avoid)
            for i in range(files)]
    reported = 0
    with concurrent.futures.ProcessPoolExecutor(a.jobs, initializer=limit_memory) as pool:
        for fseed, nbad, notes, diffs, bad in pool.map(run_file, jobs, chunksize=1):
            if nbad:
                faults += nbad
                faulty_files += 1
                if reported < a.max_reports:
                    reported += 1
                    print("FAULT in %s/gen_%d.pk (file seed %d), tests %s" % (keep, fseed, fseed, ", ".join(bad)))
                    for n in notes:
                        print("  " + n)
                    for d in diffs:
                        print("  " + d.replace("\n", "\n  "))
    took = time.time() - start
    print("programs run: %d, faults: %d (in %d files), %.1f s (%.1f s per 10^4 programs), seed %d"
          % (files * a.tests_per_file, faults, faulty_files, took, took * 10000.0 / (files * a.tests_per_file), seed))
    if not faults and not a.keep:
        os.rmdir(keep) if not os.listdir(keep) else None
    return 1 if faults else 0


if __name__ == "__main__":
    sys.setrecursionlimit(10000)
    sys.exit(main())
