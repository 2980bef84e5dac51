#!/usr/bin/env python3
"""Writes the example car icon (config/resources/car_icon.png): a car seen
from above, nose up, on a transparent background, as an 8-bit RGBA PNG of
64 x 64 pixels. The documentation panoramas turn it by the parking angle of
each side; the large windscreen shows where the front is.

    python3 tools/make_car_icon.py [output path]
"""
import struct
import sys
import zlib

SIZE = 64
BODY = (18, 45, 4, 59)  # x0, x1, y0, y1
CORNER = 5
WHEELS = ((15, 12), (45, 12), (15, 44), (45, 44))


def pixel(x, y):
    for wx, wy in WHEELS:
        if wx <= x < wx + 4 and wy <= y < wy + 9:
            return (30, 30, 30, 255)
    x0, x1, y0, y1 = BODY
    if not (x0 <= x <= x1 and y0 <= y <= y1):
        return (0, 0, 0, 0)
    for cx, cy in ((x0 + CORNER, y0 + CORNER), (x1 - CORNER, y0 + CORNER),
                   (x0 + CORNER, y1 - CORNER), (x1 - CORNER, y1 - CORNER)):
        if abs(x - cx) <= CORNER and abs(y - cy) <= CORNER and (x - cx) * (y - cy) != 0:
            outside_x = x < x0 + CORNER or x > x1 - CORNER
            outside_y = y < y0 + CORNER or y > y1 - CORNER
            if outside_x and outside_y and (x - cx) ** 2 + (y - cy) ** 2 > CORNER ** 2:
                return (0, 0, 0, 0)
    if x0 + 4 <= x <= x1 - 4 and 13 <= y <= 25:
        return (20, 40, 60, 255)  # windscreen
    if x0 + 4 <= x <= x1 - 4 and 47 <= y <= 50:
        return (20, 40, 60, 255)  # rear window
    if x in (x0, x1) or y in (y0, y1):
        return (20, 20, 20, 255)  # outline
    return (240, 240, 240, 255)  # body


def png(width, height, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + b"".join(bytes(p) for p in row) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "config/resources/car_icon.png"
    rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    with open(out, "wb") as f:
        f.write(png(SIZE, SIZE, rows))


if __name__ == "__main__":
    main()
