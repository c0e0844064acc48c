#!/usr/bin/python3
"""Client mistakes on the listening side through the real program: each case of the table below is the
request's fault and is answered 400 with its one-line message (never 500, which clients retry), and the
server keeps serving after every one. Cases: WAV files whose data does not hold whole frames or a whole
sample, transcription options that cannot be used, paths that name a FIFO or hold a NUL byte (however the
member is spelled, on every route that takes paths), a NUL escape in any other string, bodies of every JSON
route holding a raw NUL byte, files and uploads that are not WAV (in any file part of a form), package
folders a load cannot read, and on the task routes of the Silero and MarbleNet models a rate they cannot
take, frames wider than a streamed chunk, a stream of a model configured offline, a missing audio input, a
request that is not an object and a
one-sample recording. A SenseVoice load whose voice-activity model path cannot be used is refused at the load,
WAV files whose walk runs past their end (no pad byte after odd-sized data or before the data, a cut last
chunk) are answered alike by path and as an upload, a hand-typed body with raw tabs and line breaks is read,
and an upload answered as an event stream is still read after its handler has returned. An upload body gets
one answer, sent with a Content-Length in one piece or chunked in small pieces, wherever the 64 KiB mark of
the server's early look falls in it (within an MP3 part's first bytes, or in a last file part that never
ends), and a large upload that is plainly not WAV is still answered before the rest of it is sent.

Usage: listening_requests_end_to_end_test.py --server BIN --model SENSE_PACKAGE_DIR --onnx SILERO_ONNX
"""
import argparse
import http.client
import json
import os
import socket
import struct
import subprocess
import tempfile
import wave
from pathlib import Path

from listening_support import (ROOT, Server, convert_silero, form_body, multipart, multipart_parts, request,
                               wav_bytes, wav_header)

SENTENCE = "A short request to the server."
TRANSCRIBE = "/v1/audio/transcriptions"
SPEECH = "/v1/audio/speech"
LOAD = "/v1/models/load"
RUN = "/v1/tasks/run"
STREAM = "/v1/tasks/stream"
JSON_TYPE = {"Content-Type": "application/json"}
ID3_TAG = b"ID3\x04\x00\x00\x00\x00\x00\x00"
MPEG_FRAME = b"\xff\xfb\x90\x64" + bytes(200)
MP3_REFUSAL = "only WAV audio uploads are currently supported for transcription; MP3 support is planned"
NOT_WAV_REFUSAL = "only WAV audio is accepted; this is not a WAV file"
# The server looks at the first 64 KiB of an upload before the rest arrives.
EARLY_LOOK_BYTES = 65536
BOUNDARY = b"placementBoundary0123456789abcde"
DELIMITER_BYTES = len(b"--" + BOUNDARY)
# Chunk sizes of a body sent chunked.
PIECES = (1, 7, 333, 4099, 2)


def speak(folder):
    raw = folder / "raw.wav"
    wav = folder / "good.wav"
    subprocess.run(["espeak-ng", "-w", str(raw), SENTENCE], check=True)
    subprocess.run(["sox", "-D", str(raw), "-r", "16000", "-c", "1", "-b", "16", str(wav)], check=True)
    return wav


def write(folder, name, data):
    path = folder / name
    path.write_bytes(data)
    return str(path)


def marblenet_package(folder):
    package = folder / "marblenet"
    subprocess.run(["/usr/bin/python3", str(ROOT / "tools/marblenet_vad/make_marblenet_package.py"), str(package)],
                   check=True, stdout=subprocess.DEVNULL)
    return package


def cases(folder, good):
    odd_stereo = write(folder, "odd_stereo.wav", wav_bytes(16000, 2, [1, 2, 3]))
    short_data = write(folder, "short_data.wav", wav_bytes(16000, 1, [])[:-4] + b"\x01\x00\x00\x00" + b"\x07")
    eight_k = write(folder, "eight_k.wav", wav_bytes(8000, 1, [100, -100] * 4000))
    one_sample = write(folder, "one_sample.wav", wav_bytes(16000, 1, [1000]))
    stereo = write(folder, "stereo.wav", wav_bytes(16000, 2, [100, -100] * 8000))
    text = write(folder, "notes.wav", b"Remember to buy milk and call the bank.\n")
    # A frame wider than the streamed chunk of 512 samples.
    wide = write(folder, "wide.wav", wav_bytes(16000, 513, [100, -100] * (513 * 2)))
    fifo = folder / "pipe.wav"
    os.mkfifo(fifo)
    empty_package = folder / "empty_package"
    empty_package.mkdir()
    stt = {"model": "stt", "audio": good}

    def options(**values):
        return dict(stt, options=values)

    # (what, route, body, start of the message)
    table = raw_nul_cases(folder, good) + [
        ("sample count not a multiple of the channels", TRANSCRIBE, {"model": "stt", "audio": odd_stereo},
         "WAV data holds 3 samples, not whole frames of 2 channels"),
        ("data chunk shorter than one sample", TRANSCRIBE, {"model": "stt", "audio": short_data},
         "WAV data chunk is shorter than one sample"),
        ("chunk duration 0", TRANSCRIBE, options(audio_chunk_duration_sec="0"),
         "SenseVoice audio_chunk_duration_sec must be positive"),
        ("chunk duration -1", TRANSCRIBE, options(audio_chunk_duration_sec=-1),
         "SenseVoice audio_chunk_duration_sec must be positive"),
        ("chunk duration nan", TRANSCRIBE, options(audio_chunk_duration_sec="nan"),
         "audio_chunk_duration_sec must be a finite number"),
        ("chunk duration 1e308", TRANSCRIBE, options(audio_chunk_duration_sec=1e308),
         "audio_chunk_duration_sec is out of range"),
        ("chunk duration beyond the encoder", TRANSCRIBE, options(audio_chunk_duration_sec=600),
         "SenseVoice audio_chunk_duration_sec is too large"),
        ("chunk duration below one analysis frame", TRANSCRIBE, options(audio_chunk_duration_sec=0.02),
         "SenseVoice audio_chunk_duration_sec must be at least 0.025 s"),
        ("chunk duration below one analysis frame, voice-activity chunks", TRANSCRIBE,
         options(audio_chunk_mode="auto", audio_chunk_duration_sec=0.001),
         "SenseVoice audio_chunk_duration_sec must be at least 0.025 s"),
        ("chunk duration below one analysis frame, streamed", TRANSCRIBE,
         {"model": "stt_stream", "audio": good, "options": {"audio_chunk_duration_sec": 0.02}},
         "SenseVoice audio_chunk_duration_sec must be at least 0.025 s"),
        ("unknown chunk mode", TRANSCRIBE, options(audio_chunk_mode="sometimes"),
         "audio_chunk_mode must be auto, fixed, quiet_energy, vad, or none"),
        ("enable_itn maybe", TRANSCRIBE, options(enable_itn="maybe"),
         "enable_itn must be true/false, yes/no, on/off, or 1/0"),
        ("a FIFO named as audio", TRANSCRIBE, {"model": "stt", "audio": str(fifo)},
         "WAV input is not a regular file: " + str(fifo)),
        ("a path cut short by a NUL byte", TRANSCRIBE, {"model": "stt", "audio": good + "\u0000.mp3"},
         "audio path holds a NUL character"),
        # The member name spelled with an escape is the same member.
        ("a path cut short by a NUL byte, its name escaped", TRANSCRIBE,
         ('{"model":"stt","\\u0061udio":%s}' % json.dumps(good + "\u0000x")).encode(),
         "audio path holds a NUL character"),
        ("a speech reference cut short by a NUL byte", SPEECH, {"model": "tts", "input": "Hi.", "voice_ref": good + "\u0000"},
         "voice_ref path holds a NUL character"),
        ("a speech reference object cut short by a NUL byte", SPEECH,
         {"model": "tts", "input": "Hi.", "voice_ref": {"type": "path", "path": good + "\u0000"}},
         "path holds a NUL character"),
        ("a voice name cut short by a NUL byte", SPEECH, {"model": "tts", "input": "Hi.", "voice": "alba\u0000x"},
         "voice path holds a NUL character"),
        ("a model package cut short by a NUL byte", LOAD,
         {"id": "cut", "family": "silero_vad", "task": "vad", "path": str(empty_package) + "\u0000x"},
         "path holds a NUL character"),
        # Outside the paths the body is refused as JSON the parser cannot keep whole: its strings end at a NUL.
        ("a model name cut short by a NUL escape", TRANSCRIBE,
         ('{"model":"stt\\u0000zzz","audio":%s}' % json.dumps(good)).encode(),
         "failed to parse json at byte 13: a NUL character (\\u0000)"),
        ("a text cut short by a NUL escape", SPEECH, b'{"model":"tts","input":"Hello\\u0000 world"}',
         "failed to parse json at byte 29: a NUL character (\\u0000)"),
        ("a package folder without weights", LOAD,
         {"id": "empty_vad", "family": "silero_vad", "task": "vad", "path": str(empty_package)},
         "Silero VAD weights not found"),
        ("a package folder without a model", LOAD,
         {"id": "empty_stt", "family": "sense_asr", "task": "asr", "path": str(empty_package)},
         "no safetensors model source"),
        ("a text file named as audio", TRANSCRIBE, {"model": "stt", "audio": text},
         "only WAV audio is accepted; this is not a WAV file"),
        ("a FIFO on the task route", RUN, {"model": "vad", "audio": str(fifo)},
         "WAV input is not a regular file: " + str(fifo)),
        ("a rate Silero cannot take", RUN, {"model": "vad", "audio": eight_k},
         "Silero VAD 16k model only supports sample_rate=16000"),
        ("a rate Silero cannot take, streamed", STREAM, {"model": "vad_stream", "audio": eight_k},
         "Silero VAD 16k model only supports sample_rate=16000"),
        ("stereo to the Silero stream", STREAM, {"model": "vad_stream", "audio": stereo},
         "Silero VAD streaming currently requires mono audio"),
        # A frame of 513 channels is wider than a chunk: it must still be fed, not waited on for ever.
        ("513 channels to the Silero stream", STREAM, {"model": "vad_stream", "audio": wide},
         "Silero VAD streaming currently requires mono audio"),
        ("513 channels to a streaming Silero run", RUN, {"model": "vad_stream", "audio": wide},
         "Silero VAD streaming currently requires mono audio"),
        ("513 channels streamed from an offline Silero", STREAM, {"model": "vad", "audio": wide},
         "Silero VAD process_audio_chunk called on non-streaming session"),
        ("a stream asked of an offline SenseVoice", STREAM, {"model": "stt", "audio": good},
         "SenseVoice start_stream() requires a streaming session"),
        ("no audio for Silero", RUN, {"model": "vad"}, "Silero VAD offline run requires audio_input"),
        ("no audio for the Silero stream", STREAM, {"model": "vad_stream"},
         "streaming audio input mode requires samples in audio_input"),
        ("no audio for MarbleNet", RUN, {"model": "marble"}, "MarbleNet VAD prepare() requires an audio contract"),
        ("a request that is not an object", RUN, {"model": "vad", "request": "x"},
         "Silero VAD offline run requires audio_input"),
        ("a request that is not an object, to MarbleNet", RUN, {"model": "marble", "request": [1]},
         "MarbleNet VAD prepare() requires an audio contract"),
        ("a one-sample recording to MarbleNet", RUN, {"model": "marble", "audio": one_sample},
         "MarbleNet VAD audio is too short"),
    ]
    uploads = [
        ("a text upload", "notes.txt", b"Remember to buy milk.\n", "only WAV audio is accepted; this is not a WAV file"),
        ("a text upload named .mp3", "notes.mp3", b"Remember to buy milk.\n",
         "only WAV audio is accepted; this is not a WAV file"),
        ("an MP3 upload (ID3 tag)", "song.mp3", ID3_TAG + MPEG_FRAME,
         "only WAV audio uploads are currently supported for transcription; MP3 support is planned"),
        ("an MP3 upload named .wav (frame header)", "song.wav", MPEG_FRAME,
         "only WAV audio is accepted; this is MP3 audio"),
        ("a binary upload that only starts like MP3", "data.wav", b"\xff\xff\xff\xff" + bytes(60),
         "only WAV audio is accepted; this is not a WAV file"),
    ]
    text = b"Remember to buy milk.\n"
    recording = Path(good).read_bytes()
    # Forms whose file parts are judged as the walk over the form meets them, whatever comes before.
    forms = [
        ("a text file part, then a WAV one", [("model", None, b"stt"), ("file", "notes.wav", text),
                                              ("file", "good.wav", recording)]),
        ("a 70 KB field, a text file part, then a WAV one", [("comment", None, b"x" * 70000), ("model", None, b"stt"),
                                                             ("file", "notes.wav", text),
                                                             ("file", "good.wav", recording)]),
        ("a 100 KB text file part, then a WAV one", [("model", None, b"stt"), ("file", "notes.wav", text * 5000),
                                                     ("file", "good.wav", recording)]),
        ("a WAV file part, then a text one", [("model", None, b"stt"), ("file", "good.wav", recording),
                                              ("file", "notes.wav", text)]),
    ]
    return table, uploads, forms, one_sample


def with_data_at(offset, parts):
    """`parts` with a "comment" field put before the last one, sized so that the last part's data starts at
    byte `offset` of the body."""
    data = parts[-1][2]
    unpadded = form_body(parts[:-1] + [("comment", None, b"")] + parts[-1:], BOUNDARY)
    filler = offset - unpadded.index(data)
    assert filler >= 0, (offset, filler)
    return parts[:-1] + [("comment", None, b"c" * filler)] + parts[-1:]


def one_body_one_answer_cases(good):
    """(what, body, status, message): each body gets the one answer whatever reads it, the look at its first
    64 KiB or the form handler, and wherever the 64 KiB mark falls in it."""
    mp3 = ID3_TAG + MPEG_FRAME * 40
    tone = wav_bytes(16000, 1, [3000, -3000] * 4000)
    recording = Path(good).read_bytes()
    mp3_form = [("model", None, b"stt"), ("file", "x.mp3", mp3)]
    table = [("an MP3 part in a small form", form_body(mp3_form, BOUNDARY), 400, MP3_REFUSAL)]
    # Where the MP3 data starts: well before the mark; where the bytes before the mark hold its first 12 bytes
    # and room for the delimiter that could still end it, and one byte later; just before the mark (11, 5
    # and 1 bytes); at it; after it, the part's header block unfinished at the mark.
    for before in (4096, DELIMITER_BYTES + 13, DELIMITER_BYTES + 12, 11, 5, 1, 0, -5):
        parts = with_data_at(EARLY_LOOK_BYTES - before, mp3_form)
        where = "%d bytes before the mark" % before if before >= 0 else "%d bytes after the mark" % -before
        table.append(("an MP3 part whose data starts " + where, form_body(parts, BOUNDARY), 400, MP3_REFUSAL))
    # A last file part that no delimiter ends is never transcribed, but it is judged like any other.
    for what, first, last, status, message in (
            ("a WAV part, then an MP3 part that never ends, small", tone, ("b.mp3", mp3[:300]), 400, MP3_REFUSAL),
            ("a WAV part, then an MP3 part that never ends, across the mark", tone, ("b.mp3", mp3 * 10), 400,
             MP3_REFUSAL),
            ("a WAV part, then a text part that never ends, across the mark", tone, ("b.wav", b"notes " * 20000),
             400, NOT_WAV_REFUSAL),
            ("a WAV part, then a WAV part that never ends, small", tone, ("b.wav", tone), 200, None),
            ("a WAV part, then a WAV part that never ends, across the mark", tone, ("b.wav", recording * 2), 200,
             None)):
        parts = [("model", None, b"stt"), ("file", "a.wav", first), ("file",) + last]
        table.append((what, form_body(parts, BOUNDARY, closed=False), status, message))
    return table


def large_refusals():
    """(what, body, message): large uploads that are plainly not WAV, refused from their first bytes."""
    text = (b"minutes of the meeting, not a recording\n" * 30000)[:1 << 20]
    mp3 = ID3_TAG + MPEG_FRAME * 5000
    return [("a 1 MiB text upload named .wav", [("model", None, b"stt"), ("file", "notes.wav", text)], NOT_WAV_REFUSAL),
            ("a 1 MiB MP3 upload", [("model", None, b"stt"), ("file", "song.mp3", mp3)], MP3_REFUSAL)]


def chunked(body):
    """`body` in chunks of the sizes in PIECES, in turn."""
    pieces, offset, index = [], 0, 0
    while offset < len(body):
        piece = body[offset:offset + PIECES[index % len(PIECES)]]
        pieces.append(b"%x\r\n%s\r\n" % (len(piece), piece))
        offset, index = offset + len(piece), index + 1
    return b"".join(pieces)


def post_form(port, body, framing, sent=None):
    """Status and parsed answer of `body` posted to the transcription route with a Content-Length in one
    piece ("length") or chunked in small pieces ("chunked"). With `sent`, only the body's first `sent` bytes
    are sent and the answer must come without the rest."""
    head = (b"POST /v1/audio/transcriptions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            b"Content-Type: multipart/form-data; boundary=%s\r\n" % BOUNDARY)
    part = body if sent is None else body[:sent]
    if framing == "length":
        wire = head + b"Content-Length: %d\r\n\r\n" % len(body) + part
    else:
        wire = head + b"Transfer-Encoding: chunked\r\n\r\n" + chunked(part) + (b"0\r\n\r\n" if sent is None else b"")
    with socket.create_connection(("127.0.0.1", port), timeout=60) as connection:
        connection.sendall(wire)
        answer = http.client.HTTPResponse(connection, method="POST")
        answer.begin()
        return answer.status, json.loads(answer.read())


def check_one_body_one_answer(port, good):
    """Failures, and the number of bodies sent."""
    failures = []
    table, large = one_body_one_answer_cases(good), large_refusals()
    for what, body, status, message in table:
        for framing in ("length", "chunked"):
            got_status, answer = post_form(port, body, framing)
            if (got_status, answer.get("error", {}).get("message")) != (status, message) or \
                    (status == 200 and "text" not in answer):
                failures.append((what, framing, got_status, answer))
    for what, parts, message in large:
        body = form_body(parts, BOUNDARY)
        for framing in ("length", "chunked"):
            for sent in (None, 2 * EARLY_LOOK_BYTES):
                try:
                    got_status, answer = post_form(port, body, framing, sent)
                except TimeoutError:
                    failures.append((what, framing, "no answer before the rest of the body"))
                    continue
                if (got_status, answer.get("error", {}).get("message")) != (400, message):
                    failures.append((what, framing, sent, got_status, answer))
    return failures, len(table) + len(large)


def raw_nul_cases(folder, good):
    """Bodies of every JSON route holding the byte 0x00 itself, in a value, in a member name or between
    tokens: each is no JSON text and is refused as one, before any member is read (a path cut at the byte
    would name another file)."""
    silero = str(folder / "silero_vad")
    bodies = [
        (TRANSCRIBE, '{"model":"stt","audio":"%s\0junk"}' % good),
        (TRANSCRIBE, '{"model":"stt","audio\0x":"%s"}' % good),
        (TRANSCRIBE, '{"model":"stt_stream","stream":true,"audio":"%s\0junk"}' % good),
        (RUN, '{"model":"vad","audio":"%s\0junk"}' % good),
        (STREAM, '{"model":"vad_stream","audio":"%s\0junk"}' % good),
        (LOAD, '{"id":"cut","family":"silero_vad","task":"vad","path":"%s\0x"}' % silero),
        (SPEECH, '{"model":"tts","input":"Hi.","voice_ref":"%s\0"}' % good),
        (SPEECH, '{"model":"tts","input":"Hi.","voice_ref":{"type":"path","path":"%s\0"}}' % good),
        ("/v1/models/unload", '{"id":\0"vad"}'),
        ("/v1/tasks/unload_models", '{"models":["vad"]}\0'),
        ("/v1/ui/path-status", '{"path":"%s\0x"}' % good),
        ("/v1/ui/models-root", '{"path":"%s\0x"}' % folder),
        ("/v1/ui/browse-directories", '{"path":"%s\0x"}' % folder),
        ("/v1/ui/models/install", '{"id":"x\0","source_file":"%s"}' % good),
        ("/v1/ui/models/delete", '{"id":"x\0"}'),
    ]
    return [("a raw NUL byte to " + route, route, body.encode(),
             "failed to parse json at byte %d: a NUL byte" % body.encode().index(b"\0")) for route, body in bodies]


def read_alike_by_path_and_uploaded(server, folder, good):
    """WAV files whose walk leaves the file's end behind, by path and as an upload: one answer, whichever
    way they arrive. (what, bytes, expected status)."""
    with wave.open(good) as source:
        rate = source.getframerate()
        frames = source.readframes(source.getnframes())
    head = wav_header(rate, 1, len(frames))
    fmt = head[12:36]
    data = head[36:] + frames
    cases = [
        ("a WAV without its last pad byte", Path(without_last_pad_byte(good, folder)).read_bytes(), 200),
        # Cut recordings end so: a last chunk that declares 1000 bytes, of which 7 follow.
        ("a WAV whose last LIST chunk is cut", head + frames + b"LIST" + struct.pack("<I", 1000) + b"INFOabc", 200),
        ("a WAV with an odd-sized chunk before its data and no pad byte",
         head[:12] + fmt + b"LIST" + struct.pack("<I", 7) + b"INFOabc" + data, 400),
    ]
    def answer(status, body):
        return status, body.get("text", body.get("error", {}).get("message")) if isinstance(body, dict) else body

    failures = []
    for what, data_bytes, expected in cases:
        name = write(folder, "alike.wav", data_bytes)
        by_path = answer(*server.post(TRANSCRIBE, {"model": "stt", "audio": name}))
        uploaded = answer(*multipart(server.port, {"model": "stt"}, "alike.wav", data_bytes))
        if by_path[0] != expected or uploaded != by_path:
            failures.append((what, by_path, uploaded))
    return failures


def without_last_pad_byte(good, folder):
    """The recording as 24-bit samples, an odd number of them, with no pad byte after the odd-sized data
    chunk, as many writers leave it."""
    with wave.open(good) as source:
        frames = source.readframes(source.getnframes())
    samples = struct.unpack("<%dh" % (len(frames) // 2), frames)
    samples = samples[:len(samples) - 1 + len(samples) % 2]
    data = b"".join(struct.pack("<i", value << 8)[:3] for value in samples)
    return write(folder, "no_pad.wav", wav_header(16000, 1, len(data), bits=24) + data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--model", required=True, type=Path)
    parser.add_argument("--onnx", required=True, type=Path)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="listening-requests-e2e-") as name:
        folder = Path(name)
        silero = convert_silero(args.onnx, folder / "silero_vad")
        marble = marblenet_package(folder)
        good = str(speak(folder))
        table, uploads, forms, one_sample = cases(folder, good)
        vad = {"family": "silero_vad", "task": "vad", "path": str(silero)}
        models = [{"id": "stt", "family": "sense_asr", "task": "asr", "mode": "offline",
                   "path": str(args.model / "model.gguf"), "session_options": {"sense_asr.vad_model_path": str(silero)}},
                  {"id": "stt_stream", "family": "sense_asr", "task": "asr", "mode": "streaming",
                   "path": str(args.model / "model.gguf")},
                  dict(vad, id="vad", mode="offline"), dict(vad, id="vad_stream", mode="streaming"),
                  {"id": "marble", "family": "marblenet_vad", "task": "vad", "mode": "offline", "path": str(marble)}]
        failures = []
        with Server(args.server, folder, models, ui_management=True) as server:
            def still_serving(what):
                status, answer = server.post(TRANSCRIBE, {"model": "stt", "audio": good})
                assert status == 200 and "text" in answer, (what, status, answer)

            still_serving("start")
            for what, route, body, message in table:
                try:
                    # A mistake is answered at once; one that holds its connection would otherwise hold the test.
                    status, answer = request(server.port, "POST", route, body, JSON_TYPE, timeout=60)
                except TimeoutError:
                    failures.append((what, "no answer within 60 s"))
                    continue
                text = answer.get("error", {}).get("message", "") if isinstance(answer, dict) else answer
                if status != 400 or not text.startswith(message) or "\n" in text:
                    failures.append((what, status, text))
                still_serving(what)
            for what, file_name, data, message in uploads:
                status, answer = multipart(server.port, {"model": "stt"}, file_name, data)
                text = answer.get("error", {}).get("message", "") if isinstance(answer, dict) else answer
                if status != 400 or not text.startswith(message):
                    failures.append((what, status, text))
            for what, parts in forms:
                status, answer = multipart_parts(server.port, parts)
                text = answer.get("error", {}).get("message", "") if isinstance(answer, dict) else answer
                if status != 400 or text != "only WAV audio is accepted; this is not a WAV file":
                    failures.append((what, status, text))
            placement_failures, bodies = check_one_body_one_answer(server.port, good)
            failures += placement_failures
            # Of two WAV file parts, the last is transcribed.
            recording = Path(good).read_bytes()
            status, answer = multipart_parts(server.port, [("model", None, b"stt"), ("file", "a.wav", recording),
                                                           ("file", "b.wav", recording)])
            if status != 200:
                failures.append(("two WAV file parts", status, answer))
            failures += read_alike_by_path_and_uploaded(server, folder, good)
            # Raw tabs and line breaks, as hand-typed bodies hold them, inside strings and between tokens.
            typed = '{\n\t"model": "stt",\n\t"audio": "%s",\n\t"prompt": "one\ttwo\nthree"\n}' % good
            status, answer = server.post(TRANSCRIBE, typed.encode())
            if status != 200 or "text" not in answer:
                failures.append(("a hand-typed body with raw tabs and line breaks", status, answer))

            # The one-sample recording is no mistake for Silero: it simply holds no speech.
            for route, model in ((RUN, "vad"), (STREAM, "vad_stream")):
                status, answer = server.post(route, {"model": model, "audio": one_sample})
                if status != 200:
                    failures.append(("a one-sample recording to " + model, status, answer))

            # An upload answered as an event stream is read while the answer is written, after its handler
            # has returned: it must still be there, and give the text of the same recording named by path.
            long_upload = Path(good).with_name("long_upload.wav")
            subprocess.run(["sox", "-D", good, str(long_upload), "repeat", "9"], check=True)
            status, by_path = server.post(TRANSCRIBE, {"model": "stt_stream", "audio": str(long_upload)})
            status_up, streamed = multipart(server.port, {"model": "stt_stream", "stream": "true"}, "long.wav",
                                            long_upload.read_bytes())
            done = [json.loads(line[6:]) for line in streamed.decode().splitlines()
                    if line.startswith("data: {")] if isinstance(streamed, bytes) else []
            if status != 200 or status_up != 200 or not done or done[-1].get("text") != by_path.get("text"):
                failures.append(("an upload answered as a stream", status, status_up, streamed[-300:]))

            # A voice-activity model path that cannot be used fails the load itself, not every later run.
            status, answer = server.post("/v1/models/load", {
                "id": "stt_bad_vad", "family": "sense_asr", "task": "asr", "mode": "offline",
                "path": str(args.model / "model.gguf"),
                "session_options": {"sense_asr.vad_model_path": str(folder / "no_such_vad")}})
            text = answer.get("error", {}).get("message", "") if isinstance(answer, dict) else answer
            if status == 200 or "sense_asr.vad_model_path cannot be used" not in text:
                failures.append(("load with an unusable voice-activity model path", status, text))
        assert not failures, "\n".join(map(repr, failures))
    print(f"{len(table) + len(uploads) + len(forms)} client mistakes answered 400 with their messages; the server kept "
          f"serving; {bodies} upload bodies answered alike with a Content-Length and chunked")


if __name__ == "__main__":
    main()
