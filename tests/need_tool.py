"""Runs a test's command once the tools it needs are found, looked up on PATH
as the test starts rather than when the build was configured: a tool
removed since then shows the test as skipped (exit status 77, which the
test's SKIP_RETURN_CODE names) with the reason, never as a failure, and
one installed since is used at once.

    usage: need_tool.py TOOL[,TOOL...] HINT -- COMMAND [ARGUMENT...]

HINT says how to get the tools ("as root: apt-get install qemu-user").
COMMAND, when it is not a path, and any tool it runs are found on PATH by
name as usual."""

import os
import shutil
import sys

SKIP = 77


def main(argv):
    if len(argv) < 5 or argv[3] != "--":
        sys.exit(__doc__)
    tools, hint, command = argv[1].split(","), argv[2], argv[4:]
    missing = [tool for tool in tools if shutil.which(tool) is None]
    if missing:
        print("skipped: %s not found on PATH (%s)" % (", ".join(missing), hint), flush=True)
        return SKIP
    # A command that is not there now is a failure: the tools were found.
    os.execvp(command[0], command)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
