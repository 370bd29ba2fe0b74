"""Writes a tiny random OpenCLIP checkpoint and its tower references.

Usage: open_clip_reference.py <dir>
Writes <dir>/open_clip_config.json, <dir>/open_clip_model.safetensors (f32,
by hand) and <dir>/reference.safetensors (f64): the input pixels and ids,
and the vision (class token and global average pool) and text embeddings,
computed in float64 torch from the towers' steps.
"""
import json
import math
import struct
import sys

import numpy as np
import torch

WIDTH, LAYERS, HEADS, PATCH, IMAGE, EMBED, CONTEXT, VOCAB = 64, 2, 1, 8, 32, 32, 16, 49408
EOT = 49407


def write(path, tensors, dtype):
    np_dtype, name = {"F32": (np.float32, "F32"), "F64": (np.float64, "F64")}[dtype]
    header, blobs, offset = {}, [], 0
    for key in sorted(tensors):
        raw = tensors[key].detach().numpy().astype(np_dtype).tobytes()
        header[key] = {"dtype": name, "shape": list(tensors[key].shape),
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


def block_weights(g, prefix, width, hidden):
    w = {}
    def rnd(*shape, scale=0.1):
        return torch.randn(*shape, generator=g, dtype=torch.float64) * scale
    w[prefix + "ln_1.weight"] = 1 + rnd(width)
    w[prefix + "ln_1.bias"] = rnd(width)
    w[prefix + "attn.in_proj_weight"] = rnd(3 * width, width, scale=width ** -0.5)
    w[prefix + "attn.in_proj_bias"] = rnd(3 * width)
    w[prefix + "attn.out_proj.weight"] = rnd(width, width, scale=width ** -0.5)
    w[prefix + "attn.out_proj.bias"] = rnd(width)
    w[prefix + "ln_2.weight"] = 1 + rnd(width)
    w[prefix + "ln_2.bias"] = rnd(width)
    w[prefix + "mlp.c_fc.weight"] = rnd(hidden, width, scale=width ** -0.5)
    w[prefix + "mlp.c_fc.bias"] = rnd(hidden)
    w[prefix + "mlp.c_proj.weight"] = rnd(width, hidden, scale=hidden ** -0.5)
    w[prefix + "mlp.c_proj.bias"] = rnd(width)
    return w


def layer_norm(x, w, prefix):
    return torch.nn.functional.layer_norm(x, (x.shape[-1],), w[prefix + ".weight"],
                                          w[prefix + ".bias"], 1e-5)


def block(x, w, p, heads, mask):
    b, s, width = x.shape
    d = width // heads
    y = layer_norm(x, w, p + "ln_1")
    qkv = y @ w[p + "attn.in_proj_weight"].T + w[p + "attn.in_proj_bias"]
    qkv = qkv.reshape(b, s, 3, heads, d).permute(2, 0, 3, 1, 4)
    scores = qkv[0] @ qkv[1].transpose(-2, -1) / math.sqrt(d)
    if mask is not None:
        scores = scores + mask
    probs = torch.softmax(scores, -1)
    a = (probs @ qkv[2]).permute(0, 2, 1, 3).reshape(b, s, width)
    x = x + a @ w[p + "attn.out_proj.weight"].T + w[p + "attn.out_proj.bias"]
    h = layer_norm(x, w, p + "ln_2") @ w[p + "mlp.c_fc.weight"].T + w[p + "mlp.c_fc.bias"]
    h = h * torch.sigmoid(1.702 * h)
    return x + h @ w[p + "mlp.c_proj.weight"].T + w[p + "mlp.c_proj.bias"]


def vision(w, pixels, gap):
    x = torch.nn.functional.conv2d(pixels, w["visual.conv1.weight"], stride=PATCH)
    x = x.flatten(2).permute(0, 2, 1)
    cls = w["visual.class_embedding"].view(1, 1, -1).expand(x.shape[0], 1, WIDTH)
    x = torch.cat([cls, x], 1) + w["visual.positional_embedding"]
    x = layer_norm(x, w, "visual.ln_pre")
    for i in range(LAYERS):
        x = block(x, w, f"visual.transformer.resblocks.{i}.", HEADS, None)
    pooled = x[:, 1:].mean(1) if gap else x[:, 0]
    return layer_norm(pooled, w, "visual.ln_post") @ w["visual.proj"]


def text(w, ids):
    seq = ids.shape[1]
    x = w["token_embedding.weight"][ids] + w["positional_embedding"][:seq]
    mask = torch.full((seq, seq), float(np.finfo(np.float32).min), dtype=torch.float64).triu(1)
    for i in range(LAYERS):
        x = block(x, w, f"transformer.resblocks.{i}.", HEADS, mask)
    x = layer_norm(x, w, "ln_final")
    pooled = x[torch.arange(x.shape[0]), ids.argmax(-1)]
    out = pooled @ w["text_projection"]
    return out / out.norm(dim=-1, keepdim=True).clamp(min=1e-12)


def main():
    out = sys.argv[1]
    g = torch.Generator().manual_seed(59)
    rnd = lambda *shape, scale=0.1: torch.randn(*shape, generator=g, dtype=torch.float64) * scale
    grid = IMAGE // PATCH
    w = {
        "visual.conv1.weight": rnd(WIDTH, 3, PATCH, PATCH, scale=0.05),
        "visual.class_embedding": rnd(WIDTH),
        "visual.positional_embedding": rnd(grid * grid + 1, WIDTH),
        "visual.ln_pre.weight": 1 + rnd(WIDTH), "visual.ln_pre.bias": rnd(WIDTH),
        "visual.ln_post.weight": 1 + rnd(WIDTH), "visual.ln_post.bias": rnd(WIDTH),
        "visual.proj": rnd(WIDTH, EMBED, scale=WIDTH ** -0.5),
        "token_embedding.weight": rnd(VOCAB, WIDTH),
        "positional_embedding": rnd(CONTEXT, WIDTH),
        "ln_final.weight": 1 + rnd(WIDTH), "ln_final.bias": rnd(WIDTH),
        "text_projection": rnd(WIDTH, EMBED, scale=WIDTH ** -0.5),
    }
    for i in range(LAYERS):
        w.update(block_weights(g, f"visual.transformer.resblocks.{i}.", WIDTH, 4 * WIDTH))
        w.update(block_weights(g, f"transformer.resblocks.{i}.", WIDTH, 4 * WIDTH))
    # The forward runs on the f32 values the checkpoint stores.
    w = {k: v.to(torch.float32).to(torch.float64) for k, v in w.items()}
    write(out + "/open_clip_model.safetensors", w, "F32")
    config = {
        "model_cfg": {
            "embed_dim": EMBED, "quick_gelu": True,
            "vision_cfg": {"width": WIDTH, "layers": LAYERS, "heads": HEADS,
                           "patch_size": PATCH, "image_size": IMAGE},
            "text_cfg": {"width": WIDTH, "layers": LAYERS, "heads": HEADS,
                         "context_length": CONTEXT, "vocab_size": VOCAB},
        },
        "preprocess_cfg": {"mean": [0.48145466, 0.4578275, 0.40821073],
                           "std": [0.26862954, 0.26130258, 0.27577711]},
    }
    with open(out + "/open_clip_config.json", "w") as f:
        json.dump(config, f)
    pixels = torch.randn(2, 3, IMAGE, IMAGE, generator=g).to(torch.float32).to(torch.float64)
    ids = torch.zeros(3, CONTEXT, dtype=torch.long)
    ids[0, :7] = torch.tensor([49406, 320, 1929, 539, 320, 2368, EOT])
    # A repeated largest id pools at its first place (position 2).
    ids[1, :5] = torch.tensor([49406, 1125, EOT, 530, EOT])
    ids[2] = torch.randint(1, 49000, (CONTEXT,), generator=g)
    ids[2, 0], ids[2, CONTEXT - 1] = 49406, EOT
    ref = {
        "pixels": pixels, "ids": ids.to(torch.float64),
        "vision_cls": vision(w, pixels, False), "vision_gap": vision(w, pixels, True),
        "text": text(w, ids),
    }
    write(out + "/reference.safetensors", ref, "F64")


if __name__ == "__main__":
    main()
