"""The README's recipes for scripts, run as the README gives them: each
```sh block of its "Recipes for scripts" section, taken from the README
itself, run by bash with `quilter` on the PATH in a folder of pictures made
here, in the order the README gives them, so a recipe that stops working,
or a README that drifts from what the program prints, fails here."""

import os
import re
import shlex
import shutil
import subprocess
import unittest

from qtest import QUILTER, WINDOWS, QuilterCase, cel_bytes, decode_pcx, kcf_bytes, palette_rgb, \
    read, write

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

# Three palettes told apart by colour 1, and small pictures that use it.
TOP = kcf_bytes([(0, 0, 0), (15, 0, 0)] + [(1, 2, 3)] * 158)
ONE = kcf_bytes([(0, 0, 0), (0, 15, 0)] + [(1, 2, 3)] * 158)
TWO = kcf_bytes([(0, 0, 0), (0, 0, 15)] + [(1, 2, 3)] * 158)
PICTURE = cel_bytes(3, 2, b"\x11\x10\x01\x10")
NOT_A_CEL = b"\x03\x00"


def recipes():
    """The shell blocks of the README's recipe section, in order."""
    with open(os.path.join(SOURCE, "README.md")) as f:
        readme = f.read()
    section = re.search(r"^## Recipes for scripts\n(.*?)(?=^## )", readme, re.M | re.S)
    if not section:
        raise AssertionError("README.md has no section 'Recipes for scripts'")
    return re.findall(r"^```sh\n(.*?)^```$", section.group(1), re.M | re.S)


@unittest.skipIf(WINDOWS, "the recipes are for a POSIX shell")
@unittest.skipUnless(shutil.which("bash") and shutil.which("find"), "needs bash and find")
class ReadmeRecipes(QuilterCase):
    def setUp(self):
        super().setUp()
        self.blocks = recipes()
        # Keeping the report, what failed, a large tree, a palette a folder.
        self.assertEqual(len(self.blocks), 4, self.blocks)
        # `quilter` on the PATH, as installed: the program under test, with
        # the command (qemu, say) it may be started through.
        bin_dir = self.path("bin")
        os.mkdir(bin_dir)
        command = [os.path.abspath(w) if os.path.exists(w) else w for w in QUILTER]
        write(os.path.join(bin_dir, "quilter"),
              ("#!/bin/sh\nexec %s \"$@\"\n" % " ".join(map(shlex.quote, command))).encode())
        os.chmod(os.path.join(bin_dir, "quilter"), 0o755)
        self.env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""))
        self.work = self.path("work")
        os.makedirs(os.path.join(self.work, "pics", "one"))
        os.makedirs(os.path.join(self.work, "pics", "two"))
        # Names in capitals, as old disks wrote them, and a folder without
        # pictures.
        os.makedirs(os.path.join(self.work, "pics", "upper"))
        os.makedirs(os.path.join(self.work, "pics", "none"))
        for name, blob in (("colours.kcf", TOP), ("pics/a.cel", PICTURE),
                           ("pics/bad.cel", NOT_A_CEL), ("pics/one/colours.kcf", ONE),
                           ("pics/one/x.cel", PICTURE), ("pics/two/colours.kcf", TWO),
                           ("pics/two/y.cel", PICTURE), ("pics/two/z.cel", PICTURE),
                           ("pics/upper/colours.kcf", TWO), ("pics/upper/W.CEL", PICTURE),
                           ("pics/none/colours.kcf", ONE)):
            write(os.path.join(self.work, name), blob)

    def run_recipe(self, index):
        """Runs recipe `index` in the work folder; returns its standard output."""
        proc = subprocess.run(["bash", "-c", self.blocks[index]], cwd=self.work, env=self.env,
                              capture_output=True, timeout=120)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""), self.blocks[index])
        return proc.stdout.decode()

    def report(self):
        return read(os.path.join(self.work, "report.txt")).decode()

    def assertColour1(self, name, kcf):
        _, rows, palette = decode_pcx(read(os.path.join(self.work, name)))
        self.assertEqual(rows, [[1, 1, 1, 0], [0, 1, 1, 0]], name)
        self.assertEqual(palette[1], palette_rgb(kcf)[1], name)

    def test_report_then_what_failed(self):
        self.assertEqual(self.run_recipe(0), "")
        self.assertEqual(self.report(), "pics/a.cel converted \n"
                                        "pics/bad.cel: not a valid cel picture.\n"
                                        "pics/bad.cel not converted.\n"
                                        "Done.\n")
        self.assertColour1("pics/a.pcx", TOP)
        self.assertEqual(self.run_recipe(1), "pics/bad.cel not converted.\n")
        self.assertEqual(read(os.path.join(self.work, "failed.txt")), b"pics/bad.cel\n")

    def test_report_of_a_run_that_stopped(self):
        os.remove(os.path.join(self.work, "colours.kcf"))
        self.assertEqual(self.run_recipe(0), "stopped early: colours.kcf: Cannot open input file\n")
        self.assertEqual(self.report(), "colours.kcf: Cannot open input file\n")
        self.assertEqual(self.run_recipe(1), "")
        self.assertEqual(read(os.path.join(self.work, "failed.txt")), b"")

    def test_find_converts_the_whole_tree(self):
        self.assertEqual(self.run_recipe(2), "")
        lines = self.report().splitlines()
        # find's order is the folders'; every picture of the tree is there.
        self.assertEqual(sorted(l for l in lines if l.endswith(" converted ")),
                         ["pics/a.cel converted ", "pics/one/x.cel converted ",
                          "pics/two/y.cel converted ", "pics/two/z.cel converted "])
        self.assertIn("pics/bad.cel not converted.", lines)
        self.assertEqual(lines[-1], "Done.")
        for name in ("pics/a.pcx", "pics/one/x.pcx", "pics/two/y.pcx", "pics/two/z.pcx"):
            self.assertColour1(name, TOP)

    def test_tree_larger_than_one_command_line(self):
        # Some 3 MB of names, more than Linux lets one command line hold
        # (2 MB at most): find has to start quilter more than once.
        folder = os.path.join(self.work, "pics", "many", "f" * 200)
        os.makedirs(folder)
        count = 12000
        for i in range(count):
            write(os.path.join(folder, "p%05d%s.cel" % (i, "x" * 60)), PICTURE)
        self.assertEqual(self.run_recipe(2), "")
        lines = self.report().splitlines()
        self.assertGreaterEqual(lines.count("Done."), 2)
        self.assertEqual(len([l for l in lines if l.endswith(".cel converted ")]), count + 4)
        self.assertColour1(os.path.join(folder, "p%05d%s.pcx" % (count - 1, "x" * 60)), TOP)

    def test_one_palette_per_folder(self):
        self.assertEqual(self.run_recipe(3), "")
        # The README says what the folder without pictures prints.
        readme = " ".join(read(os.path.join(SOURCE, "README.md")).decode().split())
        nothing = "pics/none/*.[cC][eE][lL]"
        self.assertIn("`%s: Cannot open input file`" % nothing.replace("none", "empty"), readme)
        self.assertEqual(self.report(), nothing + ": Cannot open input file\n"
                                        + nothing + " not converted.\nDone.\n"
                                        "pics/one/x.cel converted \nDone.\n"
                                        "pics/two/y.cel converted \npics/two/z.cel converted \n"
                                        "Done.\n"
                                        "pics/upper/W.CEL converted \nDone.\n")
        self.assertColour1("pics/one/x.pcx", ONE)
        self.assertColour1("pics/two/y.pcx", TWO)
        self.assertColour1("pics/two/z.pcx", TWO)
        self.assertColour1("pics/upper/W.pcx", TWO)
        self.assertFalse(os.path.exists(os.path.join(self.work, "pics", "a.pcx")))


if __name__ == "__main__":
    unittest.main()
