#!/usr/bin/env python3
"""Writes the start-up benchmark's page into a folder: a document and one module script of the
interface bundle's size (about 1.2 MB) that, once evaluated, sizes the overlay and reports it
ready the way the real page does."""
import os
import random
import sys

out = sys.argv[1]
os.makedirs(os.path.join(out, "assets"), exist_ok=True)
with open(os.path.join(out, "index.html"), "w") as f:
    f.write("""<!doctype html>
<html lang="en">
  <head>
    <meta charset="UTF-8" />
    <title>PimVorra</title>
    <script type="module" crossorigin src="/assets/bench-page.js"></script>
  </head>
  <body><div id="root"></div></body>
</html>
""")
random.seed(7)
words = ["render", "store", "message", "provider", "settings", "overlay", "stream", "token"]
parts, size, i = [], 0, 0
while size < 1_200_000:
    w = random.choice(words)
    line = (f"export function {w}{i}(a, b) {{ const x = [a, b, {i}].map(v => String(v) + '{w}');"
            f" return x.join('|'); }}\n")
    parts.append(line)
    size += len(line)
    i += 1
parts.append("""
const channel = window.__PIMVORRA__;
document.getElementById("root").textContent = "bench page";
if (channel && channel.label === "overlay") {
  channel.invoke("resize_overlay", { width: 720, center: true }).then(() => channel.invoke("overlay_ready"));
}
""")
text = "".join(parts)
path = os.path.join(out, "assets", "bench-page.js")
if not os.path.exists(path) or open(path).read() != text:
    with open(path, "w") as f:
        f.write(text)
