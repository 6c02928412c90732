#!/usr/bin/env python3
"""Draws measconv's icon and writes it as a Windows .ico file with the sizes
Windows asks for (16, 32, 48 and 256 pixels): a sheet of measured values
with a curve across it, from a table on the left to the data on the right.

Usage: make_icon.py OUT.ico. The icon in the tree was made by it; run it
again after changing the drawing."""

import math
import struct
import sys
import zlib

SIZES = (16, 32, 48, 256)
PAPER = (250, 250, 246, 255)
EDGE = (70, 90, 120, 255)
RULE = (190, 200, 215, 255)
CURVE = (20, 110, 200, 255)
CLEAR = (0, 0, 0, 0)


def pixel(size, x, y):
    """The colour at the centre of pixel (x, y), 0 at the top left."""
    u, v = (x + 0.5) / size, (y + 0.5) / size
    left, right, top, bottom = 0.12, 0.88, 0.06, 0.94
    if not (left <= u <= right and top <= v <= bottom):
        return CLEAR
    edge = max(1.0 / size, 0.035)
    if u - left < edge or right - u < edge or v - top < edge or bottom - v < edge:
        return EDGE
    # The curve: a damped wave across the sheet.
    t = (u - left) / (right - left)
    curve_v = 0.5 - 0.28 * math.exp(-1.8 * t) * math.cos(9.0 * t)
    if abs(v - curve_v) < max(1.2 / size, 0.045):
        return CURVE
    # Ruled lines of a table.
    if size >= 32 and (v - top) % 0.11 < max(1.0 / size, 0.012):
        return RULE
    return PAPER


def rows(size):
    return [[pixel(size, x, y) for x in range(size)] for y in range(size)]


def bitmap(size):
    """A 32-bit DIB, bottom row first, with its AND mask, as .ico holds it."""
    image = rows(size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colours = b"".join(bytes((b, g, r, a)) for row in reversed(image) for r, g, b, a in row)
    mask_stride = ((size + 31) // 32) * 4
    mask = b""
    for row in reversed(image):
        line = bytearray(mask_stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                line[x // 8] |= 0x80 >> (x % 8)
        mask += bytes(line)
    return header + colours + mask


def png(size):
    """256 pixels go as PNG, as Windows Vista and later read them."""
    image = rows(size)
    raw = b"".join(b"\0" + b"".join(bytes(p) for p in row) for row in image)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    images = [png(size) if size == 256 else bitmap(size) for size in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, image in zip(SIZES, images):
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    with open(sys.argv[1], "wb") as f:
        f.write(out + b"".join(images))


if __name__ == "__main__":
    main()
