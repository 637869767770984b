"""The converter under test against a second build of it (QUILTER_REFERENCE,
say the Linux build when the one under test is quilter.exe under wine): the
same arguments must give the same messages and byte-identical files."""

import os
import shlex
import shutil
import subprocess
import unittest

from qtest import QUILTER, QuilterCase, cel_bytes, kcf_bytes, write

REFERENCE = shlex.split(os.environ.get("QUILTER_REFERENCE", ""))
EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")


@unittest.skipUnless(REFERENCE, "QUILTER_REFERENCE names no second build")
class SameAsReference(QuilterCase):
    def run_both(self, files, args):
        """Writes `files` (name: bytes) into two folders, runs each converter
        in its own, and checks that messages and resulting files agree."""
        results = []
        for command, where in ((QUILTER, "tested"), (REFERENCE, "reference")):
            folder = self.path(where)
            os.mkdir(folder)
            for name, blob in files.items():
                write(os.path.join(folder, name), blob)
            proc = subprocess.run(command + args, cwd=folder, capture_output=True, timeout=120)
            made = {}
            for name in sorted(os.listdir(folder)):
                with open(os.path.join(folder, name), "rb") as f:
                    made[name] = f.read()
            results.append((proc.returncode, proc.stdout, proc.stderr, made))
        tested, reference = results
        self.assertEqual(tested[:3], reference[:3])
        self.assertEqual(sorted(tested[3]), sorted(reference[3]))
        for name in reference[3]:
            self.assertEqual(tested[3][name], reference[3][name], name)
        return reference

    def test_examples(self):
        files = {}
        for name in sorted(os.listdir(EXAMPLES)):
            with open(os.path.join(EXAMPLES, name), "rb") as f:
                files[name] = f.read()
        pictures = [n for n in files if n.endswith(".cel")]
        self.assertTrue(pictures, "no example pictures in " + EXAMPLES)
        _, _, err, made = self.run_both(files, ["palette.kcf"] + pictures)
        self.assertEqual(err.decode().count(" converted \n"), len(pictures))
        self.assertEqual(len([n for n in made if n.endswith(".pcx")]), len(pictures))

    def test_odd_pictures_and_failures(self):
        palette = kcf_bytes([(k % 16, k // 16 % 16, 15 - k % 16) for k in range(100)])
        files = {
            "p.kcf": palette,
            "short.cel": cel_bytes(9, 5, b"\x12" * 7),
            "long.cel": cel_bytes(3, 1, b"\x12\x34\x56"),
            "runs.cel": cel_bytes(200, 3, b"\x00" * 150 + b"\xF0\x0F" * 75),
            "bad.cel": b"\x01",
            "neg.cel": cel_bytes(-3, 2, b"\x11" * 4),
            "a.b.cel": cel_bytes(1, 1, b"\x70"),
        }
        args = ["p.kcf", "short.cel", "long.cel", "runs.cel", "bad.cel", "neg.cel", "a.b.cel",
                "missing.cel", "p.kcf"]
        self.run_both(files, args)
        shutil.rmtree(self.path("tested"))
        shutil.rmtree(self.path("reference"))
        self.run_both(files, ["missing.kcf", "short.cel"])
        shutil.rmtree(self.path("tested"))
        shutil.rmtree(self.path("reference"))
        self.run_both(files, ["p.kcf"])


if __name__ == "__main__":
    unittest.main()
