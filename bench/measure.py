#!/usr/bin/python3
"""Runs one client command and appends its figures to a results file (used by compare.sh).

  measure.py RESULTS LABEL TIMEOUT OUT -- COMMAND [ARG...]

Appends "LABEL wall_s cpu_s maxrss_kib" to RESULTS. Wall time is a monotonic clock around the child;
CPU time (user + system) and peak RSS are the kernel's figures for the finished child (wait4), so the
start-up of this helper is not counted. The child's standard output goes to OUT (a file or /dev/null),
its standard error to OUT.err. Exits with the child's status; a child still running after TIMEOUT
seconds is killed.
"""
import os
import subprocess
import sys
import threading
import time


def main():
    if len(sys.argv) < 7 or sys.argv[5] != "--":
        sys.exit(__doc__)
    results, label, limit, out = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
    argv = sys.argv[6:]
    with open(out, "wb") as so, open(out + ".err" if out != "/dev/null" else out, "wb") as se:
        t0 = time.monotonic()
        p = subprocess.Popen(argv, stdout=so, stderr=se, stdin=subprocess.DEVNULL)
        killer = threading.Timer(limit, p.kill)
        killer.start()
        _, status, ru = os.wait4(p.pid, 0)
        wall = time.monotonic() - t0
        killer.cancel()
    p.returncode = code = os.waitstatus_to_exitcode(status)
    if code == 0:
        with open(results, "a") as f:
            f.write("%s %.4f %.4f %d\n" % (label, wall, ru.ru_utime + ru.ru_stime, ru.ru_maxrss))
    sys.exit(code if code >= 0 else 128 - code)


if __name__ == "__main__":
    main()
