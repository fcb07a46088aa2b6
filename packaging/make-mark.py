#!/usr/bin/env python3
"""Draws the brand mark: a green disc with a white, slanted "Z" whose middle stroke
ends in a clock hand's dot. Writes src/ui/assets/zem-mark.png (256x256) and the
themed icon sizes under packaging/icons/ (16 to 32 pixels for Windows' small icons, simplified
to read at that size). Needs Pillow (python3-pil)."""
import os
import sys
from PIL import Image, ImageDraw

GREEN = (11, 122, 75, 255)
DARK = (9, 102, 63, 255)
WHITE = (255, 255, 255, 255)


def mark(size: int) -> Image.Image:
    s = 4  # draw large, then scale down for smooth edges
    n = size * s
    img = Image.new("RGBA", (n, n), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    # Small sizes (the notification area, title bars, small lists): no inner ring, a bolder
    # and larger Z, so that it still reads at 16 pixels.
    small = size <= 32
    pad = n * (0.02 if small else 0.04)
    d.ellipse([pad, pad, n - pad, n - pad], fill=GREEN)
    if not small:
        inner = n * 0.10
        d.ellipse([inner, inner, n - inner, n - inner], outline=DARK, width=int(n * 0.025))
    # The Z: top bar, diagonal, bottom bar.
    w = n * (0.12 if small else 0.085)
    left, right = (n * 0.27, n * 0.73) if small else (n * 0.30, n * 0.70)
    top, bottom = (n * 0.29, n * 0.71) if small else (n * 0.32, n * 0.68)
    d.rectangle([left, top, right, top + w], fill=WHITE)
    d.rectangle([left, bottom - w, right, bottom], fill=WHITE)
    d.polygon([(right - w * 1.2, top + w), (right, top + w), (left + w * 1.2, bottom - w),
               (left, bottom - w)], fill=WHITE)
    # The tick: a small dot where a clock's hand would point at twelve.
    r = n * (0.055 if small else 0.045)
    cx, cy = n * 0.5, n * (0.155 if small else 0.19)
    d.ellipse([cx - r, cy - r, cx + r, cy + r], fill=WHITE)
    return img.resize((size, size), Image.LANCZOS)


def main() -> int:
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    mark(256).save(os.path.join(root, "src/ui/assets/zem-mark.png"), optimize=True)
    for size in (16, 20, 24, 32, 48, 64, 128, 256):
        mark(size).save(os.path.join(root, f"packaging/icons/zemtally-{size}.png"), optimize=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
