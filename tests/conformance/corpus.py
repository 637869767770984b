"""The conformance corpus: palettes and cel pictures chosen to stress every
rule of the PCX output, made here from fixed seeds so that every run sees the
same files. Also writes the fuzzers' seed corpus:

    python3 corpus.py --seeds DIR     (DIR/cel and DIR/kcf)
"""

import hashlib
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from qtest import cel_bytes, linesize  # noqa: E402

IN_CHUNK = 16384  # cel bytes the converter reads at once

WIDTHS = [1, 2, 3, 5, 62, 63, 64, 125, 126, 127, 128, 320, 32766, 32767]
RUN_LENGTHS = [62, 63, 64, 126, 127]  # around the 63-pixel limit of one run
MAX_HEIGHT = 32767
EARLY = ": picture data ends early; missing pixels set to colour 0.\n"
SURPLUS = ": data after the last row ignored.\n"


class Case:
    """One cel picture: its file name, header, pixel data (the bytes after the
    header, as many or as few as the file holds), the palette it is converted
    with, and the warning the converter must give for it."""

    def __init__(self, name, width, height, data, palette, warning=""):
        self.name, self.width, self.height = name, width, height
        self.data, self.palette, self.warning = bytes(data), palette, warning

    def cel(self):
        return cel_bytes(self.width, self.height, self.data)


def rows_per_chunk(width):
    return IN_CHUNK // linesize(width)


def heights(width):
    """1 and 2 rows, one chunk, one chunk and a row, and three chunks and a
    row, as far as the signed 16-bit height allows."""
    rpc = rows_per_chunk(width)
    return sorted({min(h, MAX_HEIGHT) for h in (1, 2, rpc, rpc + 1, 3 * rpc + 1)})


def pack(pixels):
    """Packs 4-bit values two to a byte, high nibble first."""
    return bytes((pixels[i] << 4) | pixels[i + 1] for i in range(0, len(pixels), 2))


def random_data(rng, width, height):
    return rng.randbytes(linesize(width) * height)


def run_data(rng, width, height):
    """One stream of runs over the whole picture (padding pixels included), so
    runs start at odd pixels and carry on from one row into the next."""
    total = 2 * linesize(width) * height
    pixels, value = [], 0
    while len(pixels) < total:
        n = rng.choice(RUN_LENGTHS) if rng.random() < 0.8 else rng.randint(1, 3)
        value = (value + rng.randint(1, 15)) % 16
        pixels += [value] * n
    return pack(pixels[:total])


def entry(rgb12, junk=0):
    """A palette entry for the 12-bit colour 0xRGB; `junk` fills the nibble
    the format ignores."""
    r, g, b = rgb12 >> 8, (rgb12 >> 4) & 15, rgb12 & 15
    return bytes([(r << 4) | b, (junk << 4) | g])


def build():
    """Returns (palettes, cases): palette file name -> bytes, and the cases."""
    rng = random.Random(20240601)
    palettes, cases = {}, []

    main = b"".join(entry(rng.randrange(4096), rng.randrange(16)) for _ in range(160))
    palettes["main.kcf"] = main
    for width in WIDTHS:
        for height in heights(width):
            for kind, make in (("random", random_data), ("runs", run_data)):
                cases.append(Case("w%05d_h%05d_%s.cel" % (width, height, kind), width, height,
                                  make(rng, width, height), "main.kcf"))

    # Every 12-bit colour, sixteen to a palette in the entries pixels can
    # reach (0 to 15), each shown by a picture that uses all sixteen.
    for p in range(256):
        name = "all%03d.kcf" % p
        shown = b"".join(entry(16 * p + k, rng.randrange(16)) for k in range(16))
        palettes[name] = shown + b"".join(entry(rng.randrange(4096), rng.randrange(16))
                                          for _ in range(144))
        width, height = 37, 3
        pixels = list(range(16)) + [rng.randrange(16) for _ in range(2 * linesize(width) * height - 16)]
        cases.append(Case("all%03d.cel" % p, width, height, pack(pixels), name))

    # Palette files shorter than the 320 bytes read: the missing bytes are
    # zero, so an entry with only its first byte keeps its red and blue.
    for size in (0, 7, 31):
        name = "short%02d.kcf" % size
        palettes[name] = main[:size]
        width, height = 33, 2
        pixels = list(range(16)) * (2 * linesize(width) * height // 16 + 1)
        cases.append(Case("short%02d.cel" % size, width, height,
                          pack(pixels[:2 * linesize(width) * height]), name))

    # Pixel data that ends early (before a row, inside a row, header only) or
    # runs past the last row.
    odd = [  # (width, height, bytes of pixel data, warning)
        (5, 4, 7, EARLY),
        (320, 3 * rows_per_chunk(320), 160 * 150 + 77, EARLY),
        (32767, 3, 16384 + 100, EARLY),
        (64, 10, 0, EARLY),
        (1, MAX_HEIGHT, 100, EARLY),
        (127, 2 * rows_per_chunk(127), 64 * rows_per_chunk(127), EARLY),
        (3, 2, 5, SURPLUS),
        (127, rows_per_chunk(127) + 3, 64 * (rows_per_chunk(127) + 9) + 1, SURPLUS),
        (32767, 1, 2 * 16384, SURPLUS),
    ]
    for width, height, size, warning in odd:
        kind = "early" if warning == EARLY else "surplus"
        cases.append(Case("w%05d_h%05d_%s%d.cel" % (width, height, kind, size), width, height,
                          rng.randbytes(size), "main.kcf", warning))
    return palettes, cases


SEED_MAX = 8192  # bytes of a cel seed; longer pictures are cut (and so end early)


def write_seeds(top):
    """Writes each case's cel (cut to SEED_MAX bytes) into top/cel and each
    palette into top/kcf, one file per distinct content."""
    palettes, cases = build()
    for sub, blobs in (("cel", [c.cel()[:SEED_MAX] for c in cases]), ("kcf", palettes.values())):
        os.makedirs(os.path.join(top, sub), exist_ok=True)
        for blob in blobs:
            name = hashlib.sha1(blob).hexdigest()
            with open(os.path.join(top, sub, name), "wb") as f:
                f.write(blob)


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] != "--seeds":
        sys.exit("usage: corpus.py --seeds DIR")
    write_seeds(sys.argv[2])
