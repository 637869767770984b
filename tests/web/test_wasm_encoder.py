"""The encoder's unit tests compiled to WebAssembly (scripts/build-web
builds them beside the page) and run under node: the SIMD128 build in use,
and every build giving the general encoder's bytes. Exit status 77 (no node
or no such build) is a skip."""

import os
import subprocess
import sys

from node_flags import node_command

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
PAGE = os.environ.get("QUILTER_WEB_PAGE", os.path.join(ROOT, "build-web", "quilter.html"))
TESTS = os.path.join(os.path.dirname(PAGE), "quilter_wasm_encoder_tests.js")

node = node_command()
if not node:
    print("skipped: needs node (as root: apt-get install nodejs)")
    sys.exit(77)
if not os.path.exists(TESTS):
    print(f"skipped: needs {TESTS} (scripts/build-web, which needs emscripten and googletest)")
    sys.exit(77)
sys.exit(subprocess.run(node + [TESTS]).returncode)
