#!/usr/bin/env python3
"""Runs one test executable for ctest, so that nothing a test leaves behind can hold up the run.

ctest waits until every process holding a test's output has closed it: a peer daemon that a
failing test did not stop (it inherited the output) would keep the whole run waiting for ever.
Here the test runs in a process group of its own with its output on our pipe; once it has
exited, whatever is left of its group is killed, and its output is drained for a few seconds at
most. A test still running after QUORVIN_TEST_TIMEOUT seconds (default 540, under ctest's own
limit) has its threads' stacks printed, then its group is killed, so a hang says where it was.

Usage: testrun.py EXECUTABLE [ARGS...]
"""
import os
import shutil
import signal
import subprocess
import sys
import threading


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


def main():
    if len(sys.argv) < 2:
        print("usage: testrun.py EXECUTABLE [ARGS...]", file=sys.stderr)
        return 2
    timeout = float(os.environ.get("QUORVIN_TEST_TIMEOUT", "540"))
    p = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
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
        out.write(f"\ntestrun: {sys.argv[1]} still running after {timeout:g} s; its threads:\n".encode())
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
    if rc < 0:
        # Die of the same signal, so ctest reports the crash as such.
        sys.stdout.flush()
        signal.signal(-rc, signal.SIG_DFL)
        os.kill(os.getpid(), -rc)
    return rc


if __name__ == "__main__":
    sys.exit(main())
