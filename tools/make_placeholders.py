#!/usr/bin/env python3
"""Writes the driver display's placeholder photos into the example resources
(config/resources/): "placeholder.png", shown for an area camera that has
delivered no frame yet (1920 x 1200, the size of the example's area frames),
and "placeholder_3d.png", for a depth camera (640 x 480, the example's depth
frames). Both are 8-bit RGB PNGs: dark grey with a lighter diagonal cross,
so that a missing camera is plain to see on the display.

    python3 tools/make_placeholders.py [output folder]
"""
import os
import struct
import sys
import zlib


def png(width, height):
    rows = []
    for y in range(height):
        row = bytearray([0])
        for x in range(width):
            on_cross = abs(x * height - y * width) < 2 * width or abs((width - x) * height - y * width) < 2 * width
            value = 150 if on_cross else 60
            row += bytes((value, value, value))
        rows.append(bytes(row))
    raw = b"".join(rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "config", "resources")
    for name, size in (("placeholder.png", (1920, 1200)), ("placeholder_3d.png", (640, 480))):
        with open(os.path.join(folder, name), "wb") as out:
            out.write(png(*size))


if __name__ == "__main__":
    main()
