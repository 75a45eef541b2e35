#!/usr/bin/python3
# Writes test pictures and what Pillow's bicubic resampler makes of them, as fixtures for
# the picture preparation tests: {name}.png, then {name}.crop.rgb (shorter side to 224,
# middle 224 × 224 window) and {name}.squash.rgb (224 × 224 ignoring the aspect ratio).
#
#   /usr/bin/python3 make_resize_reference.py   (Debian's python3-pil; run in this folder)

import random

from PIL import Image

random.seed(16)


def picture(w, h):
    img = Image.new("RGB", (w, h))
    px = img.load()
    for y in range(h):
        for x in range(w):
            n = random.randint(-40, 40)
            px[x, y] = (max(0, min(255, (x * 255) // w + n)), max(0, min(255, (y * 255) // h - n)),
                        (x * y + n) % 256)
    return img


for name, (w, h) in {"wide": (300, 200), "tall": (260, 380)}.items():
    img = picture(w, h)
    img.save(name + ".png")
    short, long_ = min(w, h), max(w, h)
    size = (224, 224 * long_ // short) if w < h else (224 * long_ // short, 224)
    big = img.resize(size, Image.BICUBIC)
    left, top = (size[0] - 224) // 2, (size[1] - 224) // 2
    with open(name + ".crop.rgb", "wb") as f:
        f.write(big.crop((left, top, left + 224, top + 224)).tobytes())
    with open(name + ".squash.rgb", "wb") as f:
        f.write(img.resize((224, 224), Image.BICUBIC).tobytes())
