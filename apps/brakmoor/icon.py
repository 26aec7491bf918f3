#!/usr/bin/env python3
"""Draws the program's icon and writes it as a Windows .ico file (made at build time).

  icon.py OUT.ico [--png FOLDER]

The icon is the first letter of the logo on a tile of the first-run window's colours: the "B" of
the pixel font drawn in blocks, amber at the top to deep orange at the bottom, with its shadow,
and under it the logo's two racing stripes thinning to the right, on a dark blue-grey rounded
square with an amber glow. It holds the sizes Windows asks for at the usual DPIs: 16, 20, 24,
32, 40 and 48 pixels (the small and big icons at 96 to 192 DPI), 64 and 256 (Explorer's large
views). The sizes below 256 are 32-bit bitmaps with their mask; the 256 one is PNG-compressed.
The letter's blocks sit on whole pixels at every size; the smallest sizes have no shadow and
thinner or no stripes. --png also writes each size as icon-<size>.png, to be looked at.
Only the standard library is used.
"""
import math
import pathlib
import struct
import sys
import zlib

# The "B" of the pixel font (libs/qv-render/src/pixel_font.cpp), five columns by seven rows.
GLYPH_B = ["####.", "#...#", "#...#", "####.", "#...#", "#...#", "####."]

# Per size: the letter's cell in pixels, then the stripes (thickness, gap above the first, gap
# between them; thickness 0: none), whether the letter has its shadow and the stripes thin out.
LAYOUT = {
    16: (2, 0, 0, 0, False, False),
    20: (2, 1, 1, 1, False, False),
    24: (2, 2, 2, 1, False, False),
    32: (3, 2, 2, 1, True, False),
    40: (4, 2, 2, 1, True, True),
    48: (5, 2, 2, 1, True, True),
    64: (6, 3, 3, 2, True, True),
    256: (24, 12, 12, 7, True, True),
}
SIZES = sorted(LAYOUT)

# Colours as red, green, blue from 0 to 1 (those of the first-run window and its logo).
TILE_TOP = (0.075, 0.082, 0.11)
TILE_BOTTOM = (0.118, 0.129, 0.176)
TILE_RIM = (0.25, 0.27, 0.34)
GLOW = (0.969, 0.635, 0.11)
SHADOW = (0.05, 0.03, 0.02)
STRIPES = ((0.97, 0.64, 0.11), (0.9, 0.32, 0.08))


class Canvas:
    """Straight-alpha RGBA in floats, painted back to front with "over"."""

    def __init__(self, size):
        self.size = size
        self.px = [[0.0, 0.0, 0.0, 0.0] for _ in range(size * size)]

    def over(self, x, y, rgb, alpha):
        if alpha <= 0 or not (0 <= x < self.size and 0 <= y < self.size):
            return
        p = self.px[y * self.size + x]
        a = alpha + p[3] * (1 - alpha)
        for i in range(3):
            p[i] = (rgb[i] * alpha + p[i] * p[3] * (1 - alpha)) / a
        p[3] = a

    def rgba_bytes(self, x, y):
        return tuple(min(255, max(0, round(v * 255))) for v in self.px[y * self.size + x])


def rounded_square_coverage(x, y, lo, hi, radius):
    """How much of the pixel (x, y) lies inside the square [lo, hi]^2 with rounded corners (4 x 4
    samples a pixel)."""
    inside = 0
    for sy in range(4):
        for sx in range(4):
            px, py = x + (sx + 0.5) / 4, y + (sy + 0.5) / 4
            if not (lo <= px <= hi and lo <= py <= hi):
                continue
            cx = min(max(px, lo + radius), hi - radius)
            cy = min(max(py, lo + radius), hi - radius)
            if (px - cx) ** 2 + (py - cy) ** 2 <= radius * radius:
                inside += 1
    return inside / 16


def lerp(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def draw(size):
    cell, stripe, gap, between, shadow, thinning = LAYOUT[size]
    c = Canvas(size)
    inset = size // 32
    lo, hi = inset, size - inset
    radius = (hi - lo) * 0.18
    rim = max(1, size // 64)

    # The tile: the window's gradient, an amber glow above the middle, a lighter rim.
    for y in range(size):
        for x in range(size):
            outer = rounded_square_coverage(x, y, lo, hi, radius)
            if outer == 0:
                continue
            t = (y + 0.5 - lo) / (hi - lo)
            inner = rounded_square_coverage(x, y, lo + rim, hi - rim, max(radius - rim, 0))
            c.over(x, y, TILE_RIM, outer)
            c.over(x, y, lerp(TILE_TOP, TILE_BOTTOM, t), inner)
            dx = (x + 0.5 - size / 2) / (size * 0.55)
            dy = (y + 0.5 - size * 0.42) / (size * 0.42)
            glow = max(0.0, 1 - math.hypot(dx, dy))
            c.over(x, y, GLOW, 0.35 * glow * glow * inner)

    # The letter, centred with its stripes; its blocks on whole pixels.
    width = 5 * cell
    height = 7 * cell + (gap + 2 * stripe + between if stripe else 0)
    left = (size - width) // 2
    top = (size - height) // 2
    blocks = [(gx, gy) for gy, row in enumerate(GLYPH_B) for gx, ch in enumerate(row) if ch == "#"]
    if shadow:
        d = max(1, round(cell * 5 / 9))
        for gx, gy in blocks:
            for y in range(cell):
                for x in range(cell):
                    c.over(left + gx * cell + x + d, top + gy * cell + y + d, SHADOW, 0.8)
    for gx, gy in blocks:
        for y in range(cell):
            for x in range(cell):
                Y = gy * cell + y
                t = (Y + 0.5) / (8 * cell)  # amber to deep orange, as the logo's letters
                c.over(left + gx * cell + x, top + Y, (1.0, 0.80 - 0.35 * t, 0.30 - 0.22 * t), 1)

    # The two stripes, from the letter's left edge to its right one, fading (and at the larger
    # sizes thinning) to the right.
    for k in range(2 if stripe else 0):
        y0 = top + 7 * cell + gap + k * (stripe + between)
        for x in range(left, left + width):
            u = (x + 0.5 - left) / width
            thickness = stripe * (1 - 0.75 * u) if thinning else stripe
            alpha = 1 - 0.6 * u
            for y in range(stripe):
                cover = min(1.0, max(0.0, thickness - y))
                c.over(x, y0 + y, STRIPES[k], alpha * cover)
    return c


def png_bytes(c):
    rows = b"".join(b"\0" + bytes(v for x in range(c.size) for v in c.rgba_bytes(x, y)) for y in range(c.size))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", c.size, c.size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def bitmap_bytes(c):
    """A 32-bit icon bitmap: its header (twice the height, for the mask), the pixels bottom-up as
    blue, green, red, alpha, then the 1-bit mask (set where the pixel is transparent)."""
    n = c.size
    mask_row = ((n + 31) // 32) * 4
    header = struct.pack("<IiiHHIIiiII", 40, n, 2 * n, 1, 32, 0, n * n * 4 + mask_row * n, 0, 0, 0, 0)
    pixels = bytearray()
    mask = bytearray()
    for y in reversed(range(n)):
        bits = bytearray(mask_row)
        for x in range(n):
            r, g, b, a = c.rgba_bytes(x, y)
            pixels += bytes((b, g, r, a))
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + bytes(pixels) + bytes(mask)


def ico_bytes(canvases):
    images = [png_bytes(c) if c.size >= 256 else bitmap_bytes(c) for c in canvases]
    out = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for c, data in zip(canvases, images):
        side = 0 if c.size >= 256 else c.size  # 0 stands for 256
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for data in images:
        out += data
    return bytes(out)


def main(argv):
    if len(argv) not in (2, 4) or (len(argv) == 4 and argv[2] != "--png") or argv[1].startswith("-"):
        print("usage: icon.py OUT.ico [--png FOLDER]", file=sys.stderr)
        return 2
    canvases = [draw(size) for size in SIZES]
    out = pathlib.Path(argv[1])
    tmp = out.with_name(out.name + ".tmp")
    tmp.write_bytes(ico_bytes(canvases))
    tmp.replace(out)
    if len(argv) == 4:
        folder = pathlib.Path(argv[3])
        folder.mkdir(parents=True, exist_ok=True)
        for c in canvases:
            (folder / f"icon-{c.size}.png").write_bytes(png_bytes(c))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
