"""Fails, naming them, if any of the build's ctest entries has no time limit
(TIMEOUT): such a test could hang the whole run.

    check_time_limits.py CTEST BUILD_DIR"""

import json
import subprocess
import sys

ctest, build = sys.argv[1:3]
listing = subprocess.run([ctest, "--show-only=json-v1", "--test-dir", build],
                         capture_output=True, check=True, text=True).stdout
tests = json.loads(listing)["tests"]
unlimited = [t["name"] for t in tests
             if not any(p["name"] == "TIMEOUT" and float(p["value"]) > 0
                        for p in t.get("properties", []))]
if unlimited:
    print("without a time limit (TIMEOUT):", *unlimited, sep="\n  ")
    sys.exit(1)
print("all %d tests have a time limit" % len(tests))
