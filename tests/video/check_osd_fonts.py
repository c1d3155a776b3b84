#!/usr/bin/env python3
"""Checks the generated OSD font files against unifont.hex and Python's own gb2312 codec (independent of
the generator and of glibc): sampled glyphs of all eight files, byte for byte. Usage: FONT_DIR [UNIFONT_HEX]"""
import codecs
import random
import sys

font_dir = sys.argv[1]
hex_path = sys.argv[2] if len(sys.argv) > 2 else "/usr/share/unifont/unifont.hex"
glyphs = {}
with open(hex_path) as f:
    for line in f:
        code, _, bits = line.strip().partition(":")
        if len(bits) in (32, 64):
            glyphs[int(code, 16)] = bytes.fromhex(bits)


def base_ascii(c):
    """8 x 16 glyph of byte c: ASCII, code page 437 above 0x7F, controls and DEL blank."""
    if 0x20 <= c <= 0x7E:
        u = c
    elif c >= 0x80:
        u = ord(bytes([c]).decode("cp437"))
    else:
        return bytes(16)
    g = glyphs.get(u)
    return g if g is not None and len(g) == 16 else bytes(16)


def base_hanzi(r, c):
    """16 x 16 glyph of GB2312 cell (r, c); 8-wide glyphs centred; empty cells zero."""
    try:
        u = ord(codecs.decode(bytes([0xA1 + r, 0xA1 + c]), "gb2312"))
    except (UnicodeDecodeError, TypeError):
        return bytes(32)
    g = glyphs.get(u)
    if g is None:
        return bytes(32)
    if len(g) == 32:
        return g
    out = bytearray()
    for b in g:
        out += ((b << 4) & 0xFFFF).to_bytes(2, "big")
    return bytes(out)


def scale(g, w, h, k):
    stride, sw = (w + 7) // 8, w * k
    out = bytearray(((sw + 7) // 8) * h * k)
    for y in range(h * k):
        for x in range(sw):
            sx, sy = x // k, y // k
            if g[sy * stride + sx // 8] & (0x80 >> (sx % 8)):
                out[y * ((sw + 7) // 8) + x // 8] |= 0x80 >> (x % 8)
    return bytes(out)


random.seed(7)
failures = 0
cells = sorted(random.sample(range(94 * 94), 150)) + [(0xB0 - 0xA1) * 94, 3, 9, 94 * 94 - 1]
expected_sizes = {"ascii_8x16": 4096, "ascii_16x32": 16384, "ascii_24x48": 36864, "ascii_32x64": 65536,
                  "hanzi_16x16": 282752, "hanzi_32x32": 1131008, "hanzi_48x48": 2544768, "hanzi_64x64": 4524032}
for k in range(1, 5):
    for kind, w, h, samples in (("ascii", 8, 16, range(256)), ("hanzi", 16, 16, cells)):
        name = "%s_%dx%d" % (kind, w * k, h * k)
        data = open("%s/%s" % (font_dir, name), "rb").read()
        if len(data) != expected_sizes[name]:
            print("%s: %d bytes, expected %d" % (name, len(data), expected_sizes[name]))
            failures += 1
        size = ((w * k + 7) // 8) * h * k
        for s in samples:
            base = base_ascii(s) if kind == "ascii" else base_hanzi(s // 94, s % 94)
            if data[s * size:(s + 1) * size] != scale(base, w, h, k):
                print("%s: glyph %d differs" % (name, s))
                failures += 1
print("font check: %d failures" % failures)
sys.exit(1 if failures else 0)
