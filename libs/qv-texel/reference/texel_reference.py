#!/usr/bin/env python3
"""Reference decoder of the Voodoo texel formats, written from the format descriptions, and a
second opinion from Pillow's raw decoders where Pillow knows the format.

Usage: texel_reference.py CASES PALETTE NCC REF_OUT PIL_OUT

CASES: repeated (u32 format, u32 count, count texels of 1 or 2 bytes, low byte first).
PALETTE: 256 little-endian u32 words 0x00RRGGBB. NCC: the 64-byte table (Y[16], I[4][3] and
Q[4][3] as little-endian i16).
REF_OUT: for every case, count colour words (red in bits 0-7, green 8-15, blue 16-23, alpha
24-31). PIL_OUT: for every case a u32 flag (1 when Pillow decoded it) followed, when set, by
count colour words as Pillow decodes them.
"""
import struct
import sys


def clamp(v):
    return max(0, min(255, v))


def word(r, g, b, a):
    return r | g << 8 | b << 16 | a << 24


class Ncc:
    def __init__(self, raw):
        self.y = list(raw[0:16])
        vals = struct.unpack("<24h", raw[16:64])
        self.i = [vals[3 * e:3 * e + 3] for e in range(4)]
        self.q = [vals[12 + 3 * e:12 + 3 * e + 3] for e in range(4)]


def rgb332(t):
    red, green, blue = (t >> 5) & 7, (t >> 2) & 7, t & 3
    return red * 255 // 7, green * 255 // 7, blue * 85


def yiq422(t, ncc):
    y = ncc.y[t >> 4]
    i = ncc.i[(t >> 2) & 3]
    q = ncc.q[t & 3]
    return tuple(clamp(y + i[c] + q[c]) for c in range(3))


def from_palette(entry):
    return (entry >> 16) & 255, (entry >> 8) & 255, entry & 255


def five(c):
    return (c << 3) | (c >> 2)


def six(c):
    return (c << 2) | (c >> 4)


def reference(fmt, t, palette, ncc):
    lo, hi = t & 255, t >> 8
    if fmt == 0:
        return word(*rgb332(lo), 255)
    if fmt == 1:
        return word(*yiq422(lo, ncc), 255)
    if fmt == 2:
        return word(255, 255, 255, lo)
    if fmt == 3:
        return word(lo, lo, lo, 255)
    if fmt == 4:
        i = (lo & 15) * 17
        return word(i, i, i, (lo >> 4) * 17)
    if fmt == 5:
        return word(*from_palette(palette[lo]), 255)
    if fmt == 8:
        return word(*rgb332(lo), hi)
    if fmt == 9:
        return word(*yiq422(lo, ncc), hi)
    if fmt == 10:
        return word(five(t >> 11), six((t >> 5) & 63), five(t & 31), 255)
    if fmt == 11:
        return word(five((t >> 10) & 31), five((t >> 5) & 31), five(t & 31),
                    255 if t & 0x8000 else 0)
    if fmt == 12:
        return word(((t >> 8) & 15) * 17, ((t >> 4) & 15) * 17, (t & 15) * 17, (t >> 12) * 17)
    if fmt == 13:
        return word(lo, lo, lo, hi)
    if fmt == 14:
        return word(*from_palette(palette[lo]), hi)
    return word(255, 0, 255, 255)


def pillow(fmt, data, count, palette):
    try:
        from PIL import Image
    except ImportError:
        sys.exit("Pillow is not installed (python3-pil)")
    size = (count, 1)
    pal = b"".join(bytes(from_palette(e)) for e in palette)
    if fmt == 3:
        im = Image.frombytes("L", size, data, "raw", "L")
    elif fmt == 5:
        im = Image.frombytes("P", size, data, "raw", "P")
        im.putpalette(pal)
    elif fmt == 10:
        im = Image.frombytes("RGB", size, data, "raw", "BGR;16")
    elif fmt == 11:
        im = Image.frombytes("RGBA", size, data, "raw", "BGRA;15")
    elif fmt == 12:
        # Pillow's 4-bit RGBA takes red from the low nibble: swap red and blue back.
        r, g, b, a = Image.frombytes("RGBA", size, data, "raw", "RGBA;4B").split()
        im = Image.merge("RGBA", (b, g, r, a))
    elif fmt == 13:
        im = Image.frombytes("LA", size, data, "raw", "LA")
    elif fmt == 14:
        im = Image.frombytes("PA", size, data, "raw", "PA")
        im.putpalette(pal)
    else:
        return None
    return [word(*px) for px in im.convert("RGBA").getdata()]


def main():
    cases_path, palette_path, ncc_path, ref_path, pil_path = sys.argv[1:6]
    palette = list(struct.unpack("<256I", open(palette_path, "rb").read()))
    ncc = Ncc(open(ncc_path, "rb").read())
    blob = open(cases_path, "rb").read()
    ref_out, pil_out = bytearray(), bytearray()
    pos = 0
    while pos < len(blob):
        fmt, count = struct.unpack_from("<II", blob, pos)
        pos += 8
        width = 2 if fmt >= 8 else 1
        data = blob[pos:pos + count * width]
        pos += count * width
        texels = list(data) if width == 1 else list(struct.unpack(f"<{count}H", data))
        ref_out += struct.pack(f"<{count}I", *(reference(fmt, t, palette, ncc) for t in texels))
        pil = pillow(fmt, data, count, palette)
        if pil is None:
            pil_out += struct.pack("<I", 0)
        else:
            pil_out += struct.pack(f"<I{count}I", 1, *pil)
    open(ref_path, "wb").write(ref_out)
    open(pil_path, "wb").write(pil_out)


if __name__ == "__main__":
    main()
