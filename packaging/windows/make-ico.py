#!/usr/bin/env python3
"""Writes a Windows icon (.ico) from the mark's PNG renderings (packaging/icons/zemtally-N.png,
8-bit RGBA, as packaging/make-mark.py draws them). Images up to 48 pixels go in as 32-bit
bitmaps with their mask, which every reader of icons takes; the larger ones as PNG, as
Windows stores its large icons. Python's standard library only: it runs in every build.

    make-ico.py OUT.ico IN.png...
"""
import struct
import sys
import zlib


def read_rgba(path):
    """(width, height, rows of RGBA bytes) of a non-interlaced 8-bit RGBA PNG."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise SystemExit("%s: not a PNG" % path)
    pos, idat, head = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            head = struct.unpack(">IIBBBBB", chunk)
        elif kind == b"IDAT":
            idat += chunk
    width, height, depth, colour, _, _, interlace = head
    if depth != 8 or colour != 6 or interlace:
        raise SystemExit("%s: not an 8-bit RGBA PNG without interlacing" % path)
    raw, stride, rows, prev = zlib.decompress(idat), width * 4, [], bytearray(width * 4)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b = prev[i]
            c = prev[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return width, height, rows, data


def bitmap(width, height, rows):
    """The icon's DIB: a BITMAPINFOHEADER of twice the height, BGRA rows bottom up, then the
    mask (a bit set where the pixel is fully transparent), rows padded to 32 bits."""
    head = struct.pack("<IiiHHIIiiII", 40, width, 2 * height, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels, mask = b"", b""
    mask_stride = (width + 31) // 32 * 4
    for row in reversed(rows):
        bgra = bytearray(row)
        bgra[0::4], bgra[2::4] = row[2::4], row[0::4]
        pixels += bytes(bgra)
        bits = bytearray(mask_stride)
        for x in range(width):
            if row[4 * x + 3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bytes(bits)
    return head + pixels + mask


def main():
    if len(sys.argv) < 3:
        raise SystemExit("usage: make-ico.py OUT.ico IN.png...")
    images = []
    for path in sys.argv[2:]:
        width, height, rows, png = read_rgba(path)
        images.append((width, height, png if width >= 64 else bitmap(width, height, rows)))
    images.sort(key=lambda i: i[0])
    offset = 6 + 16 * len(images)
    head, body = struct.pack("<HHH", 0, 1, len(images)), b""
    for width, height, data in images:
        head += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(data),
                            offset + len(body))
        body += data
    with open(sys.argv[1], "wb") as f:
        f.write(head + body)
    return 0


if __name__ == "__main__":
    sys.exit(main())
