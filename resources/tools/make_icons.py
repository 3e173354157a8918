#!/usr/bin/env python3
"""Draws the toolbar icons of the web page as 32x32 RGBA PNG files.

Run from anywhere: python3 resources/tools/make_icons.py. The output is
deterministic, so the committed PNGs change only when the drawing does.
Shapes are sampled 4x4 per pixel for smooth edges; the topmost shape that
covers a sample gives its colour.
"""
import math
import os
import struct
import zlib

SIZE = 32
SUB = 4


def rounded_rect(x0, y0, x1, y1, r):
    def inside(x, y):
        if not (x0 <= x <= x1 and y0 <= y <= y1):
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside


def outline(outer, inner):
    return lambda x, y: outer(x, y) and not inner(x, y)


def segment(ax, ay, bx, by, width):
    def inside(x, y):
        dx, dy = bx - ax, by - ay
        t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
        px, py = ax + t * dx, ay + t * dy
        return math.hypot(x - px, y - py) <= width / 2
    return inside


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def polygon(points):
    def inside(x, y):
        hit = False
        for (x0, y0), (x1, y1) in zip(points, points[1:] + points[:1]):
            if (y0 > y) != (y1 > y) and x < x0 + (y - y0) * (x1 - x0) / (y1 - y0):
                hit = not hit
        return hit
    return inside


def render(layers):
    """layers: (shape, (r, g, b, a)) from bottom to top; returns RGBA rows."""
    rows = []
    for py in range(SIZE):
        row = bytearray()
        for px in range(SIZE):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SUB):
                for sx in range(SUB):
                    x = px + (sx + 0.5) / SUB
                    y = py + (sy + 0.5) / SUB
                    for shape, (r, g, b, a) in reversed(layers):
                        if shape(x, y):
                            acc[0] += r * a
                            acc[1] += g * a
                            acc[2] += b * a
                            acc[3] += a
                            break
            n = SUB * SUB
            alpha = acc[3] / n
            if alpha == 0:
                row += bytes(4)
            else:
                row += bytes(round(c / acc[3]) for c in acc[:3]) + bytes([round(alpha)])
        rows.append(bytes(row))
    return rows


def png(rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


SLATE = (51, 65, 85, 255)
LIGHT = (226, 232, 240, 255)
GREEN = (74, 222, 128, 255)
BLUE = (59, 130, 246, 255)
WHITE = (255, 255, 255, 255)

ICONS = {
    # A terminal window with a prompt.
    "icon_console.png": [
        (rounded_rect(2, 4, 30, 28, 4), SLATE),
        (rounded_rect(4, 9, 28, 26, 2), (30, 41, 59, 255)),
        (circle(6.5, 6.5, 1.2), (248, 113, 113, 255)),
        (circle(10, 6.5, 1.2), (250, 204, 21, 255)),
        (circle(13.5, 6.5, 1.2), GREEN),
        (segment(8, 13, 13, 17.5, 2.4), GREEN),
        (segment(13, 17.5, 8, 22, 2.4), GREEN),
        (segment(15, 22, 22, 22, 2.4), LIGHT),
    ],
    # A tray with an arrow leaving it: send a file.
    "icon_filetx.png": [
        (segment(5, 20, 5, 27, 3), SLATE),
        (segment(5, 27, 27, 27, 3), SLATE),
        (segment(27, 27, 27, 20, 3), SLATE),
        (segment(16, 22, 16, 10, 3.4), BLUE),
        (polygon([(16, 2.5), (24.5, 12), (7.5, 12)]), BLUE),
    ],
    # Two overlapping sheets.
    "icon_copy.png": [
        (outline(rounded_rect(4, 4, 21, 22, 3), rounded_rect(6.5, 6.5, 18.5, 19.5, 1.5)), (100, 116, 139, 255)),
        (rounded_rect(10, 10, 28, 28, 3), BLUE),
        (rounded_rect(12.5, 12.5, 25.5, 25.5, 1.5), WHITE),
        (segment(15.5, 17, 22.5, 17, 1.8), BLUE),
        (segment(15.5, 21, 22.5, 21, 1.8), BLUE),
    ],
    # A plus in a disc.
    "icon_add.png": [
        (circle(16, 16, 14), (34, 197, 94, 255)),
        (segment(16, 9, 16, 23, 3.2), WHITE),
        (segment(9, 16, 23, 16, 3.2), WHITE),
    ],
}


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "img")
    os.makedirs(out, exist_ok=True)
    for name, layers in ICONS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(png(render(layers)))


if __name__ == "__main__":
    main()
