#!/usr/bin/env python3
"""Prints, after ctest, what the test binaries of one build directory reported through
scripts/testrun.py: every skipped test with its reason, the binaries that failed, and the counts
of test cases. When QUORVIN_CI is set, a skip whose reason does not start with "machine lacks"
makes it exit 1 (testrun.py has already failed that binary's ctest entry; this repeats it where
the log ends).

Usage: testreport.py BUILD_DIR
"""
import glob
import json
import os
import sys

ALLOWED_IN_CI = "machine lacks"


def main():
    if len(sys.argv) != 2:
        print("usage: testreport.py BUILD_DIR", file=sys.stderr)
        return 2
    records = []
    for path in sorted(glob.glob(os.path.join(sys.argv[1], "test-results", "*.json"))):
        try:
            with open(path) as f:
                records.append((os.path.basename(path)[:-5], json.load(f)))
        except (OSError, ValueError) as e:
            print(f"testreport: {path}: {e}")
    if not records:
        print("testreport: no test reported anything (was ctest run through scripts/testrun.py?)")
        return 1
    ci = os.environ.get("QUORVIN_CI", "") not in ("", "0")
    skipped = [(name, s) for name, r in records for s in r["skipped"]]
    forbidden = [(name, s) for name, s in skipped if not s["reason"].startswith(ALLOWED_IN_CI)]

    print(f"\nSkipped tests: {len(skipped)}")
    for name, s in skipped:
        mark = "  [fails in CI]" if not s["reason"].startswith(ALLOWED_IN_CI) else ""
        print(f"  {name}: {s['test']}: {s['reason']}{mark}")
    broken = [(name, r) for name, r in records if r["exit"] != 0 or not r["report"]]
    if broken:
        print(f"Test binaries that failed: {len(broken)}")
        for name, r in broken:
            why = f"exit {r['exit']}" if r["exit"] >= 0 else f"killed by signal {-r['exit']}"
            if not r["report"]:
                why += ", no report (its test cases are not counted)"
            print(f"  {name}: {why}")
    if ci and forbidden:
        print(f'CI: {len(forbidden)} skipped tests must run here (root, packages of scripts/setup.sh '
              f'installed); only reasons starting "{ALLOWED_IN_CI}" are allowed:')
        for name, s in forbidden:
            print(f"  {name}: {s['test']}: {s['reason']}")
    passed = sum(r["passed"] for _, r in records)
    failed = sum(r["failed"] for _, r in records) + sum(1 for _, r in broken if not r["report"])
    print(f"gtest: {passed} passed, {failed} failed, {len(skipped)} skipped")
    return 1 if (ci and forbidden) or broken else 0


if __name__ == "__main__":
    sys.exit(main())
