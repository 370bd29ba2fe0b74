"""Numerical references for the encoder block tests, from python3-torch.

Usage: torch_reference.py <op> <inputs.safetensors> <outputs.safetensors>
Tensors travel as safetensors files read and written with the standard
library and numpy; every computation is plain torch in float64 unless the
op says otherwise.
"""
import json
import struct
import sys

import numpy as np
import torch

DTYPES = {"F32": np.float32, "F64": np.float64, "I64": np.int64, "F16": np.float16}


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
        arr = np.frombuffer(body[begin:end], dtype=DTYPES[meta["dtype"]]).reshape(meta["shape"])
        out[name] = torch.from_numpy(arr.copy())
    return out


def write(path, tensors):
    header, blobs, offset = {}, [], 0
    for name in sorted(tensors):
        arr = tensors[name].detach().to(torch.float64).contiguous().numpy()
        raw = arr.tobytes()
        header[name] = {"dtype": "F64", "shape": list(arr.shape),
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


def attention(t):
    # qkv [B, S, 3 * H * D], heads in t["heads"], additive mask broadcast.
    qkv = t["qkv"].double()
    heads = int(t["heads"].item())
    b, s, three_hidden = qkv.shape
    hidden = three_hidden // 3
    d = hidden // heads
    q, k, v = (qkv[..., i * hidden:(i + 1) * hidden].reshape(b, s, heads, d).transpose(1, 2)
               for i in range(3))
    scores = q @ k.transpose(-1, -2) / (d ** 0.5) + t["mask"].double()
    out = torch.softmax(scores, dim=-1) @ v
    return {"out": out.transpose(1, 2).reshape(b, s, hidden)}


def pooling(t):
    h = t["hidden"].double()
    m = t["mask"].double()
    me = m.unsqueeze(-1)
    out = {}
    mean = (h * me).sum(1) / me.sum(1).clamp(min=1.0)
    out["mean"] = torch.nn.functional.normalize(mean, p=2, dim=-1, eps=1e-12)
    out["cls"] = torch.nn.functional.normalize(h[:, 0], p=2, dim=-1, eps=1e-12)
    mx = h.masked_fill(me == 0, -1e30).max(1).values
    out["max"] = torch.nn.functional.normalize(mx, p=2, dim=-1, eps=1e-12)
    w = torch.arange(1, h.shape[1] + 1, dtype=torch.float64).reshape(1, -1, 1)
    wm = me * w
    wmean = (h * wm).sum(1) / wm.sum(1).clamp(min=1.0)
    out["weighted_mean"] = torch.nn.functional.normalize(wmean, p=2, dim=-1, eps=1e-12)
    return out


def layer_norm(t):
    x = t["x"].double()
    weight = t["weight"].double()
    bias = t["bias"].double() if "bias" in t else None
    eps = float(t["eps"].item())
    return {"y": torch.nn.functional.layer_norm(x, (x.shape[-1],), weight, bias, eps)}


def pooled(hidden, mask):
    out = pooling({"hidden": hidden, "mask": mask})
    out["hidden"] = hidden
    return out


def bert(t):
    # Post-norm BERT from its checkpoint tensors ("w.<name>"), ids, mask.
    w = {k[2:]: v.double() for k, v in t.items() if k.startswith("w.")}
    ids = t["ids"].long()
    mask = t["mask"].double()
    heads = int(t["heads"].item())
    layers = int(t["layers"].item())
    eps = float(t["eps"].item())
    ln = torch.nn.functional.layer_norm
    lin = torch.nn.functional.linear
    b, s = ids.shape
    x = w["embeddings.word_embeddings.weight"][ids]
    x = x + w["embeddings.token_type_embeddings.weight"][0]
    x = x + w["embeddings.position_embeddings.weight"][:s].unsqueeze(0)
    n = x.shape[-1]
    h = ln(x, (n,), w["embeddings.LayerNorm.weight"], w["embeddings.LayerNorm.bias"], eps)
    bias = (mask * 10000.0 - 10000.0).reshape(b, 1, 1, s)
    d = n // heads
    for i in range(layers):
        p = f"encoder.layer.{i}."
        def L(name, v):
            return lin(v, w[p + name + ".weight"], w[p + name + ".bias"])
        q, k, v = (L("attention.self." + m, h).reshape(b, s, heads, d).transpose(1, 2)
                   for m in ("query", "key", "value"))
        scores = q @ k.transpose(-1, -2) / d ** 0.5 + bias
        ctx = (scores.softmax(-1) @ v).transpose(1, 2).reshape(b, s, n)
        a = ln(L("attention.output.dense", ctx) + h, (n,),
               w[p + "attention.output.LayerNorm.weight"], w[p + "attention.output.LayerNorm.bias"],
               eps)
        f = L("output.dense", torch.nn.functional.gelu(L("intermediate.dense", a)))
        h = ln(f + a, (n,), w[p + "output.LayerNorm.weight"], w[p + "output.LayerNorm.bias"], eps)
    return pooled(h, mask)


DISTIL_NAMES = {
    "attention.q_lin": "attention.self.query", "attention.k_lin": "attention.self.key",
    "attention.v_lin": "attention.self.value", "attention.out_lin": "attention.output.dense",
    "sa_layer_norm": "attention.output.LayerNorm", "ffn.lin1": "intermediate.dense",
    "ffn.lin2": "output.dense", "output_layer_norm": "output.LayerNorm",
}


def distilbert(t):
    # DistilBERT is BERT's layer without token types, under other names.
    out = {k: v for k, v in t.items() if not k.startswith("w.")}
    for k, v in t.items():
        if not k.startswith("w.distilbert."):
            continue
        name = k[len("w.distilbert."):]
        if name.startswith("transformer.layer."):
            i, rest = name[len("transformer.layer."):].split(".", 1)
            module, param = rest.rsplit(".", 1)
            name = f"encoder.layer.{i}.{DISTIL_NAMES[module]}.{param}"
        out["w." + name] = v
    width = out["w.embeddings.word_embeddings.weight"].shape[1]
    out["w.embeddings.token_type_embeddings.weight"] = torch.zeros(1, width, dtype=torch.float64)
    return bert(out)


def rope_tables(positions, d, theta):
    j = torch.arange(d // 2, dtype=torch.float64)
    angle = torch.arange(positions, dtype=torch.float64)[:, None] * theta ** (-2.0 * j / d)
    angle = torch.cat([angle, angle], -1)
    return angle.cos(), angle.sin()


def rotate(x, cos, sin):
    half = x.shape[-1] // 2
    rotated = torch.cat([-x[..., half:], x[..., :half]], -1)
    return x * cos + rotated * sin


def modernbert(t):
    # Pre-norm ModernBERT: rotary q/k, local layers masked to |i - j| <= w.
    w = {k[2:]: v.double() for k, v in t.items() if k.startswith("w.")}
    ids = t["ids"].long()
    mask = t["mask"].double()
    heads = int(t["heads"].item())
    layers = int(t["layers"].item())
    eps = float(t["eps"].item())
    every = int(t["every"].item())
    window = int(t["window"].item())
    thetas = (float(t["global_theta"].item()), float(t["local_theta"].item()))
    ln = lambda x, name: torch.nn.functional.layer_norm(x, (x.shape[-1],), w[name], None, eps)
    b, s = ids.shape
    x = ln(w["embeddings.tok_embeddings.weight"][ids], "embeddings.norm.weight")
    n = x.shape[-1]
    d = n // heads
    pad = (mask * 10000.0 - 10000.0).reshape(b, 1, 1, s)
    i = torch.arange(s)
    band = ((i[:, None] - i[None, :]).abs() > window).double() * -10000.0
    for li in range(layers):
        p = f"layers.{li}."
        local = li % every != 0
        h = x if li == 0 else ln(x, p + "attn_norm.weight")
        qkv = h @ w[p + "attn.Wqkv.weight"].T
        q, k, v = (qkv[..., c * n:(c + 1) * n].reshape(b, s, heads, d).transpose(1, 2)
                   for c in range(3))
        cos, sin = rope_tables(s, d, thetas[1] if local else thetas[0])
        q, k = rotate(q, cos, sin), rotate(k, cos, sin)
        scores = q @ k.transpose(-1, -2) / d ** 0.5 + pad + (band if local else 0.0)
        ctx = (scores.softmax(-1) @ v).transpose(1, 2).reshape(b, s, n)
        x = x + ctx @ w[p + "attn.Wo.weight"].T
        u = ln(x, p + "mlp_norm.weight") @ w[p + "mlp.Wi.weight"].T
        gate, up = u.chunk(2, -1)
        x = x + (torch.nn.functional.gelu(gate) * up) @ w[p + "mlp.Wo.weight"].T
    out = pooled(ln(x, "final_norm.weight"), mask)
    if "classifier.weight" in w:
        out["logits"] = torch.nn.functional.linear(out["hidden"][:, 0], w["classifier.weight"],
                                                   w["classifier.bias"])
    return out


OPS = {"modernbert": modernbert, "attention": attention, "pooling": pooling, "layer_norm": layer_norm, "bert": bert,
       "distilbert": distilbert}

if __name__ == "__main__":
    op, inputs, outputs = sys.argv[1:4]
    write(outputs, OPS[op](read(inputs)))
