#!/usr/bin/env python3
"""Wall and CPU seconds of a command and of every process it starts (run by hand, never in CI).

    python3 bench/tree_time.py OUT_FILE COMMAND [ARG...]

Runs COMMAND and writes "WALL CPU STATUS" to OUT_FILE: the wall seconds until COMMAND exits, the
user + system seconds of COMMAND and all its descendants, and COMMAND's exit status. /usr/bin/time
counts only the children a process waits for; R's socket workers (future's multisession plan) are
started in the background and left to the system when their shell exits, so their CPU would be
lost. Here the timer makes itself the children's subreaper (prctl PR_SET_CHILD_SUBREAPER): an
orphaned descendant is handed to it, and it reaps every one before it reads the children's usage.
"""

import ctypes
import os
import resource
import sys
import time

PR_SET_CHILD_SUBREAPER = 36


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: tree_time.py OUT_FILE COMMAND [ARG...]")
    out, command = sys.argv[1], sys.argv[2:]
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit("tree_time.py: prctl(PR_SET_CHILD_SUBREAPER) failed: "
                 + os.strerror(ctypes.get_errno()))
    started = time.monotonic()
    pid = os.fork()
    if pid == 0:
        try:
            os.execvp(command[0], command)
        finally:
            os._exit(127)
    wall, status = None, None
    while True:
        try:
            reaped, raw = os.waitpid(-1, 0)
        except ChildProcessError:
            break
        if reaped == pid:
            wall = time.monotonic() - started
            status = os.waitstatus_to_exitcode(raw)
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    with open(out, "w", encoding="ascii") as f:
        f.write(f"{wall:.3f} {usage.ru_utime + usage.ru_stime:.3f} {status}\n")
    sys.exit(0 if status == 0 else 1)


if __name__ == "__main__":
    main()
