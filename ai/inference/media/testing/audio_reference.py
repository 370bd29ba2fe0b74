"""The numpy port of the CLAP audio features, and the WAV writer of the tests.

Usage: audio_reference.py <op> <inputs.safetensors> <output>
  wav:      wav.<i>.samples [frames, channels] integers, wav.<i>.meta [bits, rate]
            -> <output>/<i>.wav written with Python's wave module
  parts:    config, clip.<i>, rate.<i> -> resampled.<i> (to the model's rate),
            window, bank [M, K], spectrogram.<i> (of clip.<i> as given)
  features: config, clip.<i>, rate.<i> -> features [n, 4, T, M]
       audio_reference.py bench <raw f32 file> <n> <len> <rate> <config values>
config is [M, R, N, H, frequency_min, frequency_max, L]. Every transcendental
value comes from Python's math (numpy's own cos and log10 differ from
glibc's in the last bit); sums run in the order of the algorithm, one bin
after the other, never through np.sum or a matrix product; elementwise
numpy operations round each result once, as scalar code does.
"""
import math
import sys
import wave

import numpy as np

from preprocess_reference import read, write


def write_wav(path, samples, bits, rate):
    v = samples.astype(np.int64)
    if bits == 8:
        raw = (v + 128).astype(np.uint8).tobytes()
    elif bits == 16:
        raw = v.astype("<i2").tobytes()
    else:
        u = (v & 0xFFFFFF).astype("<u4").reshape(-1, 1).view(np.uint8).reshape(-1, 4)[:, :3]
        raw = u.tobytes()
    with wave.open(path, "wb") as w:
        w.setnchannels(v.shape[1])
        w.setsampwidth(bits // 8)
        w.setframerate(rate)
        w.writeframes(raw)


class Config:
    def __init__(self, values):
        m, r, n, h, fmin, fmax, length = [float(x) for x in values]
        self.m, self.r, self.n, self.h = int(m), int(r), int(n), int(h)
        self.fmin, self.fmax, self.length = fmin, fmax, int(length)
        self.s = self.r * self.length
        self.t = self.s // self.h + 1


def round_count(x):
    if not x > 0:
        return 0
    t = math.floor(x)
    return int(t) + (1 if x - t >= 0.5 else 0)


def resample(s, a, b):
    s = s.astype(np.float32)
    if a == b or len(s) == 0:
        return s.copy()
    ratio = float(b) / float(a)
    n = round_count(float(len(s)) * ratio)
    pos = np.arange(n, dtype=np.float64) / ratio
    j = np.floor(pos)
    last = len(s) - 1
    i0 = np.minimum(j.astype(np.int64), last)
    i1 = np.minimum(j.astype(np.int64) + 1, last)
    frac = (pos - j).astype(np.float32)
    return s[i0] + (s[i1] - s[i0]) * frac


def hann(n):
    return np.array([0.5 - 0.5 * math.cos(2.0 * math.pi * i / n) for i in range(n)])


def mel_of(f):
    return 2595.0 * math.log10(1.0 + f / 700.0)


def bank(c):
    half = c.n // 2
    k = half + 1
    half_rate = float(c.r // 2)
    f = np.array([float(i) * half_rate / float(half) for i in range(k)])
    lo, hi = mel_of(c.fmin), mel_of(c.fmax)
    p = [700.0 * (math.pow(10.0, (float(i) * (hi - lo) / float(c.m + 1) + lo) / 2595.0) - 1.0)
         for i in range(c.m + 2)]
    d = [p[i + 1] - p[i] for i in range(c.m + 1)]
    w = np.zeros((c.m, k))
    with np.errstate(all="ignore"):
        for m in range(c.m):
            rise = (f - p[m]) / np.float64(d[m])
            fall = (np.float64(p[m + 2]) - f) / np.float64(d[m + 1])
            w[m] = np.fmax(0.0, np.fmin(rise, fall))
    return w


def twiddles(size):
    theta = -2.0 * math.pi / size
    wr, wi = math.cos(theta), math.sin(theta)
    tr, ti, out_r, out_i = 1.0, 0.0, [], []
    for _ in range(size // 2):
        out_r.append(tr)
        out_i.append(ti)
        tr, ti = tr * wr - ti * wi, tr * wi + ti * wr
    return np.array(out_r), np.array(out_i)


def spectrogram(signal, c, window, w):
    x = signal.astype(np.float64)
    n, half, k = len(x), c.n // 2, c.n // 2 + 1
    frames = n // c.h + 1
    q = np.arange(frames)[:, None] * c.h + np.arange(c.n)[None, :] - half
    q = np.where(q < 0, -q, q)
    q = np.where(q >= n, 2 * (n - 1) - q, q)
    re = x[q] * window[None, :]
    bits = c.n.bit_length() - 1
    rev = [int(format(i, f"0{bits}b")[::-1], 2) for i in range(c.n)]
    re = re[:, rev]
    im = np.zeros_like(re)
    size = 2
    while size <= c.n:
        h = size // 2
        twr, twi = twiddles(size)
        re = re.reshape(frames, c.n // size, size)
        im = im.reshape(frames, c.n // size, size)
        ur, ui = re[..., :h].copy(), im[..., :h].copy()
        vr, vi = re[..., h:], im[..., h:]
        tr = twr * vr - twi * vi
        ti = twr * vi + twi * vr
        re = np.concatenate([ur + tr, ur - tr], axis=2).reshape(frames, c.n)
        im = np.concatenate([ui + ti, ui - ti], axis=2).reshape(frames, c.n)
        size *= 2
    power = re[:, :k] * re[:, :k] + im[:, :k] * im[:, :k]
    acc = np.zeros((frames, c.m))
    for b in range(k):
        acc = acc + w[:, b][None, :] * power[:, b][:, None]
    acc = np.where((acc < 1e-10) | np.isnan(acc), 1e-10, acc)
    return np.array([10.0 * math.log10(v) for v in acc.ravel()]).reshape(frames, c.m)


def fusion(clip, rate, c, window, w):
    y = resample(clip, rate, c.r)
    n = len(y)
    if n <= c.s:
        padded = np.zeros(c.s, dtype=np.float32)
        copies = max(c.s // n, 1)
        padded[:copies * n] = np.tile(y, copies)
        e = spectrogram(padded, c, window, w)
        return np.stack([e] * 4).astype(np.float32)
    e = spectrogram(y, c, window, w)
    f = e.shape[0]
    if f == c.t:
        return np.stack([e] * 4).astype(np.float32)
    cand = f - c.t + 1
    q, r = cand // 3, cand % 3
    sizes = [q + (1 if r > 0 else 0), q + (1 if r > 1 else 0), q]
    middle = sizes[0] if sizes[1] > 0 else 0
    back = sizes[0] + sizes[1] if sizes[2] > 0 else 0
    t = np.arange(c.t, dtype=np.float64)
    src = np.maximum(0.0, (t + 0.5) * float(f) / float(c.t) - 0.5)
    j = np.floor(src)
    a = np.minimum(j.astype(np.int64), f - 1)
    b = np.minimum(j.astype(np.int64) + 1, f - 1)
    frac = (src - j)[:, None]
    shrunk = e[a] + (e[b] - e[a]) * frac
    return np.stack([shrunk, e[0:c.t], e[middle:middle + c.t],
                     e[back:back + c.t]]).astype(np.float32)


def clips_of(t):
    n = len([k for k in t if k.startswith("clip.")])
    return [(t[f"clip.{i}"].astype(np.float32), int(t[f"rate.{i}"][0])) for i in range(n)]


def bench(raw, n, length, rate, values):
    """Seconds for the features of n clips of `length` samples read from `raw`."""
    import time
    c = Config(values)
    clips = np.fromfile(raw, dtype=np.float32).reshape(n, length)
    start = time.perf_counter()
    window, w = hann(c.n), bank(c)
    for i in range(n):
        fusion(clips[i], rate, c, window, w)
    return time.perf_counter() - start


def main():
    if sys.argv[1] == "bench":
        raw, n, length, rate = sys.argv[2], *map(int, sys.argv[3:6])
        print(f"{bench(raw, n, length, rate, sys.argv[6:13]):.6f}")
        return
    op, src, dst = sys.argv[1:4]
    t = read(src)
    if op == "wav":
        n = len([k for k in t if k.endswith(".samples")])
        for i in range(n):
            bits, rate = (int(v) for v in t[f"wav.{i}.meta"])
            write_wav(f"{dst}/{i}.wav", t[f"wav.{i}.samples"], bits, rate)
        return
    c = Config(t["config"])
    window, w = hann(c.n), bank(c)
    if op == "parts":
        out = {"window": window, "bank": w}
        for i, (clip, rate) in enumerate(clips_of(t)):
            out[f"resampled.{i}"] = resample(clip, rate, c.r)
            out[f"spectrogram.{i}"] = spectrogram(clip, c, window, w)
        write(dst, out)
    elif op == "features":
        write(dst, {"features": np.stack([fusion(clip, rate, c, window, w)
                                          for clip, rate in clips_of(t)])})
    else:
        raise SystemExit(f"unknown op {op}")


if __name__ == "__main__":
    main()
