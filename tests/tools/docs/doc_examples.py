#!/usr/bin/env python3
"""Runs the examples of the guides in docs/.

A fenced block whose info string is "pelkor runnable" (optionally followed by
"exit=N" and "args=A,B") is a script; the fenced "output" block right after it
is what the runner must print on standard output, and an optional "stderr"
block after that holds lines that must each appear on standard error.  A
"c runnable" block is a host program, compiled by CMake from the files that
"extract-c" writes (example_1.c, ... in order), with its "output" block
beside it.

  doc_examples.py scripts RUNNER GUIDE.md       run every script of a guide
  doc_examples.py extract-c GUIDE.md OUTDIR     write example_N.c and .out
  doc_examples.py compare EXPECTED PROGRAM      run PROGRAM, compare stdout
"""
import os
import re
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^```(.*)$")


def blocks(path):
    """(info, text, line) of every fenced block, in order."""
    found, info, body, start = [], None, [], 0
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            m = FENCE.match(line.rstrip("\n"))
            if info is None:
                if m:
                    info, body, start = m.group(1).strip(), [], number
            elif m and m.group(1).strip() == "":
                found.append((info, "".join(body), start))
                info = None
            else:
                body.append(line)
    if info is not None:
        sys.exit(f"{path}:{start}: unterminated fenced block")
    return found


def examples(path, language):
    """(options, source, expected stdout, stderr lines, line) per runnable block."""
    result = []
    found = blocks(path)
    for i, (info, text, line) in enumerate(found):
        words = info.split()
        if words[:2] != [language, "runnable"]:
            continue
        options = dict(w.split("=", 1) for w in words[2:])
        following = found[i + 1] if i + 1 < len(found) else None
        if not following or following[0] != "output":
            sys.exit(f"{path}:{line}: a runnable block needs an output block right after it")
        stderr = []
        if i + 2 < len(found) and found[i + 2][0] == "stderr":
            stderr = [s for s in found[i + 2][1].splitlines() if s]
        result.append((options, text, following[1], stderr, line))
    return result


def run_scripts(runner, guide):
    failures = []
    cases = examples(guide, "pelkor")
    if not cases:
        sys.exit(f"{guide}: no runnable examples")
    runner = os.path.abspath(runner)
    with tempfile.TemporaryDirectory() as work:
        for options, source, want, stderr, line in cases:
            # Each example is example.pk in a folder of its own, so that the
            # file name the runner prints does not depend on its place.
            folder = os.path.join(work, str(line))
            os.mkdir(folder)
            with open(os.path.join(folder, "example.pk"), "w", encoding="utf-8") as f:
                f.write(source)
            args = options.get("args", "")
            command = [runner] + (args.split(",") if args else []) + ["example.pk"]
            done = subprocess.run(command, capture_output=True, cwd=folder, stdin=subprocess.DEVNULL,
                                  timeout=60)
            out = done.stdout.decode("utf-8", "replace")
            err = done.stderr.decode("utf-8", "replace")
            want_status = int(options.get("exit", "0"))
            where = f"{guide}:{line}"
            if done.returncode != want_status:
                failures.append(f"{where}: exit status {done.returncode}, expected {want_status}\n{err}")
            if out != want:
                failures.append(f"{where}: output differs\n--- expected\n{want}--- got\n{out}")
            for text in stderr:
                if text not in err:
                    failures.append(f"{where}: standard error lacks '{text}'\n{err}")
    if failures:
        sys.exit("\n".join(failures))
    print(f"{len(cases)} examples of {guide} ran as written")


def extract_c(guide, outdir):
    os.makedirs(outdir, exist_ok=True)
    # Numbered in order, so that editing the text around them keeps the names.
    for number, (options, source, want, _, line) in enumerate(examples(guide, "c"), 1):
        with open(os.path.join(outdir, f"example_{number}.c"), "w", encoding="utf-8") as f:
            f.write(f"#line {line + 1} \"{os.path.basename(guide)}\"\n" + source)
        with open(os.path.join(outdir, f"example_{number}.out"), "w", encoding="utf-8") as f:
            f.write(want)


def compare(expected, program):
    with open(expected, encoding="utf-8") as f:
        want = f.read()
    done = subprocess.run([program], capture_output=True, stdin=subprocess.DEVNULL, timeout=60)
    out = done.stdout.decode("utf-8", "replace")
    if done.returncode != 0 or out != want:
        sys.exit(f"{program}: exit status {done.returncode}\n--- expected\n{want}--- got\n{out}"
                 f"--- stderr\n{done.stderr.decode('utf-8', 'replace')}")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "scripts":
        run_scripts(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 4 and sys.argv[1] == "extract-c":
        extract_c(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 4 and sys.argv[1] == "compare":
        compare(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)
