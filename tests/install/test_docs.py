"""The documentation: the manual page must format without warnings (groff
and man), keep man-pages(7)'s order of sections and list every message the
program can print (as found in its sources), each on a line of its own; the
README keeps its two commands together near the top, lists every message
too, and links nothing that is not installed beside it; the README's
picture must be what its command makes of the example today.

QUILTER_MANUAL names the manual as configuring wrote it (ctest gives it);
without it the manual is made here from docs/quilter.1.in as configuring
makes it.

Run as a program (ctest does): exits 0 when every check ran and passed, 1 on
any failure, and 77 when nothing failed but a check was skipped for want of
groff or Pillow."""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
MANUAL_SOURCE = os.path.join(SOURCE, "docs", "quilter.1.in")
SKIPPED_EXIT = 77

# man-pages(7)'s order of the sections a manual page has; DIAGNOSTICS,
# which it does not name, goes where ERRORS would.
SECTION_ORDER = ["NAME", "SYNOPSIS", "CONFIGURATION", "DESCRIPTION", "OPTIONS", "EXIT STATUS",
                 "RETURN VALUE", "ERRORS", "DIAGNOSTICS", "ENVIRONMENT", "FILES", "VERSIONS",
                 "ATTRIBUTES", "STANDARDS", "NOTES", "CAVEATS", "BUGS", "EXAMPLES", "AUTHORS",
                 "REPORTING BUGS", "COPYRIGHT", "SEE ALSO"]


def read(*parts):
    with open(os.path.join(SOURCE, *parts)) as f:
        return f.read()


def project_version():
    """The version project() in CMakeLists.txt declares: the one source of it."""
    found = re.search(r"^project\(quilter VERSION (\d+\.\d+\.\d+)\b", read("CMakeLists.txt"), re.M)
    if not found:
        raise AssertionError("no project(quilter VERSION ...) in CMakeLists.txt")
    return found.group(1)


def configured_manual():
    """The manual page as configuring makes it from docs/quilter.1.in."""
    return read("docs", "quilter.1.in").replace("@PROJECT_VERSION@", project_version())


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


class ManualSource(unittest.TestCase):
    def test_version_comes_from_the_project(self):
        text = read("docs", "quilter.1.in")
        self.assertEqual(re.findall(r"@\w+@", text), ["@PROJECT_VERSION@"])
        self.assertRegex(text, r'^\.TH QUILTER 1 \d{4}-\d\d-\d\d "quilter @PROJECT_VERSION@" ')
        manual = os.environ.get("QUILTER_MANUAL")
        if manual:
            with open(manual) as f:
                self.assertEqual(f.read(), configured_manual())


@unittest.skipUnless(shutil.which("groff"), "groff is not installed")
class Manual(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="quilter-docs-")
        cls.manual = os.environ.get("QUILTER_MANUAL")
        if not cls.manual:
            cls.manual = os.path.join(cls._tmp.name, "quilter.1")
            with open(cls.manual, "w") as f:
                f.write(configured_manual())

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def render(self):
        # A very long line length, so that no message is broken across lines.
        proc = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-rLL=1000n", "-P-cbou", self.manual],
                              capture_output=True, text=True, check=True)
        return proc

    def sections(self):
        """{heading: its lines} of the rendered page, and the headings in order."""
        order, lines = [], {}
        for line in self.render().stdout.splitlines():
            if re.fullmatch(r"[A-Z][A-Z ]*[A-Z]", line):
                order.append(line)
                lines[line] = []
            elif order:
                lines[order[-1]].append(line)
        return order, lines

    def test_formats_without_warnings(self):
        proc = self.render()
        self.assertEqual(proc.stderr, "")
        proc = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", self.manual],
                              capture_output=True, text=True)
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))

    @unittest.skipUnless(shutil.which("man"), "man (man-db) is not installed")
    def test_man_shows_it_without_warnings(self):
        env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8", MAN_KEEP_FORMATTING="")
        proc = subprocess.run(["man", "--warnings=w", "-l", self.manual], capture_output=True,
                              text=True, env=env)
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        self.assertIn("quilter " + project_version(), proc.stdout)

    def test_sections_in_man_pages_order(self):
        order, lines = self.sections()
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "DIAGNOSTICS",
                        "BUGS", "EXAMPLES", "SEE ALSO"):
            self.assertIn(section, order)
        self.assertEqual([s for s in order if s not in SECTION_ORDER], [])
        self.assertEqual(order, sorted(order, key=SECTION_ORDER.index))
        self.assertEqual(" ".join(" ".join(lines["OPTIONS"]).split())[:5], "None.")
        source = read("docs", "quilter.1.in")
        see_also = re.findall(r"^\.BR (\S+) \((\d)\),?$", source[source.index(".SH SEE ALSO"):], re.M)
        self.assertGreaterEqual(len(see_also), 2, see_also)
        self.assertEqual(see_also, sorted(see_also, key=lambda p: (p[1], p[0])))

    def test_every_message_is_documented_on_a_line_of_its_own(self):
        messages = program_messages()
        # The usage lines, the open, read, header, output and short/long data
        # errors, and the report lines: finding fewer means the search broke.
        self.assertGreaterEqual(len(messages), 10, messages)
        self.assertEqual(stray_messages(), [])
        _, lines = self.sections()
        shown = [" ".join(line.split()) for line in lines["DIAGNOSTICS"]]
        for message in sorted(messages):
            # The message alone on its line, after the name it follows, if
            # any: its meaning comes on the lines after.
            pattern = r"(\w+ ?)?" + re.escape(" ".join(message.split()))
            self.assertTrue(any(re.fullmatch(pattern, line) for line in shown),
                            "not on a line of its own in DIAGNOSTICS: " + message)

    def test_done_is_said_to_be_missing_after_an_interrupted_run(self):
        _, lines = self.sections()
        text = " ".join(" ".join(lines["DIAGNOSTICS"]).split())
        meaning = text[text.index("Done. "):]
        self.assertIn("missing only when", meaning)
        self.assertIn("interrupted", meaning)


class Readme(unittest.TestCase):
    BUILD = ("cmake -B build -DQUILTER_TESTS=OFF && cmake --build build -j\"$(nproc)\" && "
             "build/quilter examples/palette.kcf examples/*.cel")

    def test_the_two_commands_stand_together_near_the_top(self):
        readme = read("README.md")
        blocks = re.findall(r"^```\w*\n(.*?)^```$", readme, re.M | re.S)
        together = [b for b in blocks if self.BUILD + "\n" in b and "\nscripts/test\n" in b]
        self.assertEqual(len(together), 1, "no one block holds both commands")
        # Within the first screen or so.
        self.assertLess(readme[:readme.index(together[0])].count("\n"), 40)

    def test_every_message_is_in_the_readme_and_the_windows_text(self):
        # Only the messages missing are shown, not the whole text.
        for name in ("README.md", os.path.join("docs", "WINDOWS.md")):
            text = " ".join(read(name).split())
            missing = [m for m in sorted(program_messages()) if " ".join(m.split()) not in text]
            self.assertEqual(missing, [], "messages of the program that %s does not list" % name)

    def test_package_names_carry_the_project_version(self):
        for name in ("README.md", os.path.join("docs", "DEVELOPING.md")):
            versions = re.findall(r"quilter[_-](\d+\.\d+\.\d+)[_-]", read(name))
            self.assertTrue(versions, name)
            self.assertEqual(set(versions), {project_version()}, name)

    def test_links_only_to_what_is_installed_beside_it(self):
        # The package installs the README and its picture in
        # /usr/share/doc/quilter/; any other relative link would be dead there.
        readme = read("README.md")
        links = re.findall(r"\]\(([^)]*)\)", readme)
        self.assertIn("docs/example.png", links)
        for link in links:
            if not re.match(r"https?://", link):
                self.assertIn(link, ("docs/example.png", "docs/web.png"))
        # The texts it names by path are there.
        for path in re.findall(r"`(docs/[\w.]+)`", readme):
            self.assertTrue(os.path.exists(os.path.join(SOURCE, path)), path)


@unittest.skipUnless(have_pillow(), "Pillow (python3-pil) is not installed")
class ReadmePicture(unittest.TestCase):
    # Written into the build folder: the tracked picture is replaced only on
    # purpose (docs/DEVELOPING.md says how).
    COMMAND = ("build/quilter examples/palette.kcf examples/rings.cel && "
               "convert examples/rings.pcx build/example.png")

    def test_picture_shows_the_example_in_its_palette_colours(self):
        from PIL import Image

        # A text that lacks a line says which, not the whole text.
        developing = read("docs", "DEVELOPING.md")
        self.assertTrue(self.COMMAND in developing, "docs/DEVELOPING.md lacks " + self.COMMAND)
        copy = "cp build/example.png docs/example.png"
        self.assertTrue(copy in " ".join(developing.split()), "docs/DEVELOPING.md lacks " + copy)
        self.assertTrue("](docs/example.png)" in read("README.md"), "README.md shows no picture")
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
