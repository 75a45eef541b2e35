#!/usr/bin/python3
# Writes small random CLIP and SigLIP weights in the published tensor layout, and the
# features that an independent implementation of both architectures (torch's own layers)
# computes from them, as fixtures for the forward-pass tests.
#
#   /usr/bin/python3 make_reference.py   (Debian's python3-torch; run in this folder)

import json
import struct

import torch
import torch.nn.functional as F

torch.manual_seed(20261213)

SHAPES = {
    "clip": dict(vocab=64, positions=12, text=(32, 2, 4, 64), image=32, patch=8,
                 vision=(48, 2, 4, 96), dim=24, eps=1e-5),
    "siglip": dict(vocab=64, positions=12, text=(48, 2, 4, 96), image=32, patch=8,
                   vision=(48, 2, 4, 96), dim=48, eps=1e-6),
}
DTYPES = {torch.float32: "F32", torch.int64: "I64"}


def write_safetensors(path, tensors):
    header, blobs, offset = {}, [], 0
    for name, t in tensors.items():
        t = t.contiguous()
        data = t.numpy().tobytes()
        header[name] = {"dtype": DTYPES[t.dtype], "shape": list(t.shape),
                        "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for b in blobs:
            f.write(b)


def rnd(*shape, scale=0.2):
    return torch.randn(*shape) * scale


def layer_weights(w, prefix, width, mlp):
    for p in ("q_proj", "k_proj", "v_proj", "out_proj"):
        w[f"{prefix}.self_attn.{p}.weight"] = rnd(width, width)
        w[f"{prefix}.self_attn.{p}.bias"] = rnd(width)
    for n in ("layer_norm1", "layer_norm2"):
        w[f"{prefix}.{n}.weight"] = 1 + rnd(width, scale=0.1)
        w[f"{prefix}.{n}.bias"] = rnd(width, scale=0.1)
    w[f"{prefix}.mlp.fc1.weight"] = rnd(mlp, width)
    w[f"{prefix}.mlp.fc1.bias"] = rnd(mlp)
    w[f"{prefix}.mlp.fc2.weight"] = rnd(width, mlp)
    w[f"{prefix}.mlp.fc2.bias"] = rnd(width)


def norm(w, name, width):
    w[name + ".weight"] = 1 + rnd(width, scale=0.1)
    w[name + ".bias"] = rnd(width, scale=0.1)


def make_weights(kind, s):
    w = {}
    tw, tl, _, tm = s["text"]
    vw, vl, _, vm = s["vision"]
    grid = s["image"] // s["patch"]
    w["text_model.embeddings.token_embedding.weight"] = rnd(s["vocab"], tw, scale=0.5)
    w["text_model.embeddings.position_embedding.weight"] = rnd(s["positions"], tw, scale=0.5)
    w["text_model.embeddings.position_ids"] = torch.arange(s["positions"]).unsqueeze(0)
    for i in range(tl):
        layer_weights(w, f"text_model.encoder.layers.{i}", tw, tm)
    norm(w, "text_model.final_layer_norm", tw)
    w["vision_model.embeddings.patch_embedding.weight"] = rnd(vw, 3, s["patch"], s["patch"], scale=0.05)
    tokens = grid * grid + (0 if kind == "siglip" else 1)
    w["vision_model.embeddings.position_embedding.weight"] = rnd(tokens, vw, scale=0.5)
    w["vision_model.embeddings.position_ids"] = torch.arange(tokens).unsqueeze(0)
    for i in range(vl):
        layer_weights(w, f"vision_model.encoder.layers.{i}", vw, vm)
    norm(w, "vision_model.post_layernorm", vw)
    if kind == "clip":
        w["text_projection.weight"] = rnd(s["dim"], tw)
        w["vision_model.embeddings.class_embedding"] = rnd(vw, scale=0.5)
        norm(w, "vision_model.pre_layrnorm", vw)
        w["visual_projection.weight"] = rnd(s["dim"], vw)
        w["logit_scale"] = torch.tensor(2.6592)
    else:
        w["vision_model.embeddings.patch_embedding.bias"] = rnd(vw)
        w["text_model.head.weight"] = rnd(s["dim"], tw)
        w["text_model.head.bias"] = rnd(s["dim"])
        w["vision_model.head.probe"] = rnd(1, 1, vw, scale=0.5)
        w["vision_model.head.attention.in_proj_weight"] = rnd(3 * vw, vw)
        w["vision_model.head.attention.in_proj_bias"] = rnd(3 * vw)
        w["vision_model.head.attention.out_proj.weight"] = rnd(vw, vw)
        w["vision_model.head.attention.out_proj.bias"] = rnd(vw)
        norm(w, "vision_model.head.layernorm", vw)
        w["vision_model.head.mlp.fc1.weight"] = rnd(vm, vw)
        w["vision_model.head.mlp.fc1.bias"] = rnd(vm)
        w["vision_model.head.mlp.fc2.weight"] = rnd(vw, vm)
        w["vision_model.head.mlp.fc2.bias"] = rnd(vw)
        w["logit_scale"] = torch.tensor([2.3026])
        w["logit_bias"] = torch.tensor([-10.0])
    return w


def act(kind, x):
    if kind == "clip":
        return x * torch.sigmoid(1.702 * x)
    return F.gelu(x, approximate="tanh")


def encoder(kind, w, prefix, x, layers, heads, eps, causal):
    b, n, width = x.shape
    hd = width // heads
    mask = torch.full((n, n), float("-inf")).triu(1) if causal else torch.zeros(n, n)
    for i in range(layers):
        p = f"{prefix}.encoder.layers.{i}"
        h = F.layer_norm(x, (width,), w[p + ".layer_norm1.weight"], w[p + ".layer_norm1.bias"], eps)
        q, k, v = (F.linear(h, w[f"{p}.self_attn.{n_}_proj.weight"], w[f"{p}.self_attn.{n_}_proj.bias"])
                   .view(b, n, heads, hd).transpose(1, 2) for n_ in ("q", "k", "v"))
        att = torch.softmax(q @ k.transpose(-1, -2) / hd ** 0.5 + mask, dim=-1)
        a = (att @ v).transpose(1, 2).reshape(b, n, width)
        x = x + F.linear(a, w[p + ".self_attn.out_proj.weight"], w[p + ".self_attn.out_proj.bias"])
        h = F.layer_norm(x, (width,), w[p + ".layer_norm2.weight"], w[p + ".layer_norm2.bias"], eps)
        h = act(kind, F.linear(h, w[p + ".mlp.fc1.weight"], w[p + ".mlp.fc1.bias"]))
        x = x + F.linear(h, w[p + ".mlp.fc2.weight"], w[p + ".mlp.fc2.bias"])
    return x


def text_features(kind, w, s, ids):
    tw, tl, th, _ = s["text"]
    x = w["text_model.embeddings.token_embedding.weight"][ids] + \
        w["text_model.embeddings.position_embedding.weight"][: ids.shape[1]]
    x = encoder(kind, w, "text_model", x, tl, th, s["eps"], causal=(kind == "clip"))
    x = F.layer_norm(x, (tw,), w["text_model.final_layer_norm.weight"], w["text_model.final_layer_norm.bias"], s["eps"])
    if kind == "clip":
        return x[:, -1] @ w["text_projection.weight"].T  # each text alone: its end token is last
    return F.linear(x[:, -1], w["text_model.head.weight"], w["text_model.head.bias"])


def image_features(kind, w, s, pixels):
    vw, vl, vh, _ = s["vision"]
    x = F.conv2d(pixels, w["vision_model.embeddings.patch_embedding.weight"],
                 w.get("vision_model.embeddings.patch_embedding.bias"), stride=s["patch"])
    x = x.flatten(2).transpose(1, 2)
    if kind == "clip":
        cls = w["vision_model.embeddings.class_embedding"].expand(x.shape[0], 1, vw)
        x = torch.cat([cls, x], dim=1)
    x = x + w["vision_model.embeddings.position_embedding.weight"]
    if kind == "clip":
        x = F.layer_norm(x, (vw,), w["vision_model.pre_layrnorm.weight"], w["vision_model.pre_layrnorm.bias"], s["eps"])
    x = encoder(kind, w, "vision_model", x, vl, vh, s["eps"], causal=False)
    post = (w["vision_model.post_layernorm.weight"], w["vision_model.post_layernorm.bias"])
    if kind == "clip":
        return F.layer_norm(x[:, 0], (vw,), *post, s["eps"]) @ w["visual_projection.weight"].T
    x = F.layer_norm(x, (vw,), *post, s["eps"])
    mha = torch.nn.MultiheadAttention(vw, vh, batch_first=True)
    mha.load_state_dict({"in_proj_weight": w["vision_model.head.attention.in_proj_weight"],
                         "in_proj_bias": w["vision_model.head.attention.in_proj_bias"],
                         "out_proj.weight": w["vision_model.head.attention.out_proj.weight"],
                         "out_proj.bias": w["vision_model.head.attention.out_proj.bias"]})
    probe = w["vision_model.head.probe"].expand(x.shape[0], 1, vw)
    a = mha(probe, x, x, need_weights=False)[0]
    h = F.layer_norm(a, (vw,), w["vision_model.head.layernorm.weight"], w["vision_model.head.layernorm.bias"], s["eps"])
    h = F.linear(act(kind, F.linear(h, w["vision_model.head.mlp.fc1.weight"], w["vision_model.head.mlp.fc1.bias"])),
                 w["vision_model.head.mlp.fc2.weight"], w["vision_model.head.mlp.fc2.bias"])
    return (a + h)[:, 0]


TEXTS = {
    # CLIP: begin 62, end 63, each text at its own length (batches pad them with 0).
    "clip": [[62, 63], [62, 5, 9, 63], [62, 7, 7, 7, 1, 2, 3, 4, 5, 6, 0, 63]],
    # SigLIP: end 1, padded with 1 to the full context.
    "siglip": [[5, 9, 1], [7, 1], [2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 1]],
}


def main():
    with torch.no_grad():
        for kind, s in SHAPES.items():
            w = make_weights(kind, s)
            write_safetensors(f"{kind}_small.safetensors", w)
            pixels = torch.randn(3, 3, s["image"], s["image"])
            out = {"pixels": pixels, "image_features": image_features(kind, w, s, pixels)}
            for i, ids in enumerate(TEXTS[kind]):
                if kind == "siglip":
                    ids = ids + [1] * (s["positions"] - len(ids))
                t = torch.tensor([ids])
                out[f"text{i}.ids"] = t
                out[f"text{i}.features"] = text_features(kind, w, s, t)[0]
            write_safetensors(f"{kind}_small_reference.safetensors", out)


if __name__ == "__main__":
    main()
