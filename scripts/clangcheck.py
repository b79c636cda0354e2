#!/usr/bin/env python3
"""Parses every translation unit of a configured build with clang++ and fails on what clang's
checks find that GCC cannot: lock annotations (-Wthread-safety) and ignored errors, both as
errors. No code is generated (-fsyntax-only), so this costs a fraction of a clang build.

Usage: scripts/clangcheck.py [build dir]   (default build/asan; it must have been built once,
so that generated headers exist)
"""

import concurrent.futures
import json
import os
import shlex
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHECKS = ["-Wthread-safety", "-Werror=thread-safety", "-Werror=unused-result"]


def clang_command(entry):
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    while args and os.path.basename(args[0]) == "ccache":
        args = args[1:]
    out = ["clang++"]
    skip = False
    for a in args[1:]:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-c", "-MD", "-MMD") or a.startswith("-fsanitize"):
            continue
        out.append(a)
    return out + CHECKS + ["-fsyntax-only"]


def check(entry):
    proc = subprocess.run(clang_command(entry), cwd=entry["directory"], capture_output=True,
                          text=True)
    return entry["file"], proc.returncode, proc.stderr


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "asan")
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        entries = [e for e in json.load(f) if e["file"].endswith((".cpp", ".cc"))]
    jobs = min(4, os.cpu_count() or 1)
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for path, rc, err in pool.map(check, entries):
            if rc != 0:
                failed += 1
                print("clangcheck: %s\n%s" % (os.path.relpath(path, ROOT), err), file=sys.stderr)
    print("clangcheck: %d files, %d failed" % (len(entries), failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
