#!/usr/bin/python3
# The baseline of semantic_bench: the same CLIP ViT-B/32 architecture on Debian's
# python3-torch (the independent implementation of semantic/tests/data/make_reference.py),
# with the same weights file and thread count.
#
#   semantic_torch.py WEIGHTS THREADS image BATCH ROUNDS
#   semantic_torch.py WEIGHTS THREADS text IDS_FILE     (one chunk a line: its width, then its ids)
# Prints one JSON line: {"per_s": ..., "seconds": ..., "cpu_seconds": ..., "rss_mib": ...}.

import json
import mmap
import os
import struct
import sys
import time
import warnings

import numpy
import torch

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "semantic", "tests", "data"))
import make_reference  # noqa: E402

CLIP = dict(vocab=49408, positions=77, text=(512, 12, 8, 2048), image=224, patch=32,
            vision=(768, 12, 12, 3072), dim=512, eps=1e-5)
NUMPY = {"F32": numpy.float32, "I64": numpy.int64}


# The mapped weights are read-only, which torch warns about; it never writes them here.
warnings.filterwarnings("ignore", message="The given NumPy array is not writable")


def load(path):
    f = open(path, "rb")
    m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    n = struct.unpack("<Q", m[:8])[0]
    header = json.loads(m[8:8 + n])
    weights = {}
    for name, e in header.items():
        if name == "__metadata__":
            continue
        b, end = e["data_offsets"]
        a = numpy.frombuffer(m, dtype=NUMPY[e["dtype"]], count=(end - b) // numpy.dtype(NUMPY[e["dtype"]]).itemsize,
                             offset=8 + n + b).reshape(e["shape"])
        weights[name] = torch.from_numpy(a)
    return weights


def rss_mib():
    for line in open("/proc/self/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0


def main():
    path, threads, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    torch.set_num_threads(threads)
    w = load(path)
    with torch.no_grad():
        if mode == "image":
            batch, rounds = int(sys.argv[4]), int(sys.argv[5])
            pixels = torch.randn(batch, 3, 224, 224)
            make_reference.image_features("clip", w, CLIP, pixels)  # warm-up
            start, cpu_start = time.perf_counter(), time.process_time()
            for _ in range(rounds):
                make_reference.image_features("clip", w, CLIP, pixels)
            seconds = time.perf_counter() - start
            cpu_seconds = time.process_time() - cpu_start
            per_s = batch * rounds / seconds
        else:
            chunks = [[int(i) for i in line.split()] for line in open(sys.argv[4]) if line.strip()]
            make_reference.text_features("clip", w, CLIP, torch.tensor([chunks[0][1:1 + chunks[0][0]]]))
            start, cpu_start = time.perf_counter(), time.process_time()
            count = 0
            for c in chunks:
                width, ids = c[0], c[1:]
                make_reference.text_features("clip", w, CLIP, torch.tensor(ids).view(len(ids) // width, width))
                count += len(ids) // width
            seconds = time.perf_counter() - start
            cpu_seconds = time.process_time() - cpu_start
            per_s = count / seconds
    print(json.dumps({"per_s": per_s, "seconds": seconds, "cpu_seconds": cpu_seconds, "rss_mib": rss_mib()}))


if __name__ == "__main__":
    main()
