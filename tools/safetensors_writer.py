"""Writes safetensors files, the one writer the generators and converters under tools/ share.

The layout is the published format: an 8-byte little-endian header length, the JSON header (padded with
spaces to a multiple of 8 bytes) and the tensors' bytes, little-endian and row-major, one after another in
the order given.
"""

import json
import struct
from pathlib import Path

import numpy as np

DTYPE_CODES = {np.dtype(np.float32): "F32", np.dtype(np.float16): "F16", np.dtype(np.int64): "I64"}


def write_safetensors(path, tensors, metadata=None):
    """tensors: dict name -> numpy array of float32, float16 or int64, written in the dict's order.
    metadata: an optional dict of strings, stored as the header's "__metadata__". Missing parent folders
    are created."""
    header = {} if metadata is None else {"__metadata__": metadata}
    offset = 0
    blobs = []
    for name, array in tensors.items():
        array = np.ascontiguousarray(array)
        data = array.astype(array.dtype.newbyteorder("<")).tobytes()
        header[name] = {"dtype": DTYPE_CODES[array.dtype], "shape": list(array.shape),
                        "data_offsets": [offset, offset + len(data)]}
        offset += len(data)
        blobs.append(data)
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)
    Path(path).parent.mkdir(parents=True, exist_ok=True)
    with open(path, "wb") as out:
        out.write(struct.pack("<Q", len(text)))
        out.write(text)
        for blob in blobs:
            out.write(blob)
