"""Writes a tiny random CLAP audio checkpoint and its HTSAT tower references.

Usage: htsat_reference.py <dir>
Writes <dir>/config.json, <dir>/preprocessor_config.json,
<dir>/model.safetensors (f32) and <dir>/reference.safetensors (f64): input
features, patch tokens and embeddings computed in float64 torch from the
tower's steps (the relative-position index and the shift masks built the
usual Swin way, the local views by a strided convolution, the pooling as a
plain mean), on the f32 values the checkpoint stores.
"""
import json
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from open_clip_reference import write  # noqa: E402

SPEC, MELS, PATCH, WIDTH, DEPTHS, HEADS, WINDOW = 64, 16, 4, 32, [2, 2], [2, 4], 4
HIDDEN, PROJ, MLP_RATIO, AFF_R, EPS = 64, 32, 4.0, 4, 1e-5
FRAMES = 101  # 1 s at 16 kHz, hop 160


def weights(g):
    rnd = lambda *shape, scale=0.1: torch.randn(*shape, generator=g, dtype=torch.float64) * scale
    w = {}

    def norm(p, n):
        w[p + ".weight"] = 1 + rnd(n)
        w[p + ".bias"] = rnd(n)

    def linear(p, i, o, bias=True):
        w[p + ".weight"] = rnd(o, i, scale=i ** -0.5)
        if bias:
            w[p + ".bias"] = rnd(o)

    def batch_norm(p, n):
        w[p + ".running_mean"] = rnd(n)
        w[p + ".running_var"] = 0.5 + torch.rand(n, generator=g, dtype=torch.float64)
        norm(p, n)

    def conv(p, i, o, kh, kw):
        w[p + ".weight"] = rnd(o, i, kh, kw, scale=(i * kh * kw) ** -0.5)
        w[p + ".bias"] = rnd(o)

    e = "audio_model.audio_encoder."
    batch_norm(e + "batch_norm", MELS)
    # The mel input is around -40 dB with a spread of 20; the running
    # statistics roughly normalise it.
    w[e + "batch_norm.running_mean"] = -40 + rnd(MELS, scale=2.0)
    w[e + "batch_norm.running_var"] = 400 + rnd(MELS, scale=20.0)
    pe = e + "patch_embed."
    conv(pe + "proj", 1, WIDTH, PATCH, PATCH)
    conv(pe + "mel_conv2d", 1, WIDTH, PATCH, 3 * PATCH)
    inner = WIDTH // AFF_R
    for att, idx in (("local_att", (0, 1, 3, 4)), ("global_att", (1, 2, 4, 5))):
        p = pe + "fusion_model." + att + "."
        conv(p + str(idx[0]), WIDTH, inner, 1, 1)
        batch_norm(p + str(idx[1]), inner)
        conv(p + str(idx[2]), inner, WIDTH, 1, 1)
        batch_norm(p + str(idx[3]), WIDTH)
    norm(pe + "norm", WIDTH)
    for i, depth in enumerate(DEPTHS):
        d = WIDTH * 2 ** i
        m = int(MLP_RATIO * d)
        for j in range(depth):
            p = f"{e}layers.{i}.blocks.{j}."
            norm(p + "layernorm_before", d)
            for name in ("query", "key", "value"):
                linear(p + "attention.self." + name, d, d)
            w[p + "attention.self.relative_position_bias_table"] = rnd(
                (2 * WINDOW - 1) ** 2, HEADS[i], scale=0.5)
            linear(p + "attention.output.dense", d, d)
            norm(p + "layernorm_after", d)
            linear(p + "intermediate.dense", d, m)
            linear(p + "output.dense", m, d)
        if i + 1 < len(DEPTHS):
            norm(f"{e}layers.{i}.downsample.norm", 4 * d)
            linear(f"{e}layers.{i}.downsample.reduction", 4 * d, 2 * d, bias=False)
    norm(e + "norm", HIDDEN)
    linear("audio_projection.linear1", HIDDEN, PROJ)
    linear("audio_projection.linear2", PROJ, PROJ)
    return {k: v.to(torch.float32).to(torch.float64) for k, v in w.items()}


def resize_matrix(target, frames):
    """The bicubic weights, built in f32 as the tower builds them."""
    f32 = np.float32
    m = np.zeros((target, frames), dtype=np.float32)
    step = f32(frames - 1) / f32(target - 1) if target >= 2 else f32(0)
    a = lambda u: ((f32(-0.75) * u + f32(3.75)) * u - f32(6)) * u + f32(3)
    b = lambda u: (f32(1.25) * u - f32(2.25)) * u * u + f32(1)
    for i in range(target):
        x = f32(i) * step
        k = int(np.floor(x))
        t = f32(x - np.floor(x))
        for j, weight in enumerate((a(f32(1) + t), b(t), b(f32(1) - t), a(f32(2) - t))):
            m[i, min(max(k - 1 + j, 0), frames - 1)] += weight
    return torch.from_numpy(m).to(torch.float64)


def batch_norm(x, w, p):
    return F.batch_norm(x, w[p + ".running_mean"], w[p + ".running_var"], w[p + ".weight"],
                        w[p + ".bias"], False, 0.0, EPS)


def layer_norm(x, w, p):
    return F.layer_norm(x, (x.shape[-1],), w[p + ".weight"], w[p + ".bias"], EPS)


def linear(x, w, p):
    return F.linear(x, w[p + ".weight"], w.get(p + ".bias"))


def aff(x, r, w, p):
    s = x + r
    c = lambda t, q: F.conv2d(t, w[q + ".weight"], w[q + ".bias"])
    local = batch_norm(c(F.relu(batch_norm(c(s, p + "local_att.0"), w, p + "local_att.1")),
                         p + "local_att.3"), w, p + "local_att.4")
    g = F.adaptive_avg_pool2d(s, 1)
    glob = batch_norm(c(F.relu(batch_norm(c(g, p + "global_att.1"), w, p + "global_att.2")),
                        p + "global_att.4"), w, p + "global_att.5")
    a = torch.sigmoid(local + glob)
    return 2 * x * a + 2 * r * (1 - a)


def patch_embed(image, flags, w):
    p = "audio_model.audio_encoder.patch_embed."
    b = image.shape[0]
    glob = F.conv2d(image[:, :1], w[p + "proj.weight"], w[p + "proj.bias"], stride=PATCH)
    views = image[:, 1:4].reshape(b * 3, 1, SPEC, SPEC)
    local = F.conv2d(views, w[p + "mel_conv2d.weight"], w[p + "mel_conv2d.bias"],
                     stride=(PATCH, 3 * PATCH))
    _, f, oh, ow = local.shape
    local = local.reshape(b, 3, f, oh, ow).permute(0, 2, 3, 1, 4).reshape(b, f, oh, 3 * ow)
    local = F.pad(local, (0, glob.shape[-1] - local.shape[-1]))
    fused = aff(glob, local, w, p + "fusion_model.")
    m = torch.tensor(flags, dtype=torch.float64).view(b, 1, 1, 1)
    y = m * fused + (1 - m) * glob
    return layer_norm(y.flatten(2).transpose(1, 2), w, p + "norm")


def partition(x, ws):
    b, h, wd, c = x.shape
    x = x.view(b, h // ws, ws, wd // ws, ws, c).permute(0, 1, 3, 2, 4, 5)
    return x.reshape(-1, ws, ws, c)


def position_index(ws):
    coords = torch.stack(torch.meshgrid(torch.arange(ws), torch.arange(ws), indexing="ij"))
    flat = coords.flatten(1)
    rel = (flat[:, :, None] - flat[:, None, :]).permute(1, 2, 0) + (ws - 1)
    return (rel[..., 0] * (2 * ws - 1) + rel[..., 1]).flatten()


def shift_mask(h, wd, ws, shift):
    img = torch.zeros(1, h, wd, 1, dtype=torch.float64)
    count = 0
    for hs in (slice(0, -ws), slice(-ws, -shift), slice(-shift, None)):
        for wsl in (slice(0, -ws), slice(-ws, -shift), slice(-shift, None)):
            img[:, hs, wsl, :] = count
            count += 1
    windows = partition(img, ws).reshape(-1, ws * ws)
    diff = windows.unsqueeze(1) - windows.unsqueeze(2)
    return diff.masked_fill(diff != 0, -100.0)


def block(x, w, p, h, wd, heads, shift):
    b, L, d = x.shape
    ws = min(WINDOW, h, wd)
    n = ws * ws
    hd = d // heads
    y = layer_norm(x, w, p + "layernorm_before").view(b, h, wd, d)
    if shift:
        y = torch.roll(y, (-shift, -shift), (1, 2))
    win = partition(y, ws).reshape(-1, n, d)
    split = lambda t: t.reshape(-1, n, heads, hd).transpose(1, 2)
    q = split(linear(win, w, p + "attention.self.query"))
    k = split(linear(win, w, p + "attention.self.key"))
    v = split(linear(win, w, p + "attention.self.value"))
    scores = q @ k.transpose(-2, -1) / math.sqrt(hd)
    table = w[p + "attention.self.relative_position_bias_table"]
    bias = table[position_index(ws)].view(n, n, heads).permute(2, 0, 1)
    scores = scores + bias.unsqueeze(0)
    if shift:
        mask = shift_mask(h, wd, ws, shift)
        nw = mask.shape[0]
        scores = (scores.view(-1, nw, heads, n, n) + mask[None, :, None]).view(-1, heads, n, n)
    ctx = (torch.softmax(scores, -1) @ v).transpose(1, 2).reshape(-1, n, d)
    a = linear(ctx, w, p + "attention.output.dense").view(b, h // ws, wd // ws, ws, ws, d)
    a = a.permute(0, 1, 3, 2, 4, 5).reshape(b, h, wd, d)
    if shift:
        a = torch.roll(a, (shift, shift), (1, 2))
    x = x + a.reshape(b, L, d)
    m = F.gelu(linear(layer_norm(x, w, p + "layernorm_after"), w, p + "intermediate.dense"))
    return x + linear(m, w, p + "output.dense")


def merge(x, w, p, h, wd):
    b, _, d = x.shape
    x = x.view(b, h, wd, d)
    x = torch.cat([x[:, 0::2, 0::2], x[:, 1::2, 0::2], x[:, 0::2, 1::2], x[:, 1::2, 1::2]], -1)
    x = layer_norm(x.reshape(b, -1, 4 * d), w, p + "norm")
    return linear(x, w, p + "reduction")


def tower(features, flags, w, activation):
    e = "audio_model.audio_encoder."
    x = batch_norm(features.transpose(1, 3), w, e + "batch_norm").transpose(1, 3)
    r = SPEC // MELS
    target = SPEC * r
    if x.shape[2] != target:
        m = resize_matrix(target, x.shape[2])
        x = torch.einsum("lt,abtd->abld", m, x)
    b, c, t, f = x.shape
    image = x.reshape(b, c * r, t // r, f).permute(0, 1, 3, 2).reshape(b, c, f * r, t // r)
    tokens = patch_embed(image, flags, w)
    h = wd = SPEC // PATCH
    x = tokens
    for i, depth in enumerate(DEPTHS):
        hi, wi = h >> i, wd >> i
        for j in range(depth):
            shift = WINDOW // 2 if (j % 2 == 1 and WINDOW < min(hi, wi)) else 0
            x = block(x, w, f"{e}layers.{i}.blocks.{j}.", hi, wi, HEADS[i], shift)
        if i + 1 < len(DEPTHS):
            x = merge(x, w, f"{e}layers.{i}.downsample.", hi, wi)
    pooled = layer_norm(x, w, e + "norm").mean(1)
    hidden = linear(pooled, w, "audio_projection.linear1")
    hidden = F.relu(hidden) if activation == "relu" else F.gelu(hidden)
    out = linear(hidden, w, "audio_projection.linear2")
    return tokens, out / out.norm(dim=-1, keepdim=True).clamp(min=1e-12)


def main():
    out = sys.argv[1]
    g = torch.Generator().manual_seed(60)
    w = weights(g)
    write(out + "/model.safetensors", w, "F32")
    audio = {
        "model_type": "clap_audio_model", "depths": DEPTHS, "num_attention_heads": HEADS,
        "window_size": WINDOW, "spec_size": SPEC, "patch_size": PATCH,
        "patch_stride": [PATCH, PATCH], "num_mel_bins": MELS,
        "patch_embeds_hidden_size": WIDTH, "hidden_size": HIDDEN, "mlp_ratio": MLP_RATIO,
        "projection_dim": PROJ, "projection_hidden_act": "relu", "hidden_act": "gelu",
        "layer_norm_eps": EPS, "enable_fusion": True, "patch_embed_input_channels": 1,
        "aff_block_r": AFF_R,
    }
    with open(out + "/config.json", "w") as f:
        json.dump({"model_type": "clap_audio_model", "audio_config": audio}, f)
    with open(out + "/preprocessor_config.json", "w") as f:
        json.dump({"feature_size": MELS, "sampling_rate": 16000, "fft_window_size": 256,
                   "hop_length": 160, "frequency_min": 50, "frequency_max": 8000,
                   "max_length_s": 1}, f)
    mel = lambda *shape: (torch.randn(*shape, generator=g, dtype=torch.float64) * 20 - 40).to(
        torch.float32).to(torch.float64)
    features = mel(2, 4, FRAMES, MELS)
    exact = mel(1, 4, SPEC * (SPEC // MELS), MELS)
    tokens, embed = tower(features, [True, False], w, "relu")
    _, embed_gelu = tower(features, [True, False], w, "gelu")
    _, embed_exact = tower(exact, [True], w, "relu")
    write(out + "/reference.safetensors", {
        "features": features, "tokens": tokens, "embed": embed, "embed_gelu": embed_gelu,
        "features_exact": exact, "embed_exact": embed_exact,
        "resize_101_256": resize_matrix(256, FRAMES),
    }, "F64")


if __name__ == "__main__":
    main()
