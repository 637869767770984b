#!/usr/bin/env python3
"""Starts or stops the wine session the Windows tests run in.

    wine_session.py start|stop PREFIX

The first wine program of a session starts wine's background services, which
inherit that program's output pipes and hold them open, so a test capturing
the output would wait for them. "start" therefore keeps one server up and
lets a first program, with no pipes, start the services; "stop" ends it.
Their output goes to a file in PREFIX, shown if starting fails; a start that
fails is tried again, twice at most, as each test's wine runs are."""

import os
import shlex
import subprocess
import sys

QUIET = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
ATTEMPTS = 3


def run_logged(command, env, log_path):
    """Runs `command` with its output in the file `log_path` (services it
    starts may hold that open; nothing waits for them to close it), tried
    again on failure. Returns its last exit status, having said what was
    run and what came back when that is not 0."""
    shown = " ".join(shlex.quote(word) for word in command)
    for attempt in range(1, ATTEMPTS + 1):
        with open(log_path, "wb") as log:
            status = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                    stderr=subprocess.STDOUT).returncode
        if status == 0:
            return 0
        with open(log_path, "rb") as log:
            output = log.read().decode(errors="replace")
        print("wine_session: ran %s (attempt %d of %d): exit status %d, %s"
              % (shown, attempt, ATTEMPTS, status,
                 "its output:\n" + output if output else "no output"), flush=True)
    return status


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("start", "stop"):
        sys.exit(__doc__)
    prefix = os.path.abspath(sys.argv[2])
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all")
    if sys.argv[1] == "stop":
        return subprocess.run(["wineserver", "-k"], env=env, **QUIET).returncode
    os.makedirs(prefix, exist_ok=True)
    log = os.path.join(prefix, "session-start.log")
    # Makes the prefix on first use; otherwise just brings the services up.
    for command in (["wineserver", "-p"], ["wineboot", "-i"]):
        status = run_logged(command, env, log)
        if status != 0:
            return status
    return 0


if __name__ == "__main__":
    sys.exit(main())
