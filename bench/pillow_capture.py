"""Reference for bench_capture: the capture pipeline's steps done by Pillow.

Usage: pillow_capture.py FRAME.bgrx WIDTH HEIGHT MAX_WIDTH REPS
Prints one JSON object: for every step the list of CPU seconds of each repetition
(the whole chain also in wall seconds), and the JPEG sizes.
"""
import io
import json
import sys
import time

from PIL import Image, ImageFilter


def main():
    path, w, h, max_w, reps = sys.argv[1], *map(int, sys.argv[2:6])
    data = open(path, "rb").read()
    steps = ("convert", "scale", "blur", "encode_blurred", "encode_sharp",
             "pipeline_blur", "pipeline_sharp", "wall_pipeline_blur")
    times = {k: [] for k in steps}
    sizes = {}
    cpu = time.thread_time
    for _ in range(reps):
        w0 = time.perf_counter()
        t0 = cpu()
        im = Image.frombuffer("RGB", (w, h), data, "raw", "BGRX", 0, 1)
        t1 = cpu()
        if w > max_w:
            im = im.resize((max_w, max(1, int(h * (max_w / w)))), Image.BICUBIC)
        t2 = cpu()
        blurred = im.filter(ImageFilter.GaussianBlur(12))
        t3 = cpu()
        out = io.BytesIO()
        blurred.save(out, "JPEG", quality=82, optimize=True)
        t4 = cpu()
        w1 = time.perf_counter()
        sharp = io.BytesIO()
        im.save(sharp, "JPEG", quality=82, optimize=True)
        t5 = cpu()
        times["convert"].append(t1 - t0)
        times["scale"].append(t2 - t1)
        times["blur"].append(t3 - t2)
        times["encode_blurred"].append(t4 - t3)
        times["encode_sharp"].append(t5 - t4)
        times["pipeline_blur"].append(t4 - t0)
        times["pipeline_sharp"].append((t2 - t0) + (t5 - t4))
        times["wall_pipeline_blur"].append(w1 - w0)
        sizes = {"blurred": out.tell(), "sharp": sharp.tell()}
    result = dict(times)
    result.update({"size_" + k: v for k, v in sizes.items()})
    print(json.dumps(result))


if __name__ == "__main__":
    main()
