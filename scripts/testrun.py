#!/usr/bin/env python3
"""Runs one test executable for ctest, so that nothing a test leaves behind can hold up the run.

ctest waits until every process holding a test's output has closed it: a peer daemon that a
failing test did not stop (it inherited the output) would keep the whole run waiting for ever.
Here the test runs in a process group of its own with its output on our pipe; once it has
exited, whatever is left of its group is killed, and its output is drained for a few seconds at
most. A test still running after QUORVIN_TEST_TIMEOUT seconds (default 540, under ctest's own
limit) has its threads' stacks printed, then its group is killed, so a hang says where it was.

With --results FILE the executable is a GoogleTest binary: it writes its XML report beside FILE,
and FILE gets what a reader of the whole run needs (counts, and every skipped test with its
reason); the test's own output ends with the skipped tests. scripts/testreport.py prints them
all after ctest. When QUORVIN_CI is set (by .ci/run), a skip fails the test unless its reason
starts with "machine lacks": CI runs as root with every package of scripts/setup.sh installed,
so only hardware the machine does not have may keep a test from running there.

Usage: testrun.py [--results FILE] EXECUTABLE [ARGS...]
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import xml.etree.ElementTree as ET

# The one reason a skip stays allowed in CI.
ALLOWED_IN_CI = "machine lacks"


def killgroup(pid):
    try:
        os.killpg(pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def stacks(pid):
    """Every thread's stack of a hung test, through gdb when the machine has it."""
    gdb = shutil.which("gdb")
    if not gdb:
        return "testrun: gdb is not installed; no stacks\n"
    try:
        r = subprocess.run([gdb, "-p", str(pid), "-batch", "-nx", "-ex", "thread apply all bt"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        return r.stdout.decode(errors="replace")
    except subprocess.TimeoutExpired:
        return "testrun: gdb did not finish within 120 s\n"


def read_report(path):
    """(passed, failed, [(test, reason)]) from a GoogleTest XML report, or None without one."""
    try:
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError):
        return None
    passed, failed, skipped = 0, 0, []
    for case in root.iter("testcase"):
        if case.get("status") != "run":
            continue
        name = f"{case.get('classname')}.{case.get('name')}"
        skip = case.find("skipped")
        if case.find("failure") is not None:
            failed += 1
        elif skip is not None or case.get("result") == "skipped":
            # The message is "file:line" and the reason given to GTEST_SKIP on the next lines.
            message = skip.get("message", "") if skip is not None else ""
            where, _, reason = message.partition("\n")
            skipped.append({"test": name, "reason": reason.strip() or "(no reason given)", "where": where})
        else:
            passed += 1
    return passed, failed, skipped


def disallowed(skipped):
    return [s for s in skipped if not s["reason"].startswith(ALLOWED_IN_CI)]


def ci():
    return os.environ.get("QUORVIN_CI", "") not in ("", "0")


def main():
    args = sys.argv[1:]
    results = None
    if len(args) >= 2 and args[0] == "--results":
        results, args = args[1], args[2:]
    if not args:
        print("usage: testrun.py [--results FILE] EXECUTABLE [ARGS...]", file=sys.stderr)
        return 2
    xml = None
    if results:
        os.makedirs(os.path.dirname(os.path.abspath(results)), exist_ok=True)
        xml = results + ".xml"
        for stale in (results, xml):
            if os.path.exists(stale):
                os.remove(stale)
        args = args + [f"--gtest_output=xml:{xml}"]
    rc = run(args)
    if results is None:
        return finish(rc)
    return finish(report(args[0], rc, results, xml))


def report(exe, rc, results, xml):
    """Writes the results file, prints the skipped tests; in CI a forbidden skip fails the test."""
    got = read_report(xml)
    record = {"binary": os.path.basename(exe), "exit": rc, "passed": 0, "failed": 0, "skipped": [],
              "report": got is not None}
    if got is not None:
        record["passed"], record["failed"], record["skipped"] = got
    with open(results, "w") as f:
        json.dump(record, f)
    out = sys.stdout
    for s in record["skipped"]:
        out.write(f"testrun: skipped {s['test']} ({s['where']}): {s['reason']}\n")
    bad = disallowed(record["skipped"]) if ci() else []
    for s in bad:
        out.write(f"testrun: CI: {s['test']} must run here but skipped: {s['reason']}\n")
    if bad:
        out.write(f'testrun: CI runs as root with the packages of scripts/setup.sh; only a skip whose reason '
                  f'starts with "{ALLOWED_IN_CI}" is allowed\n')
    out.flush()
    if rc == 0 and got is None:
        out.write("testrun: the test wrote no report\n")
        return 1
    return 1 if rc == 0 and bad else rc


def finish(rc):
    if rc < 0:
        # Die of the same signal, so ctest reports the crash as such.
        sys.stdout.flush()
        signal.signal(-rc, signal.SIG_DFL)
        os.kill(os.getpid(), -rc)
    return rc


def run(args):
    timeout = float(os.environ.get("QUORVIN_TEST_TIMEOUT", "540"))
    p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, start_new_session=True)
    out = sys.stdout.buffer

    def pump():
        for chunk in iter(lambda: p.stdout.read1(65536), b""):
            out.write(chunk)
            out.flush()

    reader = threading.Thread(target=pump, daemon=True)
    reader.start()

    # ctest ends a test with a signal only when it gives up on it; pass it on to the whole group.
    def forward(sig, _frame):
        killgroup(p.pid)
        sys.exit(128 + sig)

    signal.signal(signal.SIGTERM, forward)
    signal.signal(signal.SIGINT, forward)

    try:
        rc = p.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        out.write(f"\ntestrun: {args[0]} still running after {timeout:g} s; its threads:\n".encode())
        out.write(stacks(p.pid).encode())
        out.flush()
        killgroup(p.pid)
        p.wait()
        reader.join(5)
        return 124

    killgroup(p.pid)  # peers the test started and did not stop
    reader.join(5)
    if reader.is_alive():
        out.write(b"\ntestrun: a process the test started still holds its output; not waiting for it\n")
        out.flush()
    return rc


if __name__ == "__main__":
    sys.exit(main())
