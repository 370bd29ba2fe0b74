"""The numpy port of the image preprocessing, for tests and benchmarks.

Usage: preprocess_reference.py <op> <inputs.safetensors> <outputs.safetensors>
       preprocess_reference.py bench <raw uint8 file> <n> <h> <w> <side>
  preprocess: image.<i> [h, w, c] stored values, depth.<i>, side, mean, std
              -> pixels [n, 3, side, side]
  normalise:  rgb8.<i> [s, s, 3] 8-bit values, mean, std -> pixels.<i>
The resize is the same Catmull-Rom (Keys a = -0.5) as separable weight
matrices in float32; the padding composites on white in float32.
"""
import json
import struct
import sys

import numpy as np

DTYPES = {"F32": np.float32, "F64": np.float64}


def read(path):
    with open(path, "rb") as f:
        data = f.read()
    (n,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + n])
    body = data[8 + n:]
    out = {}
    for name, meta in header.items():
        if name == "__metadata__":
            continue
        begin, end = meta["data_offsets"]
        out[name] = np.frombuffer(body[begin:end], dtype=DTYPES[meta["dtype"]]).reshape(
            meta["shape"]).copy()
    return out


def write(path, arrays):
    header, blobs, offset = {}, [], 0
    for name in sorted(arrays):
        raw = np.ascontiguousarray(arrays[name], dtype=np.float64).tobytes()
        header[name] = {"dtype": "F64", "shape": list(arrays[name].shape),
                        "data_offsets": [offset, offset + len(raw)]}
        blobs.append(raw)
        offset += len(raw)
    text = json.dumps(header).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for raw in blobs:
            f.write(raw)


def keys(x):
    a = -0.5
    x = np.abs(x)
    return np.where(x < 1, ((a + 2) * x - (a + 3)) * x * x + 1,
                    np.where(x < 2, ((a * x - 5 * a) * x + 8 * a) * x - 4 * a, 0.0))


def weights(n_in, n_out):
    """[n_out, n_in] float32: row x holds output sample x's normalised taps."""
    m = np.zeros((n_out, n_in), dtype=np.float64)
    scale = n_in / n_out
    fscale = max(scale, 1.0)
    support = 2.0 * fscale
    for x in range(n_out):
        center = (x + 0.5) * scale
        lo = max(int(center - support + 0.5), 0)
        hi = min(int(center + support + 0.5), n_in)
        idx = np.arange(lo, hi)
        k = keys((idx - center + 0.5) / fscale)
        total = k.sum()
        m[x, lo:hi] = k / total if total != 0 else 0
    return m.astype(np.float32)


def rgba8(img, depth):
    v = img.astype(np.int64)
    if depth == 16:
        v = v >> 8
    c = v.shape[2]
    if c == 1:
        v = np.concatenate([v, v, v, np.full_like(v, 255)], 2)
    elif c == 2:
        v = np.concatenate([v[..., :1]] * 3 + [v[..., 1:]], 2)
    elif c == 3:
        v = np.concatenate([v, np.full_like(v[..., :1], 255)], 2)
    return v.astype(np.uint8)


def pad(img, depth):
    h, w = img.shape[:2]
    d = max(w, h)
    canvas = np.full((d, d, 3), 255, dtype=np.uint8)
    src = rgba8(img, depth)
    top, left = (d - h) // 2, (d - w) // 2
    region = canvas[top:top + h, left:left + w]
    a = src[..., 3:].astype(np.float32) / np.float32(255)
    cs = src[..., :3].astype(np.float32) / np.float32(255)
    cc = region.astype(np.float32) / np.float32(255)
    blended = ((cs * a + cc * np.float32(1) * (np.float32(1) - a)) / np.float32(1)
               * np.float32(255)).astype(np.uint8)
    alpha = src[..., 3:]
    out = np.where(alpha == 0, region, np.where(alpha == 255, src[..., :3], blended))
    canvas[top:top + h, left:left + w] = out
    return canvas


def resize(img, side, depth, wh=None, wv=None):
    h, w, c = img.shape
    wh = weights(w, side) if wh is None else wh
    wv = weights(h, side) if wv is None else wv
    # Contiguous planes: numpy hands those to BLAS, a strided view it does not.
    x = np.ascontiguousarray(img.astype(np.float32).transpose(2, 0, 1))
    out = (wv @ (x @ wh.T)).transpose(1, 2, 0)
    top = 65535 if depth == 16 else 255
    return np.clip(np.floor(out + np.float32(0.5)), 0, top)


def normalise(rgb, mean, std):
    v = rgb.astype(np.float32)
    mean = mean.astype(np.float32)
    std = std.astype(np.float32)
    return ((v / np.float32(255) - mean) / std).transpose(2, 0, 1)


def preprocess(t):
    side = int(t["side"][0])
    mean, std = t["mean"], t["std"]
    n = len([k for k in t if k.startswith("image.")])
    out = []
    for i in range(n):
        img, depth = t[f"image.{i}"], int(t[f"depth.{i}"][0])
        if img.shape[0] != img.shape[1]:
            img, depth = pad(img, depth), 8
        r = resize(img, side, depth)
        out.append(normalise(rgba8(r, depth)[..., :3], mean, std))
    return {"pixels": np.stack(out)}


def bench(raw, n, h, w, side):
    """Seconds to preprocess n 8-bit RGB images of h x w read from `raw`."""
    import time
    images = np.fromfile(raw, dtype=np.uint8).reshape(n, h, w, 3)
    mean = np.array([0.48145466, 0.4578275, 0.40821073], dtype=np.float32)
    std = np.array([0.26862954, 0.26130258, 0.27577711], dtype=np.float32)
    d = max(h, w)
    wm = weights(d, side)
    start = time.perf_counter()
    out = np.empty((n, 3, side, side), dtype=np.float32)
    for i in range(n):
        img = images[i]
        if h != w:
            img = pad(img, 8)
        out[i] = normalise(resize(img, side, 8, wm, wm).astype(np.uint8), mean, std)
    return time.perf_counter() - start


def main():
    if sys.argv[1] == "bench":
        raw, n, h, w, side = sys.argv[2], *map(int, sys.argv[3:7])
        print(f"{bench(raw, n, h, w, side):.6f}")
        return
    op, src, dst = sys.argv[1:4]
    t = read(src)
    if op == "preprocess":
        write(dst, preprocess(t))
    elif op == "normalise":
        n = len([k for k in t if k.startswith("rgb8.")])
        write(dst, {f"pixels.{i}": normalise(t[f"rgb8.{i}"], t["mean"], t["std"])
                    for i in range(n)})
    else:
        raise SystemExit(f"unknown op {op}")


if __name__ == "__main__":
    main()
