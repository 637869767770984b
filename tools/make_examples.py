#!/usr/bin/env python3
"""Writes the example palette and cel pictures in examples/.

Run from anywhere: python3 tools/make_examples.py
The files are committed; run it again only to change them."""

import math
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples")

# Sixteen colours for the pictures (4 bits a component), then a grey ramp and
# a hue wheel to fill the rest of the 160 entries.
BASE = [(0, 0, 0), (0, 0, 10), (0, 10, 0), (0, 10, 10), (10, 0, 0), (10, 0, 10), (10, 5, 0),
        (10, 10, 10), (5, 5, 5), (5, 5, 15), (5, 15, 5), (5, 15, 15), (15, 5, 5), (15, 5, 15),
        (15, 15, 5), (15, 15, 15)]


def palette():
    entries = list(BASE)
    entries += [(g, g, g) for g in range(16)]
    while len(entries) < 160:
        h = len(entries) * 6.0 / 128
        r = int(7.5 + 7.5 * math.cos(h))
        g = int(7.5 + 7.5 * math.cos(h - 2.1))
        b = int(7.5 + 7.5 * math.cos(h + 2.1))
        entries.append((r, g, b))
    return b"".join(bytes([(r << 4) | b, g]) for r, g, b in entries)


def cel(width, height, pixel):
    """A cel file; pixel(x, y) gives 0..15, and x == width is the padding pixel of an odd width."""
    out = bytearray(struct.pack("<hh", width, height))
    for y in range(height):
        for x in range(0, width + width % 2, 2):
            out.append(pixel(x, y) << 4 | pixel(x + 1, y))
    return bytes(out)


def rings(x, y):
    return int(math.hypot(x - 100, y - 80) / 6) % 15 + 1


def stripes(x, y):
    return (x // 20 + y // 25) % 16


def checker(x, y):
    return 15 if (x // 4 + y // 4) % 2 else 9


def main():
    os.makedirs(HERE, exist_ok=True)
    files = {
        "palette.kcf": palette(),
        "rings.cel": cel(200, 160, rings),
        "stripes.cel": cel(320, 200, stripes),
        "checker.cel": cel(63, 31, checker),
    }
    for name, blob in files.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(blob)
        print("wrote", os.path.join("examples", name), len(blob), "bytes")


if __name__ == "__main__":
    main()
