#!/usr/bin/env python3
"""Writes the window's icons (ICO, 32-bit bitmaps with an AND mask) from res/icons' PNGs.

Bitmap entries rather than embedded PNGs, which older Windows and Wine's icon loader read alike.
Only what res/icons holds is read: 8-bit RGBA, not interlaced.
    winui/tools/png_to_ico.py OUT.ico IN.png [IN.png ...]
"""
import struct
import sys
import zlib


def read_png(path):
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert (depth, colour, interlace) == (8, 6, 0), f"{path}: not 8-bit RGBA"
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw, stride, rows, prev = zlib.decompress(idat), width * 4, [], bytearray(width * 4)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b = prev[i]
            c = prev[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append(line)
        prev = line
    return width, height, rows


def icon_image(width, height, rows):
    header = struct.pack("<IiiHHIIiiII", 40, width, height * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels, mask_stride = b"", ((width + 31) // 32) * 4
    mask = b""
    for line in reversed(rows):  # bottom-up
        pixels += b"".join(bytes((line[i + 2], line[i + 1], line[i], line[i + 3]))
                           for i in range(0, len(line), 4))
        bits = bytearray(mask_stride)
        for x in range(width):
            if line[x * 4 + 3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bytes(bits)
    return header + pixels + mask


def main():
    out, sources = sys.argv[1], sys.argv[2:]
    images = [(w, h, icon_image(w, h, rows)) for w, h, rows in map(read_png, sources)]
    offset = 6 + 16 * len(images)
    head = struct.pack("<HHH", 0, 1, len(images))
    body = b""
    for w, h, image in images:
        head += struct.pack("<BBBBHHII", w % 256, h % 256, 0, 0, 1, 32, len(image), offset + len(body))
        body += image
    open(out, "wb").write(head + body)


if __name__ == "__main__":
    main()
