"""Conformance: every PCX the converter writes from the corpus must be read
back, pixel for pixel, by four independent PCX readers.

Run as a program (ctest does): exits 0 when every reader ran and agreed, 1 on
any failure, and 77 when nothing failed but a reader was missing (skipped).
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor

import corpus  # also puts the end-to-end helpers (qtest) on the path
from qtest import QUILTER, linesize, palette_rgb

SKIPPED_EXIT = 77
SHORT_PALETTE = ": shorter than 320 bytes; the colours it lacks are black.\n"
TIMEOUT = 120

# ImageMagick's system policy caps pictures at 16K pixels a side, and its
# -limit option can only lower a policy. A policy file of our own, found
# first through MAGICK_CONFIGURE_PATH, raises the cap for these runs only.
IM_POLICY = """<policymap>
  <policy domain="resource" name="width" value="64KP"/>
  <policy domain="resource" name="height" value="64KP"/>
</policymap>
"""


class ReaderError(Exception):
    pass


def parse_ppm(blob):
    """(width, height, RGB bytes) of a binary PPM with maxval 255."""
    fields, pos = [], 0
    while len(fields) < 4:
        while pos < len(blob) and blob[pos:pos + 1].isspace():
            pos += 1
        if blob[pos:pos + 1] == b"#":
            pos = blob.index(b"\n", pos)
            continue
        start = pos
        while pos < len(blob) and not blob[pos:pos + 1].isspace():
            pos += 1
        if start == pos:
            raise ReaderError("output is not a PPM: %r" % blob[:40])
        fields.append(blob[start:pos])
    if fields[0] != b"P6" or fields[3] != b"255":
        raise ReaderError("output is not an 8-bit PPM: %r" % blob[:40])
    width, height = int(fields[1]), int(fields[2])
    return width, height, blob[pos + 1:]


def run(command, env=None):
    proc = subprocess.run(command, capture_output=True, timeout=TIMEOUT, env=env)
    if proc.returncode != 0:
        raise ReaderError("exit status %d: %s" % (proc.returncode,
                                                  proc.stderr.decode("utf-8", "replace").strip()))
    return proc.stdout


class ImageMagick:
    name = "ImageMagick"

    def __init__(self, scratch):
        # Called by its own name: a plain "convert" on PATH may be another tool.
        self.program = shutil.which("magick") or shutil.which("convert-im6.q16")
        policy_dir = os.path.join(scratch, "imagemagick")
        os.makedirs(policy_dir, exist_ok=True)
        with open(os.path.join(policy_dir, "policy.xml"), "w") as f:
            f.write(IM_POLICY)
        self.env = dict(os.environ, MAGICK_CONFIGURE_PATH=policy_dir)

    def missing(self):
        return None if self.program else "neither magick nor convert-im6.q16 found (imagemagick)"

    def decode(self, path):
        return parse_ppm(run([self.program, path, "-depth", "8", "ppm:-"], self.env))


class Netpbm:
    name = "netpbm pcxtoppm"

    def __init__(self, scratch):
        self.program = shutil.which("pcxtoppm")

    def missing(self):
        return None if self.program else "pcxtoppm not found (netpbm)"

    def decode(self, path):
        return parse_ppm(run([self.program, path]))


class Pillow:
    name = "Pillow"

    def __init__(self, scratch):
        try:
            from PIL import Image
            self.image = Image
        except ImportError as e:
            self.image, self.error = None, str(e)

    def missing(self):
        return None if self.image else "Pillow cannot be imported by %s (python3-pil): %s" % (
            sys.executable, self.error)

    def decode(self, path):
        try:
            with self.image.open(path) as im:
                if im.format != "PCX":
                    raise ReaderError("read as %s" % im.format)
                rgb = im.convert("RGB")
                return rgb.width, rgb.height, rgb.tobytes()
        except (OSError, ValueError, SyntaxError) as e:
            raise ReaderError("%s: %s" % (type(e).__name__, e))


class FFmpeg:
    name = "ffmpeg"

    def __init__(self, scratch):
        self.program = shutil.which("ffmpeg")

    def missing(self):
        return None if self.program else "ffmpeg not found (ffmpeg)"

    def decode(self, path):
        return parse_ppm(run([self.program, "-nostdin", "-v", "error", "-f", "image2", "-c:v", "pcx",
                              "-i", path, "-f", "image2pipe", "-c:v", "ppm", "-pix_fmt", "rgb24",
                              "-"]))


def expected_rgb(case, palette):
    """The picture a reader must show: the palette colours of the first
    `width` pixels of each row; pixels the file lacks are 0."""
    ls = linesize(case.width)
    colours = [bytes(rgb) for rgb in palette_rgb(palette)[:16]]
    pair = [colours[b >> 4] + colours[b & 15] for b in range(256)]
    data = case.data[:ls * case.height].ljust(ls * case.height, b"\0")
    shown = 3 * case.width
    return b"".join(b"".join(pair[b] for b in data[y * ls:(y + 1) * ls])[:shown]
                    for y in range(case.height))


def first_difference(width, want, got):
    for i in range(0, min(len(want), len(got)), 3):
        if want[i:i + 3] != got[i:i + 3]:
            p = i // 3
            return "first differing pixel (x %d, y %d): want %s, got %s" % (
                p % width, p // width, tuple(want[i:i + 3]), tuple(got[i:i + 3]))
    return "%d bytes of RGB, want %d" % (len(got), len(want))


class Readers(unittest.TestCase):
    """Converts the whole corpus once, then holds each reader to it."""

    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="quilter-conformance-")
        cls.dir = cls._tmp.name
        cls.palettes, cls.cases = corpus.build()
        by_palette = {}
        for case in cls.cases:
            by_palette.setdefault(case.palette, []).append(case)
        cls.batches = []  # (palette, its cases, exit status, standard error) of each run
        for palette, cases in by_palette.items():
            with open(os.path.join(cls.dir, palette), "wb") as f:
                f.write(cls.palettes[palette])
            for case in cases:
                with open(os.path.join(cls.dir, case.name), "wb") as f:
                    f.write(case.cel())
            proc = subprocess.run(QUILTER + [palette] + [c.name for c in cases], cwd=cls.dir,
                                  capture_output=True, timeout=TIMEOUT)
            cls.batches.append((palette, cases, proc.returncode,
                                proc.stderr.decode("utf-8", "replace")))

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def test_every_picture_converted_with_its_warning(self):
        for palette, cases, status, err in self.batches:
            want = "".join((c.name + c.warning if c.warning else "") + c.name + " converted \n"
                           for c in cases) + "Done.\n"
            if len(self.palettes[palette]) < 320:
                want = palette + SHORT_PALETTE + want
            self.assertEqual(status, 0, palette)
            self.assertEqual(err, want, palette)

    def check(self, reader_class):
        reader = reader_class(self.dir)
        reason = reader.missing()
        if reason:
            self.skipTest(reason)

        def verdict(case):
            """What is wrong with the reader's view of the case, or None."""
            path = os.path.join(self.dir, case.name[:-len(".cel")] + ".pcx")
            try:
                width, height, got = reader.decode(path)
            except (ReaderError, subprocess.TimeoutExpired) as e:
                return "rejected: %s" % e
            if (width, height) != (case.width, case.height):
                return "size %dx%d, want %dx%d" % (width, height, case.width, case.height)
            want = expected_rgb(case, self.palettes[case.palette])
            return None if got == want else first_difference(case.width, want, got)

        with ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
            verdicts = list(pool.map(verdict, self.cases))
        pcx = [case.name[:-len(".cel")] + ".pcx" for case in self.cases]
        failures = ["%s, %s: %s" % (reader.name, name, fault)
                    for name, fault in zip(pcx, verdicts) if fault]
        sys.stderr.write("%s: %d pictures read, %d disagreements\n"
                         % (reader.name, len(self.cases), len(failures)))
        if failures:
            self.fail("\n".join(failures))

    def test_imagemagick(self):
        self.check(ImageMagick)

    def test_netpbm(self):
        self.check(Netpbm)

    def test_pillow(self):
        self.check(Pillow)

    def test_ffmpeg(self):
        self.check(FFmpeg)


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    if result.failures or result.errors or not result.wasSuccessful():
        sys.exit(1)
    sys.exit(SKIPPED_EXIT if result.skipped else 0)
