#!/usr/bin/env python3
"""Draws the program's 48 x 48 RGBA icon and writes it as PNG.

Usage: make_icon.py OUTPUT.png

A rounded blue tile with a white downward arrow over a tray: the updater's
"fetch and install" mark. Only the standard library is needed.
"""
import struct
import sys
import zlib

SIZE = 48
TILE = (0x1f, 0x6f, 0xc5)      # tile blue
TILE_DARK = (0x15, 0x4f, 0x8f)  # lower edge shade
MARK = (0xff, 0xff, 0xff)


def coverage(px, py, inside, samples=4):
    """Share of a pixel's sub-samples that `inside` accepts (anti-aliasing)."""
    hits = 0
    for sy in range(samples):
        for sx in range(samples):
            x = px + (sx + 0.5) / samples
            y = py + (sy + 0.5) / samples
            hits += inside(x, y)
    return hits / (samples * samples)


def in_tile(x, y, margin=2.0, radius=9.0):
    lo, hi = margin, SIZE - margin
    if not (lo <= x <= hi and lo <= y <= hi):
        return False
    cx = min(max(x, lo + radius), hi - radius)
    cy = min(max(y, lo + radius), hi - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def in_mark(x, y):
    # Arrow shaft and head.
    if 20.5 <= x <= 27.5 and 10 <= y <= 24:
        return True
    if 24 <= y <= 33:
        half = 11 - (y - 24) * 11 / 9
        if abs(x - 24) <= half:
            return True
    # Tray: a bar with two short posts.
    if 12 <= x <= 36 and 35 <= y <= 38.5:
        return True
    if (12 <= x <= 15.5 or 32.5 <= x <= 36) and 30 <= y <= 38.5:
        return True
    return False


def blend(under, over, alpha):
    return tuple(round(u * (1 - alpha) + o * alpha) for u, o in zip(under, over))


def pixels():
    rows = []
    for py in range(SIZE):
        row = bytearray()
        for px in range(SIZE):
            a_tile = coverage(px, py, in_tile)
            shade = min(max((py - 30) / 16, 0.0), 1.0)
            colour = blend(TILE, TILE_DARK, shade)
            a_mark = coverage(px, py, in_mark)
            colour = blend(colour, MARK, a_mark)
            row += bytes(colour) + bytes([round(255 * a_tile)])
        rows.append(bytes(row))
    return rows


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xffffffff)


def png(rows):
    raw = b"".join(b"\x00" + row for row in rows)  # filter type 0 per row
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1], "wb") as out:
        out.write(png(pixels()))


if __name__ == "__main__":
    main()
