"""The documentation: the manual page must format without warnings and hold
every message the program can print (as found in its sources); the README's
picture must be what its command makes of the example today.

Run as a program (ctest does): exits 0 when every check ran and passed, 1 on
any failure, and 77 when nothing failed but a check was skipped for want of
groff or Pillow."""

import glob
import os
import re
import shutil
import subprocess
import sys
import unittest

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
MANUAL = os.path.join(SOURCE, "docs", "quilter.1")
SKIPPED_EXIT = 77


def have_pillow():
    try:
        import PIL  # noqa: F401
    except ImportError:
        return False
    return True


def program_messages():
    """The fixed text of each message the program prints: the string
    literals of src/messages.h, each line of them on its own."""
    with open(os.path.join(SOURCE, "src", "messages.h")) as f:
        text = f.read()
    pieces = set()
    # A definition is its literals up to the semicolon after the last one:
    # a message may hold a semicolon of its own.
    for definition in re.findall(r'constexpr char k\w+\[\] =((?:\s*"(?:[^"\\]|\\.)*")+)\s*;',
                                 text):
        for literal in re.findall(r'"((?:[^"\\]|\\.)*)"', definition):
            for piece in literal.split("\\n"):
                if piece.strip():
                    pieces.add(piece.strip())
    return pieces


def stray_messages():
    """Text printed from anywhere but src/messages.h: string literals in
    calls that write to stderr, but for the "%s%s" that joins a name and a
    message."""
    stray = []
    for path in glob.glob(os.path.join(SOURCE, "src", "**", "*.cc"), recursive=True):
        if path.endswith("_test.cc"):
            continue
        with open(path) as f:
            text = f.read()
        for call in re.findall(r"\b(?:fprintf|fputs|puts|printf)\s*\((.*?)\);", text, re.S):
            for literal in re.findall(r'"((?:[^"\\]|\\.)*)"', call):
                if literal != "%s%s":
                    stray.append((os.path.relpath(path, SOURCE), literal))
    return stray


@unittest.skipUnless(shutil.which("groff"), "groff is not installed")
class Manual(unittest.TestCase):
    def render(self):
        # A very long line length, so that no message is broken across lines.
        proc = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-rLL=1000n", "-P-cbou", MANUAL],
                              capture_output=True, text=True, check=True)
        return proc

    def test_formats_without_warnings(self):
        proc = self.render()
        self.assertEqual(proc.stderr, "")
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "DIAGNOSTICS", "EXIT STATUS", "EXAMPLES"):
            self.assertRegex(proc.stdout, r"(?m)^" + section + "$")

    def test_every_message_is_documented(self):
        messages = program_messages()
        # The usage lines, the open, read, header, output and short/long data
        # errors, and the report lines: finding fewer means the search broke.
        self.assertGreaterEqual(len(messages), 10, messages)
        self.assertEqual(stray_messages(), [])
        text = " ".join(self.render().stdout.split())
        for message in sorted(messages):
            self.assertTrue(" ".join(message.split()) in text, "not in the manual: " + message)


@unittest.skipUnless(have_pillow(), "Pillow (python3-pil) is not installed")
class ReadmePicture(unittest.TestCase):
    COMMAND = ("build/quilter examples/palette.kcf examples/rings.cel && "
               "convert examples/rings.pcx docs/example.png")

    def test_picture_shows_the_example_in_its_palette_colours(self):
        from PIL import Image

        with open(os.path.join(SOURCE, "README.md")) as f:
            readme = f.read()
        self.assertIn(self.COMMAND, readme)
        self.assertIn("](docs/example.png)", readme)
        with open(os.path.join(SOURCE, "examples", "palette.kcf"), "rb") as f:
            kcf = f.read()
        with open(os.path.join(SOURCE, "examples", "rings.cel"), "rb") as f:
            cel = f.read()
        width = int.from_bytes(cel[0:2], "little")
        height = int.from_bytes(cel[2:4], "little")
        ls = (width + 1) // 2
        want = []
        for y in range(height):
            for x in range(width):
                b = cel[4 + y * ls + x // 2]
                k = b >> 4 if x % 2 == 0 else b & 0x0F
                b0, b1 = kcf[2 * k], kcf[2 * k + 1]
                want.append((b0 & 0xF0, (b1 & 0x0F) << 4, (b0 & 0x0F) << 4))
        with Image.open(os.path.join(SOURCE, "docs", "example.png")) as im:
            self.assertEqual(im.size, (width, height))
            got = list(im.convert("RGB").getdata())
        self.assertEqual(got, want)


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(SKIPPED_EXIT if result.skipped else 0)
