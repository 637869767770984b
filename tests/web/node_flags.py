"""node as the page's tests start it. Debian's older emscripten (3.1.6)
takes node's own fetch, where there is one, for a browser's, so the flag
that hides it goes wherever this node still has it (18 to 23); node 24
dropped the flag (it refuses to start with it), and the emscripten that
comes with it reads the module's file under node without fetch."""

import shutil
import subprocess

NODE = shutil.which("node")
FLAG = "--no-experimental-fetch"


def node_command():
    """The command that starts node, with the flag where it is known; None
    without node."""
    if not NODE:
        return None
    known = subprocess.run(
        [NODE, "-p", "process.allowedNodeEnvironmentFlags.has(%r)" % FLAG],
        capture_output=True, text=True).stdout.strip() == "true"
    return [NODE, FLAG] if known else [NODE]
