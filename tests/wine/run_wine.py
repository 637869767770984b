#!/usr/bin/env python3
"""Runs one Windows test program under wine, as a ctest test.

    run_wine.py PROGRAM.exe [ARGUMENT...]

On a heavily loaded machine wine now and then fails to start a program:
exit status 1 and no output at all, which a test program never gives (it
always prints at least its results). Such a run is tried again, twice at
most, as tests/e2e/qtest.py does for the converter; any other result stands.
The program's output is passed on; when the test fails, what was run and
what came back are said as well, so that a failure never shows as nothing."""

import shlex
import subprocess
import sys

ATTEMPTS = 3


def failed_to_start(proc):
    """True for what wine gives when it could not start the program."""
    return proc.returncode == 1 and not proc.stdout and not proc.stderr


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    command = ["wine"] + argv[1:]
    shown = " ".join(shlex.quote(word) for word in command)
    for attempt in range(1, ATTEMPTS + 1):
        proc = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True)
        if not failed_to_start(proc):
            break
        print("run_wine: %s gave exit status 1 and no output (attempt %d of %d)"
              % (shown, attempt, ATTEMPTS), flush=True)
    sys.stdout.buffer.write(proc.stdout)
    sys.stdout.flush()
    sys.stderr.buffer.write(proc.stderr)
    sys.stderr.flush()
    if proc.returncode != 0:
        print("run_wine: ran %s (attempt %d of %d): exit status %d, %d bytes on stdout, "
              "%d on stderr" % (shown, attempt, ATTEMPTS, proc.returncode, len(proc.stdout),
                                len(proc.stderr)), flush=True)
    # A program killed by a signal fails as a shell would report it.
    return proc.returncode if proc.returncode >= 0 else 128 - proc.returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv))
