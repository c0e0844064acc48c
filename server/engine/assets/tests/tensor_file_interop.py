"""Tensor files written by this engine must read back with independent readers, and files written
by independent writers must read back through this engine's tensor sources.

safetensors: numpy reads our file (header parsed with the json module, data with numpy.frombuffer);
a file written here with numpy goes through our safetensors source. GGUF: gguf-py's reader reads
our file, exact-shape keys included; a file written by gguf-py's writer (with a q8_0 tensor made by
gguf-py's own quantiser) goes through our GGUF source.

usage: tensor_file_interop.py <tensor_file_probe>   (gguf-py on PYTHONPATH)
"""
import json
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import gguf
from gguf import quants

PROBE = sys.argv[1]


def probe(command, path):
    result = subprocess.run([PROBE, command, str(path)], capture_output=True, text=True)
    if result.returncode != 0:
        raise AssertionError(f"probe {command} failed: {result.stderr}")
    return [json.loads(line) for line in result.stdout.splitlines()]


def sample_values(n, scale):
    # The probe's sample: scale * ((i % 13) - 6) / 7, computed in float32 as the probe does.
    i = np.arange(n)
    return (np.float32(scale) * ((i % 13).astype(np.float32) - np.float32(6)) / np.float32(7)).astype(np.float32)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def read_safetensors_with_numpy(path):
    raw = Path(path).read_bytes()
    (n,) = struct.unpack("<Q", raw[:8])
    header = json.loads(raw[8 : 8 + n].decode("utf-8"))
    check(n % 8 == 0, "header length is not a multiple of 8")
    dtypes = {"F32": np.float32, "F16": np.float16, "I64": np.int64, "U8": np.uint8}
    tensors = {}
    for name, entry in header.items():
        begin, end = entry["data_offsets"]
        data = raw[8 + n + begin : 8 + n + end]
        if entry["dtype"] == "BF16":
            bits = np.frombuffer(data, dtype=np.uint16).astype(np.uint32) << 16
            array = bits.view(np.float32)
        else:
            array = np.frombuffer(data, dtype=dtypes[entry["dtype"]])
        tensors[name] = (entry["dtype"], array.reshape(entry["shape"]))
    check(8 + n + max(e["data_offsets"][1] for e in header.values()) == len(raw), "file has trailing bytes")
    return tensors


def check_our_safetensors_reads_with_numpy(folder):
    path = folder / "ours.safetensors"
    probe("write-safetensors", path)
    tensors = read_safetensors_with_numpy(path)
    check(set(tensors) == {"encoder.weight", "encoder.half", "encoder.brain", "offset", 'quote"and\\slash'},
          f"unexpected names {sorted(tensors)}")
    dtype, weight = tensors["encoder.weight"]
    check(dtype == "F32" and weight.shape == (2, 3), "encoder.weight header")
    check(np.array_equal(weight.reshape(-1), sample_values(6, 1.0)), "encoder.weight values")
    _, half = tensors["encoder.half"]
    check(np.array_equal(half.astype(np.float32), sample_values(4, 2.0).astype(np.float16).astype(np.float32)),
          "encoder.half values")
    _, brain = tensors["encoder.brain"]
    reference = sample_values(4, 3.0)
    check(brain.shape == (2, 2) and np.allclose(brain.reshape(-1), reference, rtol=2 ** -8, atol=0),
          f"encoder.brain values {brain} vs {reference}")
    _, offset = tensors["offset"]
    check(offset.shape == () and int(offset) == -1234567890123, "offset scalar")
    _, raw = tensors['quote"and\\slash']
    check(list(raw) == [1, 2, 255], "u8 tensor")


def check_numpy_safetensors_reads_through_our_source(folder):
    path = folder / "theirs.safetensors"
    weight = np.linspace(-2, 2, 12, dtype=np.float32).reshape(3, 4)
    half = np.array([0.5, -0.25, 1024, 3.140625], dtype=np.float16)
    step = np.array([7], dtype=np.int64)
    blobs = [("z.weight", "F32", weight), ("a.half", "F16", half), ("step", "I64", step)]
    header = {"__metadata__": {"format": "pt"}}
    data = b""
    for name, dtype, array in blobs:
        header[name] = {"dtype": dtype, "shape": list(array.shape), "data_offsets": [len(data), len(data) + array.nbytes]}
        data += array.tobytes()
    text = json.dumps(header, indent=1).encode("utf-8")
    text += b" " * ((8 - len(text) % 8) % 8)
    path.write_bytes(struct.pack("<Q", len(text)) + text + data)
    rows = {row["name"]: row for row in probe("dump", path)}
    check(list(rows) == ["a.half", "step", "z.weight"], f"list order {list(rows)}")
    check(rows["z.weight"]["shape"] == [3, 4] and rows["z.weight"]["dtype"] == "F32", "z.weight info")
    check(np.array_equal(np.array(rows["z.weight"]["values"], dtype=np.float32), weight.reshape(-1)), "z.weight values")
    check(np.array_equal(np.array(rows["a.half"]["values"], dtype=np.float32), half.astype(np.float32)), "a.half values")
    check(rows["step"]["values"] is None and rows["step"]["i64"] == 7, "step scalar")


def check_our_gguf_reads_with_gguf_py(folder):
    path = folder / "ours.gguf"
    probe("write-gguf", path)
    reader = gguf.GGUFReader(path)
    names = reader.fields["mellorin.tensor_names"]
    ranks = reader.fields["mellorin.tensor_ranks"]
    shapes = reader.fields["mellorin.tensor_shapes"]
    check(names.types == [gguf.GGUFValueType.ARRAY, gguf.GGUFValueType.STRING], "names key type")
    check(ranks.types == [gguf.GGUFValueType.ARRAY, gguf.GGUFValueType.INT32], "ranks key type")
    check(shapes.types == [gguf.GGUFValueType.ARRAY, gguf.GGUFValueType.INT64], "shapes key type")
    check(names.contents() == ["frontend.proj", "scale", "encoder/attn.q", "encoder/norm"], f"names {names.contents()}")
    check(ranks.contents() == [2, 0, 2, 3], f"ranks {ranks.contents()}")
    check(shapes.contents() == [80, 1, 2, 64, 1, 2, 3], f"shapes {shapes.contents()}")
    tensors = {t.name: t for t in reader.tensors}
    check(list(tensors) == ["t0", "t1", "t2", "t3"], "tensor table order")
    check(np.array_equal(tensors["t0"].data.reshape(-1), sample_values(80, 1.0)), "t0 values")
    check(float(tensors["t1"].data.reshape(-1)[0]) == 0.75, "t1 value")
    q8 = tensors["t2"]
    check(q8.tensor_type == gguf.GGMLQuantizationType.Q8_0, "t2 type")
    decoded = quants.dequantize(q8.data, q8.tensor_type).reshape(-1)
    original = sample_values(128, 1.5)
    # q8_0 steps by amax / 127 per block of 32 and rounds to the nearest step (amax is 1.5 here).
    check(np.max(np.abs(decoded - original)) <= 0.5 * 1.5 / 127 + 1e-3, "t2 q8_0 blocks")
    # What our source reads for the same tensor must be exactly gguf-py's dequantisation.
    rows = {row["name"]: row for row in probe("dump", path)}
    check(np.array_equal(np.array(rows["encoder/attn.q"]["values"], dtype=np.float32), decoded.astype(np.float32)),
          "our q8_0 decoding differs from gguf-py's")
    check(rows["frontend.proj"]["shape"] == [80, 1] and rows["scale"]["shape"] == [], "exact shapes read back")
    check(rows["encoder/norm"]["shape"] == [1, 2, 3], "rank-3 exact shape")


def check_gguf_py_file_reads_through_our_source(folder):
    path = folder / "theirs.gguf"
    writer = gguf.GGUFWriter(path, "interop")
    column = np.arange(6, dtype=np.float32).reshape(6, 1) / 8
    half = (np.arange(8, dtype=np.float32) - 3).astype(np.float16).reshape(2, 4)
    dense = np.sin(np.arange(256, dtype=np.float32) * 0.1).reshape(4, 64)
    q8 = quants.quantize(dense, gguf.GGMLQuantizationType.Q8_0)
    writer.add_tensor("column", column)
    writer.add_tensor("half", half)
    writer.add_tensor("dense", q8, raw_dtype=gguf.GGMLQuantizationType.Q8_0)
    writer.add_tensor("count", np.array([42], dtype=np.int64))
    writer.add_array("mellorin.tensor_names", ["enc.column", "enc.half", "enc.dense", "enc.count"])
    writer.add_key_value("mellorin.tensor_ranks", [2, 2, 2, 0], gguf.GGUFValueType.ARRAY, sub_type=gguf.GGUFValueType.INT32)
    writer.add_key_value("mellorin.tensor_shapes", [6, 1, 2, 4, 4, 64], gguf.GGUFValueType.ARRAY,
                         sub_type=gguf.GGUFValueType.INT64)
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()
    rows = {row["name"]: row for row in probe("dump", path)}
    check(list(rows) == ["enc.column", "enc.count", "enc.dense", "enc.half"], f"names {list(rows)}")
    check(rows["enc.column"]["shape"] == [6, 1], "the trailing 1 of an exact shape is kept")
    check(np.array_equal(np.array(rows["enc.column"]["values"], dtype=np.float32), column.reshape(-1)), "column values")
    check(rows["enc.half"]["dtype"] == "f16", "half dtype")
    check(np.array_equal(np.array(rows["enc.half"]["values"], dtype=np.float32), half.astype(np.float32).reshape(-1)),
          "half values")
    check(rows["enc.dense"]["dtype"] == "q8_0" and rows["enc.dense"]["shape"] == [4, 64], "dense info")
    reference = quants.dequantize(q8, gguf.GGMLQuantizationType.Q8_0).reshape(-1)
    check(np.array_equal(np.array(rows["enc.dense"]["values"], dtype=np.float32), reference.astype(np.float32)),
          "q8_0 values differ from gguf-py's dequantisation")
    check(rows["enc.count"]["shape"] == [] and rows["enc.count"]["i64"] == 42, "i64 scalar")


def main():
    with tempfile.TemporaryDirectory(prefix="mellorin-interop-") as name:
        folder = Path(name)
        for check_fn in (
            check_our_safetensors_reads_with_numpy,
            check_numpy_safetensors_reads_through_our_source,
            check_our_gguf_reads_with_gguf_py,
            check_gguf_py_file_reads_through_our_source,
        ):
            check_fn(folder)
            print(f"ok {check_fn.__name__}")


if __name__ == "__main__":
    main()
