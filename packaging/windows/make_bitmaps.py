#!/usr/bin/env python3
"""Draws the installer's bitmaps from measconv's icon (make_icon.py): the
header of the inner pages (150 x 57 pixels) with the icon at its right, and
the side picture of the welcome and finish pages (164 x 314 pixels) with the
icon large on a band of the icon's blue. Both are 24-bit BMP files, as
NSIS's Modern UI takes them. The build makes them, so that the tree holds
the drawing alone.

Usage: make_bitmaps.py HEADER.bmp WIZARD.bmp"""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_icon  # noqa: E402

WHITE = (255, 255, 255)
BAND = (20, 110, 200)


def over(background, colour):
    """The icon's colour laid over the background by its alpha."""
    r, g, b, a = colour
    return tuple((c * a + back * (255 - a)) // 255 for c, back in zip((r, g, b), background))


def picture(width, height, background, icon_size, icon_left, icon_top):
    image = [[background] * width for _ in range(height)]
    icon = make_icon.rows(icon_size)
    for y in range(icon_size):
        for x in range(icon_size):
            image[icon_top + y][icon_left + x] = over(background, icon[y][x])
    return image


def bmp(image):
    """A bottom-up 24-bit BMP, each row padded to four bytes."""
    height, width = len(image), len(image[0])
    stride = (width * 3 + 3) // 4 * 4
    pixels = b"".join(bytes(c for r, g, b in row for c in (b, g, r)).ljust(stride, b"\0")
                      for row in reversed(image))
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    return struct.pack("<2sIHHI", b"BM", 14 + len(info) + len(pixels), 0, 0, 14 + len(info)) + info + pixels


def main():
    header = picture(150, 57, WHITE, 48, 150 - 48 - 6, (57 - 48) // 2)
    wizard = picture(164, 314, BAND, 128, (164 - 128) // 2, 40)
    for path, image in zip(sys.argv[1:3], (header, wizard)):
        with open(path, "wb") as f:
            f.write(bmp(image))


if __name__ == "__main__":
    main()
