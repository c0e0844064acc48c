#!/usr/bin/python3
"""Hostile and damaged model files and sizes through the real program: each load or request answers with a
one-line error instead of taking the server down, and after each one /health and a normal speech request on
the configured model still answer. A file that a load request names is the client's mistake (400); the same
file named by the server's configuration is the server's (500, naming the package). Cases: weights files (safetensors and GGUF) whose tensor shape wraps
around 64 bits, a tokenizer
whose normalisation map points outside itself, a voice state whose cache shape wraps, context sizes no
machine can grant, and a model deeper than the weights view context it is given holds.

Usage: hostile_files_end_to_end_test.py --server BIN --model PACKAGE_DIR --gguf-model GGUF_FILE
"""
import argparse
import json
import shutil
import struct
import tempfile
from pathlib import Path

from loopback_http import free_port
from speech_end_to_end_test import request, speech, start_server, stop_server, check_stopped, wav_samples

WRAPPING_SHAPE = [3, 3074457345618258603, 32]  # 3 x 3074457345618258603 = 2^63 + 1 rows of one q8_0 block


def read_safetensors(path):
    """The header and each tensor's bytes, by name."""
    data = path.read_bytes()
    (length,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + length])
    payload = data[8 + length:]
    tensors = {name: payload[slice(*entry["data_offsets"])] for name, entry in header.items() if name != "__metadata__"}
    return header, tensors


def write_safetensors(path, header, tensors):
    """The tensors' bytes back to back in the header's order, each entry's offsets set to its own bytes: the
    reader refuses tensors that share bytes or leave bytes of none between them, which would hide the damage
    each case is for."""
    offset = 0
    for name, entry in header.items():
        if name != "__metadata__":
            entry["data_offsets"] = [offset, offset + len(tensors[name])]
            offset += len(tensors[name])
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)
    with open(path, "wb") as out:
        out.write(struct.pack("<Q", len(text)) + text)
        for name in header:
            if name != "__metadata__":
                out.write(tensors[name])


def wrap_first_tensor(path):
    """The first tensor becomes a q8_0 tensor of WRAPPING_SHAPE over 34 bytes of its own: the wrapped byte count."""
    header, tensors = read_safetensors(path)
    name = next(key for key in header if key != "__metadata__")
    header[name] = {"dtype": "Q8_0", "shape": WRAPPING_SHAPE}
    tensors[name] = tensors[name][:34]
    write_safetensors(path, header, tensors)


def wrap_first_gguf_shape(path):
    """The first rank-3 tensor's exact shape in the engine's GGUF keys becomes WRAPPING_SHAPE."""
    data = bytearray(path.read_bytes())

    def array_at(key):
        at = data.index(key.encode()) + len(key)
        kind, sub, count = struct.unpack_from("<IIQ", data, at)
        assert kind == 9, (key, kind, sub)
        return at + 16, count

    ranks_at, count = array_at("mellorin.tensor_ranks")
    ranks = struct.unpack_from("<%di" % count, data, ranks_at)
    shapes_at, _ = array_at("mellorin.tensor_shapes")
    index = ranks.index(3)
    struct.pack_into("<3q", data, shapes_at + 8 * sum(ranks[:index]), *WRAPPING_SHAPE)
    path.write_bytes(bytes(data))


DEEP_LAYERS = 1000  # three views a layer: more than the smallest view context, 1 MiB, holds


def deepen_flow_lm(folder):
    """The FlowLM transformer gets DEEP_LAYERS layers; the added ones hold copies of layer 0's bytes."""
    config = folder / "config.yaml"
    text = config.read_text()
    assert text.count("num_layers: 2\n    hidden_scale:") == 1
    config.write_text(text.replace("num_layers: 2\n    hidden_scale:", "num_layers: %d\n    hidden_scale:" % DEEP_LAYERS))
    header, tensors = read_safetensors(folder / "model.safetensors")
    first = "flow_lm.transformer.layers.0."
    layer0 = [name for name in header if name.startswith(first)]
    for layer in range(2, DEEP_LAYERS):
        for name in layer0:
            added = "flow_lm.transformer.layers.%d.%s" % (layer, name[len(first):])
            header[added] = dict(header[name])
            tensors[added] = tensors[name]
    write_safetensors(folder / "model.safetensors", header, tensors)


def break_normalization_map(path):
    """The root unit of the normaliser's trie is sent far outside the map (SentencePiece loads it unchecked)."""
    data = bytearray(path.read_bytes())
    at = data.index(b"nmt_nfkc") + 8 + 1
    while data[at] & 0x80:
        at += 1
    data[at + 1 + 4:at + 1 + 8] = struct.pack("<I", 0xFFFFFC00)
    path.write_bytes(bytes(data))


def wrap_voice_cache(path):
    header, tensors = read_safetensors(path)
    for name, entry in header.items():
        if name.endswith("/cache"):
            entry["shape"] = [2, 1, 4611686018427387904, 1, entry["shape"][-1]]
    write_safetensors(path, header, tensors)


def package_copy(model, folder, name, damage=None):
    copy = folder / name
    shutil.copytree(model, copy)
    if damage is not None:
        damage(copy / "languages" / "english")
    return copy


def load(port, model_id, path, session_options=None):
    body = {"id": model_id, "path": str(path), "family": "pocket_tts", "task": "tts", "mode": "offline"}
    if session_options:
        body["session_options"] = session_options
    status, _, answer = request(port, "POST", "/v1/models/load", body)
    return status, answer


def error_line(answer):
    message = json.loads(answer)["error"]["message"]
    assert "\n" not in message, message
    return message


def speak_with(port, model_id):
    status, _, answer = request(port, "POST", "/v1/audio/speech", {
        "model": model_id, "input": "A word.", "voice": "alba", "options": {"max_steps": "2"}})
    return status, answer


def speak_with_planted_voice(port, package):
    """The package loads (its voices are read when asked for); the planted voice is then asked for."""
    status, answer = load(port, "voiced", package)
    assert status == 200, (status, answer[:300])
    status, _, answer = request(port, "POST", "/v1/audio/speech", {
        "model": "voiced", "input": "A word.", "voice": "wrapped", "options": {"max_steps": "2"}})
    return status, answer


def check_still_serving(port, case):
    status, _, body = request(port, "GET", "/health")
    assert status == 200 and json.loads(body)["status"] == "ok", (case, status, body)
    status, _, body = speech(port, "alba", input="123 \u2014 the river.")
    assert status == 200 and wav_samples(body), (case, status, body[:300])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--model", required=True, type=Path)
    parser.add_argument("--gguf-model", required=True, type=Path, help="a GGUF package file, its files beside it")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="hostile-files-e2e-") as name:
        folder = Path(name)
        model = package_copy(args.model, folder, "model")
        wrapped = package_copy(args.model, folder, "wrapped",
                               lambda english: wrap_first_tensor(english / "model.safetensors"))
        broken = package_copy(args.model, folder, "broken_tokenizer",
                              lambda english: break_normalization_map(english / "tokenizer.model"))

        gguf_folder = folder / "wrapped_gguf"
        shutil.copytree(args.gguf_model.parent, gguf_folder)
        wrapped_gguf = gguf_folder / args.gguf_model.name
        wrap_first_gguf_shape(wrapped_gguf)

        def plant_voice(english):
            shutil.copy(english / "embeddings" / "alba.safetensors", english / "embeddings" / "wrapped.safetensors")
            wrap_voice_cache(english / "embeddings" / "wrapped.safetensors")
        voiced = package_copy(args.model, folder, "wrapped_voice", plant_voice)
        deep = package_copy(args.model, folder, "deep", deepen_flow_lm)

        # The same damaged tokenizer named by the server's own configuration: no client can mend it.
        configured = {"id": "configured_broken", "family": "pocket_tts", "task": "tts", "mode": "offline",
                      "path": str(broken)}
        # (what, the request, its status, the start of its one-line message)
        cases = [
            ("damaged tokenizer in the server's configuration", lambda port: speak_with(port, "configured_broken"), 500,
             "configured model 'configured_broken' cannot be loaded from %s: failed to load SentencePiece model: "
             "SentencePiece normalization map points outside itself" % broken),
            ("tensor shape wrapping 64 bits", lambda port: load(port, "wrapped", wrapped), 400,
             "safetensors tensor shape overflows 64 bits: "),
            ("GGUF tensor shape wrapping 64 bits", lambda port: load(port, "wrapped_gguf", wrapped_gguf), 400,
             "GGUF tensor shape overflows 64 bits: "),
            ("damaged tokenizer", lambda port: load(port, "broken", broken), 400,
             "failed to load SentencePiece model: SentencePiece normalization map points outside itself"),
            ("weight context no machine grants", lambda port: load(
                port, "huge", model, {"pocket_tts.weight_context_mb": "100000"}), 400,
             "pocket_tts.weight_context_mb is too large"),
            ("step graph context no machine grants", lambda port: load(
                port, "huge", model, {"pocket_tts.flow_step_graph_context_mb": "100000"}), 400,
             "pocket_tts.flow_step_graph_context_mb is too large"),
            ("model deeper than its weights view context holds", lambda port: load(
                port, "deep", deep, {"pocket_tts.flow_weights_view_context_mb": "1"}), 400,
             "FlowLM weights runtime needs 2 MiB of view context; pocket_tts.flow_weights_view_context_mb gives 1 MiB"),
            ("voice state shape wrapping 64 bits", lambda port: speak_with_planted_voice(port, voiced), 400,
             "safetensors tensor shape overflows 64 bits: "),
        ]
        port = free_port()
        server = start_server(args.server, model, folder, port, managed=True, more_models=[configured])
        try:
            check_still_serving(port, "start")
            for what, send, status, message in cases:
                answer_status, answer = send(port)
                assert answer_status == status, (what, answer_status, answer[:300])
                assert error_line(answer).startswith(message), (what, answer[:300])
                check_still_serving(port, what)
        finally:
            stopped = stop_server(server)
        check_stopped(stopped)
    print(f"{len(cases)} hostile files and sizes answered with one-line errors; the server kept serving")


if __name__ == "__main__":
    main()
