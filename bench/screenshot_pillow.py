#!/usr/bin/python3
"""Times Pillow's LANCZOS resize and JPEG save on the same pixels as bench_screenshot.

Usage: screenshot_pillow.py RAW_RGBA WIDTH HEIGHT OUT_WIDTH OUT_HEIGHT ITERATIONS
Prints one JSON object of median and minimum times in milliseconds.
"""
import io
import json
import statistics
import sys
import time

from PIL import Image


def timed(fn, n):
    times = []
    result = fn()  # warm-up, as in bench_screenshot
    for _ in range(n):
        start = time.perf_counter()
        result = fn()
        times.append((time.perf_counter() - start) * 1000.0)
    return result, {"median_ms": statistics.median(times), "min_ms": min(times)}


def main():
    path, w, h, ow, oh, n = sys.argv[1], *map(int, sys.argv[2:7])
    with open(path, "rb") as f:
        rgba = Image.frombytes("RGBA", (w, h), f.read())
    rgb = rgba.convert("RGB")
    out = {"pillow": Image.__version__}
    small, out["resize_rgba"] = timed(lambda: rgba.resize((ow, oh), Image.LANCZOS), n)
    small_rgb, out["resize_rgb"] = timed(lambda: rgb.resize((ow, oh), Image.LANCZOS), n)

    def save():
        buf = io.BytesIO()
        small_rgb.save(buf, "JPEG", quality=80, subsampling=0)
        return buf.getvalue()

    data, out["jpeg"] = timed(save, n)
    out["jpeg_bytes"] = len(data)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
