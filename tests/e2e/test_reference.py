"""The converter under test against a second build of it (QUILTER_REFERENCE,
say the x86-64 Linux build when the one under test is quilter.exe under wine
or an ARM or s390x build under qemu): the same arguments must give the same
messages and byte-identical files."""

import os
import shlex
import shutil
import subprocess
import sys
import unittest

from qtest import QUILTER, WINDOWS, QuilterCase, cel_bytes, kcf_bytes, write

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "conformance"))
import corpus  # noqa: E402

REFERENCE = shlex.split(os.environ.get("QUILTER_REFERENCE", ""))
EXAMPLES = os.path.join(HERE, "..", "..", "examples")


def first_difference(tested, reference):
    """Where two files part: the first differing offset and both lengths."""
    at = next((i for i, (a, b) in enumerate(zip(tested, reference)) if a != b),
              min(len(tested), len(reference)))
    return "first difference at byte %d (%d bytes, reference %d)" % (at, len(tested),
                                                                     len(reference))


@unittest.skipUnless(REFERENCE, "QUILTER_REFERENCE names no second build")
class SameAsReference(QuilterCase):
    def run_both(self, files, *runs):
        """Writes `files` (name: bytes) into two folders, runs each converter
        in its own with each argument list of `runs` in turn, and checks that
        messages and resulting files agree. Returns the reference's
        [(exit status, standard output, standard error) of each run] and its
        files."""
        results = []
        for command, where in ((QUILTER, "tested"), (REFERENCE, "reference")):
            folder = self.path(where)
            os.mkdir(folder)
            for name, blob in files.items():
                write(os.path.join(folder, name), blob)
            messages = []
            for args in runs:
                proc = subprocess.run(command + args, cwd=folder, capture_output=True, timeout=120)
                messages.append((proc.returncode, proc.stdout, proc.stderr))
            made = {}
            for name in sorted(os.listdir(folder)):
                with open(os.path.join(folder, name), "rb") as f:
                    made[name] = f.read()
            results.append((messages, made))
        tested, reference = results
        self.assertEqual(tested[0], reference[0])
        self.assertEqual(sorted(tested[1]), sorted(reference[1]))
        for name in reference[1]:
            if tested[1][name] != reference[1][name]:
                self.fail("%s: %s" % (name, first_difference(tested[1][name], reference[1][name])))
        return reference

    def test_examples(self):
        files = {}
        for name in sorted(os.listdir(EXAMPLES)):
            with open(os.path.join(EXAMPLES, name), "rb") as f:
                files[name] = f.read()
        pictures = [n for n in files if n.endswith(".cel")]
        self.assertTrue(pictures, "no example pictures in " + EXAMPLES)
        [(_, _, err)], made = self.run_both(files, ["palette.kcf"] + pictures)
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

    # Not under wine: on a busy machine it now and then fails to start the
    # program or to write a file, and 260 more starts would make that common.
    # The Windows build still meets the examples and the odd cases above.
    @unittest.skipIf(WINDOWS, "260 program starts under wine")
    def test_conformance_corpus(self):
        # Every picture of the readers' corpus, each batch with its palette:
        # widths 1 to 32767, runs across words, rows and chunks.
        palettes, cases = corpus.build()
        files = dict(palettes)
        batches = {}
        for case in cases:
            files[case.name] = case.cel()
            batches.setdefault(case.palette, []).append(case.name)
        runs, made = self.run_both(files, *([p] + names for p, names in batches.items()))
        self.assertEqual([status for status, _, _ in runs], [0] * len(batches))
        self.assertEqual(len([n for n in made if n.endswith(".pcx")]), len(cases))


if __name__ == "__main__":
    unittest.main()
