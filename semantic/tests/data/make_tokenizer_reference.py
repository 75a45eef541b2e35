#!/usr/bin/python3
# Trains a tiny Unigram sentencepiece model with the NFKC character map, writes it as a
# tokenizer.json of the SigLIP family (precompiled character map, Metaspace, Unigram, a
# template adding the end token), and the ids sentencepiece itself gives for a table of
# texts, as fixtures for the tokenizer tests.
#
#   /usr/bin/python3 make_tokenizer_reference.py   (Debian's python3-sentencepiece)

import base64
import json
import os
import struct
import tempfile

import sentencepiece as spm

CORPUS = """a photo of a dog. a photo of a cat on the beach at sunset.
Café crème brûlée, naïve façade; ÉCOLE Über straße.
東京の夜景 and 北京 street food; 서울 city lights.
The quick brown fox jumps over the lazy dog 1234567890 times!
wedding ceremony, birthday party, concert stage lighting, mountains and forest.
ｆｕｌｌｗｉｄｔｈ letters ① ② and ﬁ ligatures become plain with NFKC.
""" * 20

TEXTS = [
    "",
    "a photo of a dog.",
    "A Photo Of A DOG",
    "Café crème brûlée",
    "東京の夜景",
    "ｆｕｌｌｗｉｄｔｈ ﬁ ①",
    "dog 🐕 on the beach",
    "a photo of " + ("mountains and forest " * 12).strip(),
]


def varint(buf, i):
    v = shift = 0
    while True:
        b = buf[i]
        i += 1
        v |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return v, i


def fields(buf):
    i = 0
    while i < len(buf):
        key, i = varint(buf, i)
        num, wire = key >> 3, key & 7
        if wire == 0:
            v, i = varint(buf, i)
        elif wire == 1:
            v, i = buf[i:i + 8], i + 8
        elif wire == 2:
            n, i = varint(buf, i)
            v, i = buf[i:i + n], i + n
        elif wire == 5:
            v, i = buf[i:i + 4], i + 4
        else:
            raise ValueError("wire type %d" % wire)
        yield num, v


with tempfile.TemporaryDirectory() as tmp:
    corpus = os.path.join(tmp, "corpus.txt")
    with open(corpus, "w") as f:
        f.write(CORPUS)
    spm.SentencePieceTrainer.train(
        input=corpus, model_prefix=os.path.join(tmp, "m"), vocab_size=100, model_type="unigram",
        normalization_rule_name="nmt_nfkc", pad_id=0, eos_id=1, unk_id=2, bos_id=-1,
        character_coverage=0.98, minloglevel=2)
    proto = open(os.path.join(tmp, "m.model"), "rb").read()
    sp = spm.SentencePieceProcessor(model_file=os.path.join(tmp, "m.model"))

vocab, charsmap = [], b""
for num, v in fields(proto):
    if num == 1:
        piece, score = "", 0.0
        for n2, v2 in fields(v):
            if n2 == 1:
                piece = v2.decode()
            elif n2 == 2:
                score = struct.unpack("<f", v2)[0]
        vocab.append([piece, score])
    elif num == 3:
        for n2, v2 in fields(v):
            if n2 == 2:
                charsmap = v2

tokenizer = {
    "version": "1.0",
    "truncation": None,
    "padding": None,
    "added_tokens": [
        {"id": 0, "content": "<pad>", "single_word": False, "lstrip": False, "rstrip": False,
         "normalized": False, "special": True},
        {"id": 1, "content": "</s>", "single_word": False, "lstrip": False, "rstrip": False,
         "normalized": False, "special": True},
        {"id": 2, "content": "<unk>", "single_word": False, "lstrip": False, "rstrip": False,
         "normalized": False, "special": True},
    ],
    "normalizer": {"type": "Sequence", "normalizers": [
        {"type": "Precompiled", "precompiled_charsmap": base64.b64encode(charsmap).decode()},
        {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "},
    ]},
    "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": True},
    "post_processor": {"type": "TemplateProcessing",
                       "single": [{"Sequence": {"id": "A", "type_id": 0}},
                                  {"SpecialToken": {"id": "</s>", "type_id": 0}}],
                       "pair": [{"Sequence": {"id": "A", "type_id": 0}},
                                {"Sequence": {"id": "B", "type_id": 0}},
                                {"SpecialToken": {"id": "</s>", "type_id": 0}}],
                       "special_tokens": {"</s>": {"id": "</s>", "ids": [1], "tokens": ["</s>"]}}},
    "decoder": {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": True},
    "model": {"type": "Unigram", "unk_id": 2, "vocab": vocab, "byte_fallback": False},
}
with open("unigram_tokenizer.json", "w") as f:
    json.dump(tokenizer, f, ensure_ascii=False, indent=1)
with open("unigram_tokens.json", "w") as f:
    json.dump([{"text": t, "ids": sp.encode(t) + [1]} for t in TEXTS], f, ensure_ascii=False, indent=1)
