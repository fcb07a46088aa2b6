"""The X screen of the Windows checks (Xvfb, 1024x768): dumps read as RGB bytes, pixels of a
colour, what changed between two dumps, and waiting for a condition."""
import struct
import subprocess
import time
import zlib

W, H = 1024, 768


def xwd_rgb(data):
    """The RGB bytes of a screen dump in the X Window Dump format (24 or 32 bits a pixel)."""
    fields = struct.unpack(">25I", data[:100])
    header, width, height = fields[0], fields[4], fields[5]
    byte_order, bpp, stride, ncolors = fields[7], fields[11], fields[12], fields[19]
    if (width, height) != (W, H) or bpp not in (24, 32):
        raise RuntimeError("unexpected screen dump: %dx%d, %d bits" % (width, height, bpp))
    start = header + 12 * ncolors
    out = bytearray(3 * W * H)
    n = bpp // 8
    r, g, b = (2, 1, 0) if byte_order == 0 else (n - 3, n - 2, n - 1)
    for y in range(H):
        row = data[start + y * stride:start + y * stride + n * W]
        o = 3 * W * y
        out[o:o + 3 * W:3] = row[r::n]
        out[o + 1:o + 3 * W:3] = row[g::n]
        out[o + 2:o + 3 * W:3] = row[b::n]
    return bytes(out)


def grab(display=None):
    """The screen of DISPLAY (or of the environment's) as RGB bytes."""
    cmd = ["xwd", "-root", "-silent"] + (["-display", display] if display else [])
    return xwd_rgb(subprocess.run(cmd, capture_output=True, timeout=30).stdout)


def write_png(path, raw):
    def chunk(kind, body):
        c = kind + body
        return struct.pack(">I", len(body)) + c + struct.pack(">I", zlib.crc32(c) & 0xffffffff)
    rows = b"".join(b"\0" + raw[3 * W * y:3 * W * (y + 1)] for y in range(H))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))


def pixels_near(raw, colour, box=(0, 0, W, H), tol=24):
    """The pixels of `raw` within `tol` of `colour` in the box (x0, y0, x1, y1)."""
    x0, y0, x1, y1 = box
    found = []
    for y in range(max(0, y0), min(H, y1)):
        row = raw[3 * W * y:3 * W * (y + 1)]
        for x in range(max(0, x0), min(W, x1)):
            r, g, b = row[3 * x], row[3 * x + 1], row[3 * x + 2]
            if abs(r - colour[0]) <= tol and abs(g - colour[1]) <= tol and abs(b - colour[2]) <= tol:
                found.append((x, y))
    return found


def centre(points):
    xs = sorted(p[0] for p in points)
    ys = sorted(p[1] for p in points)
    return xs[len(xs) // 2], ys[len(ys) // 2]


def changed(a, b, box):
    """How many pixels of the box (x0, y0, x1, y1) differ between two dumps."""
    x0, y0, x1, y1 = box
    n = 0
    for y in range(y0, y1):
        s, e = 3 * (W * y + x0), 3 * (W * y + x1)
        ra, rb = a[s:e], b[s:e]
        if ra != rb:
            n += sum(1 for i in range(0, len(ra), 3) if ra[i:i + 3] != rb[i:i + 3])
    return n


def wait_for(fn, timeout=15, step=0.5):
    """fn's first true answer within `timeout` seconds, or its last answer."""
    end = time.monotonic() + timeout
    while True:
        v = fn()
        if v or time.monotonic() > end:
            return v
        time.sleep(step)
