"""Wildcard arguments. On POSIX systems the shell expands them and the
converter takes its arguments as typed; on Windows the converter expands them
itself from the raw command line. The Windows cases run when the converter
under test is a .exe (under wine); the POSIX cases otherwise."""

import os
import shlex
import subprocess
import unittest

from qtest import (AGAIN, QUILTER, WINDOWS, QuilterCase, cannot_open, cel_bytes, converted,
                   kcf_bytes, read, write)

PALETTE = kcf_bytes([(k % 16, 15 - k % 16, (k * 3) % 16) for k in range(160)])
CEL = cel_bytes(3, 2, b"\x12\x30\x45\x60")
OTHER_CEL = cel_bytes(2, 1, b"\x9A")


@unittest.skipIf(WINDOWS, "the Windows converter expands patterns itself")
class ShellExpands(QuilterCase):
    def setUp(self):
        super().setUp()
        write(self.path("pal.kcf"), PALETTE)
        os.mkdir(self.path("pics"))
        for name in ("a.cel", "b.cel", ".h.cel", "c.txt", "*.cel"):
            write(self.path("pics", name), CEL)
        os.mkdir(self.path("pics", "d.cel"))

    def run_shell(self, tail):
        """Runs `quilter <tail>` through sh in the scratch folder; returns stderr."""
        proc = subprocess.run(["sh", "-c", shlex.join(QUILTER) + " " + tail], cwd=self.dir,
                              capture_output=True, timeout=120,
                              env=dict(os.environ, LC_ALL="C"))
        self.assertEqual((proc.returncode, proc.stdout), (0, b""), proc.stderr)
        return proc.stderr.decode("utf-8", "replace")

    def test_patterns(self):
        cases = [  # (arguments as typed in sh, stderr, PCX files made in pics)
            # The shell lists directories too, and sorts; "*.cel" itself matches.
            ("pal.kcf pics/*.cel",
             converted("pics/*.cel", "pics/a.cel", "pics/b.cel") + cannot_open("pics/d.cel"),
             ["*.pcx", "a.pcx", "b.pcx"]),
            ("*.kcf pics/[ab].cel", converted("pics/a.cel", "pics/b.cel"), ["a.pcx", "b.pcx"]),
            ("pal.kcf pics/*.zzz", cannot_open("pics/*.zzz"), []),
            ("pal.kcf 'pics/*.cel'", converted("pics/*.cel"), ["*.pcx"]),
            ("pal.kcf \"pics/*.cel\" pics/\\*.cel",
             converted("pics/*.cel") + "pics/*.pcx" + AGAIN +
             converted("pics/*.cel"), ["*.pcx"]),
            ("pal.kcf pics/.*.cel", converted("pics/.h.cel"), [".h.pcx"]),
        ]
        for tail, err, made in cases:
            with self.subTest(tail):
                for name in os.listdir(self.path("pics")):
                    if name.endswith(".pcx"):
                        os.remove(self.path("pics", name))
                self.assertEqual(self.run_shell(tail), err + "Done.\n")
                self.assertEqual(sorted(n for n in os.listdir(self.path("pics"))
                                        if n.endswith(".pcx")), made)

    def test_pattern_matching_no_palette_ends_the_run(self):
        self.assertEqual(self.run_shell("*.kkk pics/a.cel"), "*.kkk: Cannot open input file\n")
        self.assertNotIn("a.pcx", os.listdir(self.path("pics")))


@unittest.skipUnless(WINDOWS, "only the Windows converter expands patterns itself")
class ProgramExpands(QuilterCase):
    """Runs quilter.exe from cmd.exe, which passes the command line on raw."""

    WINE = QUILTER[:-1]  # the launcher, "wine" (empty on real Windows)
    EXE = QUILTER[-1]

    def setUp(self):
        super().setUp()
        write(self.path("pal.kcf"), PALETTE)
        write(self.path("top.cel"), CEL)
        os.mkdir(self.path("pics"))
        for name in ("a.cel", "b.cel", "C2.CEL", "h.cel", "s.cel", "long.celx", "c.txt"):
            write(self.path("pics", name), CEL)
        os.mkdir(self.path("pics", "d.cel"))
        write(self.path("pics", "d.cel", "inner.cel"), CEL)
        self.attrib("+h", "pics\\h.cel", "H")
        self.attrib("+s", "pics\\s.cel", "S")

    def windows(self, args, **kw):
        return subprocess.run(self.WINE + args, cwd=self.dir, capture_output=True, timeout=120,
                              **kw)

    def attrib(self, flag, name, shown):
        self.windows(["attrib", flag, name], check=True)
        line = self.windows(["attrib", name], check=True).stdout.decode()
        self.assertIn(shown, line.split("Z:")[0], "attrib %s did not hold: %r" % (flag, line))

    def search_order(self, folder):
        """The names of `folder` in the order the system's directory search gives them."""
        out = self.windows(["cmd", "/c", "dir", "/b", "/a", folder], check=True).stdout
        return out.decode("ascii").split()

    def run_cmd(self, tail):
        """Runs `quilter.exe <tail>` as a line of a batch file; returns stderr."""
        exe = self.EXE
        if self.WINE:
            exe = "Z:" + os.path.abspath(exe).replace("/", "\\")
        with open(self.path("run.bat"), "wb") as f:
            f.write(("@\"%s\" %s\r\n" % (exe, tail)).encode("ascii"))
        # cmd.exe reports a program wine failed to start as a command it
        # does not know; quilter itself always exits 0. Such a run is
        # tried again, twice at most.
        for _ in range(3):
            proc = self.windows(["cmd", "/c", "run.bat"])
            if proc.returncode == 0 or b"Can't recognize" not in proc.stderr:
                break
        os.remove(self.path("run.bat"))
        self.assertEqual((proc.returncode, proc.stdout), (0, b""), proc.stderr)
        return proc.stderr.decode("utf-8", "replace")

    def made(self, remove=False):
        """The PCX files in the scratch folder, relative to it; `remove` deletes them."""
        found = sorted(os.path.relpath(os.path.join(root, n), self.dir)
                       for root, _, names in os.walk(self.dir) for n in names if n.endswith(".pcx"))
        for name in found if remove else ():
            os.remove(self.path(name))
        return found

    def test_pattern_gives_ordinary_files_in_search_order(self):
        order = [n for n in self.search_order("pics") if n in ("a.cel", "b.cel", "C2.CEL")]
        self.assertEqual(len(order), 3)
        for sep in ("\\", "/"):
            for tail in ("pal.kcf pics%s*.cel" % sep, "p?l.kcf pics%s*.c?l" % sep):
                with self.subTest(tail):
                    self.made(remove=True)
                    err = self.run_cmd(tail)
                    self.assertEqual(err, converted(*("pics" + sep + n for n in order)) + "Done.\n")
                    self.assertEqual(self.made(), ["pics/C2.pcx", "pics/a.pcx", "pics/b.pcx"])
                    self.assertEqual(read(self.path("pics", "a.pcx")),
                                     read(self.path("pics", "C2.pcx")))

    def test_patterns_that_stay_as_typed(self):
        cases = [  # (arguments as typed in cmd, stderr before "Done.", PCX files made)
            ("pal.kcf \"pics\\*.cel\"", cannot_open("pics\\*.cel"), []),
            ("pal.kcf \"pics\\a.cel\"", converted("pics\\a.cel"), ["pics/a.pcx"]),
            ("pal.kcf pics\\*.zzz", cannot_open("pics\\*.zzz"), []),
            ("pal.kcf pics\\h*.cel pics\\s?cel", cannot_open("pics\\h*.cel") +
             cannot_open("pics\\s?cel"), []),
            ("pal.kcf pics\\d.c*", cannot_open("pics\\d.c*"), []),
            ("pal.kcf p*\\a.cel", cannot_open("p*\\a.cel"), []),
            ("pal.kcf nowhere\\*.cel", cannot_open("nowhere\\*.cel"), []),
            ("pal.kcf top\\\"*.cel", cannot_open("top\"*.cel"), []),
            ("pal.kcf pics\\a*.CEL Z:*.cel", converted("pics\\a.cel", "Z:top.cel"),
             ["pics/a.pcx", "top.pcx"]),
        ]
        for tail, err, made in cases:
            with self.subTest(tail):
                self.made(remove=True)
                self.assertEqual(self.run_cmd(tail), err + "Done.\n")
                self.assertEqual(self.made(), made)

    def test_quoted_folder_part(self):
        # Quotes around the folder alone, as cmd users name folders with
        # spaces: the wildcard after them expands, one inside them does not.
        os.mkdir(self.path("my pics"))
        write(self.path("my pics", "a.cel"), CEL)
        write(self.path("my pics", "b.cel"), OTHER_CEL)
        both = converted("my pics\\a.cel", "my pics\\b.cel")
        cases = [  # (arguments as typed in cmd, stderr before "Done." in any order, PCX files made)
            ("pal.kcf \"my pics\"\\*.cel", both, ["my pics/a.pcx", "my pics/b.pcx"]),
            ("pal.kcf \"my pics\"\\?.cel", both, ["my pics/a.pcx", "my pics/b.pcx"]),
            # The backslash before the quote is the folder's, not an escape.
            ("pal.kcf .\\\"my pics\"\\*.cel", converted(".\\my pics\\a.cel", ".\\my pics\\b.cel"),
             ["my pics/a.pcx", "my pics/b.pcx"]),
            ("pal.kcf \"my pics\\*\".cel", cannot_open("my pics\\*.cel"), []),
            ("pal.kcf \"my pics\\*.cel\"", cannot_open("my pics\\*.cel"), []),
        ]
        for tail, err, made in cases:
            with self.subTest(tail):
                self.made(remove=True)
                lines = self.run_cmd(tail).splitlines(keepends=True)
                self.assertEqual(lines[-1:], ["Done.\n"])
                self.assertEqual(sorted(lines[:-1]), sorted(err.splitlines(keepends=True)))
                self.assertEqual(self.made(), made)

    def test_question_mark_takes_one_utf16_unit(self):
        # As the file search counts: a character outside the Basic
        # Multilingual Plane is two units, and "?" takes one.
        os.mkdir(self.path("emoji"))
        for name in ("😀.cel", "x.cel", "a😀.cel"):
            write(self.path("emoji", name), CEL)
        self.assertEqual(self.run_quilter("pal.kcf", "emoji\\?.cel"),
                         converted("emoji\\x.cel") + "Done.\n")
        # "??" also takes one character, or none, before the dot.
        lines = self.run_quilter("pal.kcf", "emoji\\??.cel").splitlines()
        self.assertEqual(sorted(lines), ["Done.", "emoji\\x.cel converted ",
                                         "emoji\\😀.cel converted "])
        self.assertEqual(self.run_quilter("pal.kcf", "emoji\\a?.cel", "emoji\\a??.cel"),
                         cannot_open("emoji\\a?.cel") + converted("emoji\\a😀.cel") + "Done.\n")

    def test_palette_pattern(self):
        write(self.path("old.kcf"), b"")
        self.attrib("+h", "old.kcf", "H")
        self.assertEqual(self.run_cmd("*.kcf top.cel"), converted("top.cel") + "Done.\n")
        self.assertEqual(self.run_cmd("*.kkk top.cel"), "*.kkk: Cannot open input file\n")

    def test_names_beyond_ascii(self):
        # wine passes its own arguments on as one command line, quoting only
        # where needed, so this pattern reaches the program unquoted.
        names = ["été.cel", "ÉTÉ2.cel", "łódź.cel"]
        for name in names:
            write(self.path("pics", name), OTHER_CEL)
        lines = self.run_quilter("pal.kcf", "pics\\ÉTÉ*.cel", "pics\\ŁÓDŹ.*").splitlines()
        self.assertEqual(sorted(lines[:2]), ["pics\\ÉTÉ2.cel converted ", "pics\\été.cel converted "])
        self.assertEqual(lines[2:], ["pics\\łódź.cel converted ", "Done."])
        self.assertEqual(self.made(), ["pics/ÉTÉ2.pcx", "pics/été.pcx", "pics/łódź.pcx"])

    def test_case_as_the_file_system_compares_it(self):
        cases = [  # (file made, its other-case spelling, same file to the system)
            ("ѣ2.cel", "Ѣ2.cel", True),   # Old Cyrillic
            ("ա2.cel", "Ա2.cel", True),   # Armenian
            ("ａ2.cel", "Ａ2.cel", True),  # full-width Latin
            ("ǆ2.cel", "Ǆ2.cel", True),   # a digraph and its capital
            ("ǆ3.cel", "ǅ3.cel", False),  # ... but not its title case
            ("𐐨2.cel", "𐐀2.cel", False),  # Deseret, outside the BMP: UTF-16 units have no case
        ]
        os.mkdir(self.path("case"))
        for made, _, _ in cases:
            write(self.path("case", made), OTHER_CEL)
        for made, other, same in cases:
            with self.subTest(made):
                self.made(remove=True)
                typed = "case\\" + other
                # The system's own comparison: does the other spelling open the file?
                self.assertEqual(self.run_quilter("pal.kcf", typed),
                                 (converted(typed) if same else cannot_open(typed)) + "Done.\n")
                self.made(remove=True)
                # The pattern matches exactly when the system takes both as one name.
                pattern = "case\\" + other[:2] + "*.cel"
                self.assertEqual(self.run_quilter("pal.kcf", pattern),
                                 (converted("case\\" + made) if same else cannot_open(pattern)) +
                                 "Done.\n")
                self.assertEqual(self.made(), ["case/" + made[:-4] + ".pcx"] if same else [])

    def test_star_dot_star_and_star_dot(self):
        os.mkdir(self.path("mixed"))
        for name in ("a.cel", "noext", "b.c.cel", "a.cell"):
            write(self.path("mixed", name), CEL)
        order = self.search_order("mixed")
        self.assertEqual(sorted(order), ["a.cel", "a.cell", "b.c.cel", "noext"])
        cases = [  # (pattern, the names it takes, PCX files made)
            ("mixed\\*.*", order, ["mixed/a.pcx", "mixed/b.pcx", "mixed/noext.pcx"]),
            ("mixed\\*.", ["noext"], ["mixed/noext.pcx"]),
            ("mixed\\*.cel", [n for n in order if n in ("a.cel", "b.c.cel")],
             ["mixed/a.pcx", "mixed/b.pcx"]),
            ("mixed\\noex?.", ["noext"], ["mixed/noext.pcx"]),
            ("mixed\\a?.cel", ["a.cel"], ["mixed/a.pcx"]),
        ]
        for pattern, names, made in cases:
            with self.subTest(pattern):
                self.made(remove=True)
                # a.cel and a.cell both write a.pcx: the second says so.
                want, stems = "", set()
                for n in names:
                    stem = n.split(".")[0]
                    if stem in stems:
                        want += "mixed\\" + stem + ".pcx" + AGAIN
                    stems.add(stem)
                    want += converted("mixed\\" + n)
                self.assertEqual(self.run_cmd("pal.kcf " + pattern), want + "Done.\n")
                self.assertEqual(self.made(), made)

    def test_device_prefixes_are_not_wildcards(self):
        folder = "Z:" + self.path("pics").replace("/", "\\")
        order = [n for n in self.search_order("pics") if n in ("a.cel", "b.cel", "C2.CEL")]
        for prefix in ("\\\\?\\", "\\\\.\\"):
            with self.subTest(prefix):
                self.made(remove=True)
                self.assertEqual(self.run_cmd("pal.kcf %s%s\\*.cel" % (prefix, folder)),
                                 converted(*(prefix + folder + "\\" + n for n in order)) + "Done.\n")
                self.assertEqual(self.made(), ["pics/C2.pcx", "pics/a.pcx", "pics/b.pcx"])
        # A wildcard after the prefix, in a folder name, is still not searched.
        tail = "\\\\?\\" + folder[:-1] + "?\\a.cel"
        self.assertEqual(self.run_cmd("pal.kcf " + tail), cannot_open(tail) + "Done.\n")


if __name__ == "__main__":
    unittest.main()
