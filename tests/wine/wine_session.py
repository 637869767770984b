#!/usr/bin/env python3
"""Starts or stops the wine session the Windows tests run in.

    wine_session.py start|stop PREFIX

The first wine program of a session starts wine's background services, which
inherit that program's output pipes and hold them open, so a test capturing
the output would wait for them. "start" therefore keeps one server up and
lets a first program, with no pipes, start the services; "stop" ends it."""

import os
import subprocess
import sys

QUIET = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("start", "stop"):
        sys.exit(__doc__)
    prefix = os.path.abspath(sys.argv[2])
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all")
    if sys.argv[1] == "stop":
        return subprocess.run(["wineserver", "-k"], env=env, **QUIET).returncode
    os.makedirs(prefix, exist_ok=True)
    subprocess.run(["wineserver", "-p"], env=env, check=True, **QUIET)
    # Makes the prefix on first use; otherwise just brings the services up.
    subprocess.run(["wineboot", "-i"], env=env, check=True, **QUIET)
    return 0


if __name__ == "__main__":
    sys.exit(main())
