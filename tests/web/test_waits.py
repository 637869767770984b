"""The page's program (build-web/quilter.js, from scripts/build-web) under
node, made to wait at every call that can wait (run_waiting.js): each open,
read and write answers "not yet" first and then takes a few KiB at most. A
wait is a return through every function between main and the call and a way
back in (Asyncify); one left out of that rewriting traps, but only where a
browser happens to wait there. Here every such call waits, and the report,
the exit status and every PCX must be the command line's, for the same files.
Exit status 77 (no node or no page build) is a skip."""

import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from qtest import QUILTER, cel_bytes, kcf_bytes, linesize, odd_cels, pcx_files  # noqa: E402
from node_flags import node_command  # noqa: E402

ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
PAGE = os.environ.get("QUILTER_WEB_PAGE", os.path.join(ROOT, "build-web", "quilter.html"))
PROGRAM = os.path.join(os.path.dirname(PAGE), "quilter.js")
WASM = os.path.join(os.path.dirname(PAGE), "quilter.wasm")
NODE = node_command()


class WaitingTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quilter-waits-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def same_as_the_command_line(self, files, args, run="run"):
        """Runs both on copies of `files`; returns the program's report."""
        runs = {}
        for who in ("cli", "page"):
            folder = os.path.join(self.tmp, run, who)
            os.makedirs(folder)
            for name, data in files.items():
                os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(data)
            runs[who] = folder
        cli = subprocess.run(QUILTER + args, cwd=runs["cli"], capture_output=True)
        page = subprocess.run(NODE + [os.path.join(HERE, "run_waiting.js"), PROGRAM, WASM,
                                      runs["page"]] + args, capture_output=True)
        self.assertEqual(page.returncode, 0, page.stderr.decode("utf-8", "replace")[-2000:])
        result = json.loads(page.stdout.decode().strip().splitlines()[-1])
        self.assertGreater(result["waits"], 0)
        self.assertEqual(page.stderr.decode("utf-8", "replace"), cli.stderr.decode("utf-8", "replace"))
        self.assertEqual(result["status"], cli.returncode)
        self.assertEqual(pcx_files(runs["page"]), pcx_files(runs["cli"]))
        return cli.stderr.decode("utf-8", "replace")

    def test_every_wait_comes_back_to_the_same_bytes(self):
        rng = random.Random(27)
        files = {
            "palette.kcf": kcf_bytes([(i % 16, (i * 5) % 16, (i * 11) % 16) for i in range(160)]),
            # Past one block of output: the window writes blocks before the rest.
            "big.cel": cel_bytes(1500, 1200, rng.randbytes(linesize(1500) * 1200)),
            **odd_cels(rng),
            "sub/inner.cel": cel_bytes(33, 4, rng.randbytes(linesize(33) * 4)),
        }
        pictures = sorted(n for n in files if n != "palette.kcf") + ["missing.cel"]
        report = self.same_as_the_command_line(files, ["palette.kcf"] + pictures)
        self.assertIn("big.cel converted \n", report)
        self.assertIn("missing.cel: Cannot open input file\n", report)

    def test_palettes_of_other_lengths(self):
        for length in (20, 321):
            with self.subTest(length=length):
                data = kcf_bytes([(15, 7, 0)] * 161)[:length]
                self.same_as_the_command_line({"p.kcf": data, "a.cel": cel_bytes(8, 8, bytes(range(32)))},
                                              ["p.kcf", "a.cel"], run=str(length))


if __name__ == "__main__":
    if not NODE:
        print("skipped: needs node (as root: apt-get install nodejs)")
        sys.exit(77)
    if not os.path.exists(PROGRAM):
        print(f"skipped: needs {PROGRAM} (scripts/build-web, which needs emscripten)")
        sys.exit(77)
    unittest.main(verbosity=2)
