"""Paths as the Windows build hands them to the system: every file call gets
the "\\\\?\\" absolute form, so that long paths work, and quilter.exe declares
itself long-path aware; typed names are resolved as the system resolves
them, listed ones are those files exactly (trailing dots and spaces, device
names). Runs when the converter under test is a .exe (under wine)."""

import os
import re
import subprocess
import unittest
import xml.etree.ElementTree as ET

from pe_resource import RT_MANIFEST, pe_resource
from qtest import QUILTER, WINDOWS, QuilterCase, cel_bytes, kcf_bytes, read, write

PALETTE = kcf_bytes([(k % 16, 15 - k % 16, (k * 3) % 16) for k in range(160)])
CEL = cel_bytes(3, 2, b"\x12\x30\x45\x60")
OTHER_CEL = cel_bytes(2, 1, b"\x9A")


@unittest.skipUnless(WINDOWS, "Windows paths")
class WindowsPaths(QuilterCase):
    EXE = QUILTER[-1]

    def setUp(self):
        super().setUp()
        write(self.path("pal.kcf"), PALETTE)
        os.mkdir(self.path("pics"))
        write(self.path("pics", "a.cel"), CEL)
        write(self.path("pics", "b.cel"), OTHER_CEL)
        self.assertEqual(self.run_quilter("pal.kcf", "pics\\a.cel", "pics\\b.cel"),
                         "pics\\a.cel converted \npics\\b.cel converted \nDone.\n")
        # What each picture gives, to compare other runs' files with.
        self.a_pcx = read(self.path("pics", "a.pcx"))
        self.b_pcx = read(self.path("pics", "b.pcx"))
        os.remove(self.path("pics", "a.pcx"))
        os.remove(self.path("pics", "b.pcx"))

    def windows_name(self, *parts):
        """The absolute Windows name of a path under the scratch folder."""
        return "Z:" + self.path(*parts).replace("/", "\\")

    def test_manifest_declares_long_path_awareness(self):
        manifest = pe_resource(self.EXE, RT_MANIFEST, 1)
        self.assertIsNotNone(manifest, "no application manifest (RT_MANIFEST 1)")
        # A malformed manifest keeps the program from starting on Windows.
        root = ET.fromstring(manifest)
        self.assertEqual(root.tag, "{urn:schemas-microsoft-com:asm.v1}assembly")
        aware = root.findall("{urn:schemas-microsoft-com:asm.v3}application/"
                             "{urn:schemas-microsoft-com:asm.v3}windowsSettings/"
                             "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}longPathAware")
        self.assertEqual([e.text.strip() for e in aware], ["true"])

    def test_picture_in_a_folder_past_max_path(self):
        # Folders of 100 characters down to a picture 300 characters long.
        folder = ["pics"]
        while len(self.windows_name(*folder, "x" * 100, "a.cel")) < 300:
            folder.append("x" * 100)
        pad = 300 - len(self.windows_name(*folder, "a.cel"))
        folder.append("y" * (pad - 1))  # the separator before it is one more
        os.makedirs(self.path(*folder))
        write(self.path(*folder, "a.cel"), CEL)
        absolute = self.windows_name(*folder, "a.cel")
        self.assertEqual(len(absolute), 300)
        relative = "\\".join(folder + ["a.cel"])
        pattern = "\\".join(folder + ["*.cel"])
        for arg, shown in ((absolute, absolute), (relative, relative), (pattern, relative)):
            with self.subTest(arg[:10] + "..." + arg[-10:]):
                self.assertEqual(self.run_quilter("pal.kcf", arg), shown + " converted \nDone.\n")
                self.assertEqual(read(self.path(*folder, "a.pcx")), self.a_pcx)
                os.remove(self.path(*folder, "a.pcx"))
                self.assertEqual(os.listdir(self.path(*folder)), ["a.cel"])

    def test_names_the_listing_returns_are_opened_exactly(self):
        # Made by a program that kept the trailing space and dot; Windows
        # strips them from a plain name, so only the exact form opens them.
        write(self.path("pics", "c.cel "), CEL)
        write(self.path("pics", "d.cel."), CEL)
        write(self.path("pics", "b.cel."), CEL)
        self.assertEqual(self.run_quilter("pal.kcf", "pics\\c*", "pics\\d*"),
                         "pics\\c.cel  converted \npics\\d.cel. converted \nDone.\n")
        for name in ("c.pcx", "d.pcx"):
            self.assertEqual(read(self.path("pics", name)), self.a_pcx, name)
        # Typed, a name is read as Windows reads it: the trailing dot goes,
        # and "b.cel." is "b.cel".
        self.assertEqual(self.run_quilter("pal.kcf", "pics\\b.cel."),
                         "pics\\b.cel. converted \nDone.\n")
        self.assertEqual(read(self.path("pics", "b.pcx")), self.b_pcx)

    def test_files_named_like_devices(self):
        # A listed name is that file, whatever the system makes of it typed;
        # its output beside it is a file too.
        os.mkdir(self.path("dev"))
        names = ["CON.cel", "nul.cel", "aux.x.cel", "COM1.cel", "b.cel"]
        for name in names:
            write(self.path("dev", name), CEL)
        lines = self.run_quilter("pal.kcf", "dev\\*.cel").splitlines()
        self.assertEqual(sorted(lines), sorted(["dev\\%s converted " % n for n in names] + ["Done."]))
        for stem in ("CON", "nul", "aux", "COM1", "b"):
            self.assertEqual(read(self.path("dev", stem + ".pcx")), self.a_pcx, stem)
        # Typed, the system decides: wine reads "nul.cel" as the device NUL,
        # as Windows 10 does (Windows 11 reads it as the file).
        self.assertEqual(self.run_quilter("pal.kcf", "dev\\b.cel", "dev\\nul.cel"),
                         "dev\\b.cel converted \ndev\\nul.cel: Cannot open input file\n"
                         "dev\\nul.cel not converted.\nDone.\n")

    def test_every_file_call_gets_the_long_form(self):
        # wine's file trace shows the name each call is given.
        write(self.path("pics", "c.cel."), OTHER_CEL)
        proc = subprocess.run(QUILTER + ["pal.kcf", "pics\\a.cel", "pics/../pics\\c.cel.",
                                         "pics\\*.cel", "pics\\c*", "nowhere\\x.cel"],
                              cwd=self.dir, capture_output=True, timeout=120,
                              env=dict(os.environ, WINEDEBUG="trace+file"))
        self.assertEqual(proc.returncode, 0)
        trace = proc.stderr.decode("utf-8", "replace")
        calls = re.findall(r'trace:file:(CreateFileW|FindFirstFileExW|DeleteFileW) L"((?:[^"\\]|\\.)*)"',
                           trace)
        calls += [(m[0], name) for m in re.findall(
            r'trace:file:(MoveFileWithProgressW) \(L"((?:[^"\\]|\\.)*)",L"((?:[^"\\]|\\.)*)"', trace)
            for name in m[1:]]
        names = sorted({name.encode().decode("unicode_escape") for call, name in calls
                        if not name.lower().startswith("c:\\\\windows\\\\")})
        pics = "\\\\?\\" + self.windows_name("pics") + "\\"
        # Typed, "c.cel." is read as "c.cel"; listed, it is the name itself.
        for want in ("\\\\?\\" + self.windows_name("pal.kcf"), pics + "a.cel", pics + "c.cel",
                     pics + "c.cel.",
                     pics + "*", pics + "a.pcx", pics + "c.pcx", "\\\\?\\" + self.windows_name("nowhere", "x.cel")):
            self.assertIn(want, names)
        self.assertTrue(any(n.startswith(pics + ".quilter-") for n in names), names)
        self.assertEqual([n for n in names if not n.startswith("\\\\?\\")], [])


if __name__ == "__main__":
    unittest.main()
