#!/usr/bin/python3
"""Seeds of the file fuzzers: small well-formed files and the hostile ones each reader must refuse
(shapes whose element counts wrap around 64 bits, sizes past the file, damaged tokenizers).
Usage: make_file_seeds.py <work folder>; writes <work>/<target>/seeds/*."""
import json
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
WRAPPING_SHAPE = [3, 3074457345618258603, 32]  # 3 x 3074457345618258603 = 2^63 + 1 rows of one block
Q8_0_BLOCK_BYTES = 34


def safetensors(tensors):
    header, data = {}, b""
    for name, dtype, shape, payload in tensors:
        header[name] = {"dtype": dtype, "shape": shape, "data_offsets": [len(data), len(data) + len(payload)]}
        data += payload
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    return struct.pack("<Q", len(text)) + text + data


def gguf_string(text):
    raw = text.encode()
    return struct.pack("<Q", len(raw)) + raw


def gguf(tensors, exact_shapes=None):
    """tensors: (name, ggml type, ne innermost first, payload); exact_shapes: logical shapes."""
    kvs = b""
    count = 0
    if exact_shapes is not None:
        ranks = [len(s) for s in exact_shapes]
        dims = [d for s in exact_shapes for d in s]
        kvs += gguf_string("mellorin.tensor_ranks") + struct.pack("<IIQ", 9, 5, len(ranks))
        kvs += b"".join(struct.pack("<i", r) for r in ranks)
        kvs += gguf_string("mellorin.tensor_shapes") + struct.pack("<IIQ", 9, 11, len(dims))
        kvs += b"".join(struct.pack("<q", d) for d in dims)
        count = 2
    infos, data = b"", b""
    for name, kind, ne, payload in tensors:
        infos += gguf_string(name) + struct.pack("<I", len(ne)) + b"".join(struct.pack("<q", d) for d in ne)
        infos += struct.pack("<IQ", kind, len(data))
        data += payload + b"\0" * ((32 - len(payload) % 32) % 32)
    head = b"GGUF" + struct.pack("<IQQ", 3, len(tensors), count) + kvs + infos
    return head + b"\0" * ((32 - len(head) % 32) % 32) + data


def floats(count):
    return struct.pack("<%df" % count, *[0.25 * i for i in range(count)])


def wav(channels, rate, bits, fmt, data, riff_size=None, data_size=None):
    block = channels * bits // 8
    fmt_chunk = struct.pack("<HHIIHH", fmt, channels, rate, rate * block, block, bits)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt_chunk)) + fmt_chunk
    body += b"data" + struct.pack("<I", len(data) if data_size is None else data_size) + data
    return b"RIFF" + struct.pack("<I", len(body) if riff_size is None else riff_size) + body


def voice_state(shape, offset=2):
    count = 1
    for d in shape:
        count *= d
    tensors = []
    for layer in range(2):
        module = "transformer.layers.%d.self_attn" % layer
        tensors.append((module + "/cache", "F32", shape, floats(count if count < 4096 else 8)))
        tensors.append((module + "/offset", "I64", [1], struct.pack("<q", offset)))
    return safetensors(tensors)


def tokenizer_seeds(folder):
    with tempfile.TemporaryDirectory() as work:
        prefix = os.path.join(work, "tokenizer")
        subprocess.run(["spm_train", "--input=%s" % (HERE.parent / "pocket_tts" / "corpus.txt"),
                        "--model_prefix=%s" % prefix, "--vocab_size=400", "--model_type=unigram",
                        "--character_coverage=1.0", "--byte_fallback=true", "--hard_vocab_limit=false",
                        "--num_threads=1", "--minloglevel=2"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        healthy = pathlib.Path(prefix + ".model").read_bytes()
    (folder / "healthy.model").write_bytes(healthy)
    # The normaliser's map: after its name, tag 0x12, a varint length, the trie byte count, the root unit.
    at = healthy.index(b"nmt_nfkc") + 8
    at += 1
    while healthy[at] & 0x80:
        at += 1
    root_unit = at + 1 + 4
    broken = bytearray(healthy)
    broken[root_unit:root_unit + 4] = struct.pack("<I", 0xFFFFFC00)
    (folder / "far_root.model").write_bytes(bytes(broken))
    (folder / "truncated.model").write_bytes(healthy[:len(healthy) // 3])


def main(work):
    work = pathlib.Path(work)
    seeds = {}
    q8_block = struct.pack("<e", 0.5) + bytes(range(32))
    seeds["tensor_table"] = {
        "safetensors_ok": b"\0" + safetensors([("w", "F32", [2, 3], floats(6)), ("h", "F16", [4], b"\0" * 8),
                                                ("q", "Q8_0", [1, 32], q8_block), ("b", "BF16", [2], b"\0" * 4)]),
        "safetensors_wrapping": b"\0" + safetensors([("w", "Q8_0", WRAPPING_SHAPE, q8_block)]),
        "safetensors_past_end": b"\0" + safetensors([("w", "F32", [4], floats(4))])[:-8],
        "gguf_ok": b"\1" + gguf([("w", 0, [3, 2], floats(6)), ("q", 8, [32, 1], q8_block)]),
        "gguf_wrapping": b"\1" + gguf([("q", 8, [32, 1], q8_block)], exact_shapes=[WRAPPING_SHAPE]),
    }
    seeds["voice_state"] = {
        "ok": b"\5" + voice_state([2, 1, 3, 1, 4]),
        "wrapping": b"\5" + voice_state([2, 1, 4611686018427387904, 1, 2]),
        "offset_past_cache": b"\5" + voice_state([2, 1, 3, 1, 4], offset=9),
    }
    seeds["wav"] = {
        "pcm16": wav(1, 16000, 16, 1, struct.pack("<8h", *range(8))),
        "float_stereo": wav(2, 24000, 32, 3, floats(8)),
        "claims_more_data": wav(1, 16000, 16, 1, b"\0" * 16, data_size=0xFFFFFFF0),
        "no_channels": wav(0, 16000, 16, 1, b"\0" * 16),
        "float_shorter_than_a_sample": wav(2, 24000, 32, 3, b"\0"),
    }
    for target, files in seeds.items():
        folder = work / target / "seeds"
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        for name, data in files.items():
            (folder / name).write_bytes(data)
    folder = work / "tokenizer" / "seeds"
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    tokenizer_seeds(folder)


if __name__ == "__main__":
    main(sys.argv[1])
