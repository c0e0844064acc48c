#!/usr/bin/python3
"""End to end through the real program: mellorin_server with the synthetic PocketTTS package speaks through
/v1/audio/speech and the task endpoints. The weights are random, so the sound means nothing: the answer's
form, equal samples between the WAV, JSON, streamed and task forms, the listings (the demo voices of a
managed server included), a preset voice, a voice cloned from an espeak-ng recording, an exported voice state
that reloads to the same samples, refusals of unknown voices and unsafe names and files with 400, a 100 KB
text spoken chunk by chunk, the busy answer while it is, and a clean stop are what count.

Usage: speech_end_to_end_test.py --server BIN --model PACKAGE_DIR
"""
import argparse
import base64
import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import wave
from io import BytesIO
from pathlib import Path

from loopback_http import free_port

THREADS = 2
# Fixed noise and step budget so that every request of one voice gives the same samples.
GENERATION = {"seed": "11", "max_steps": "8", "eos_threshold": "1e9"}
PRESETS = ["alba", "anna", "jane", "mary", "charles", "george", "michael", "paul"]
TEXT = "The boat drifted near the bank while two birds watched."
DEMO_VOICES = ["demo_1_man", "demo_2_man", "demo_3_woman", "demo_4_woman"]
SAMPLES_PER_FRAME = 1920
# Text chunks hold at most this many bytes, so a long text gives at least its length over this many frames.
TEXT_CHUNK_BYTES = 256


def request(port, method, path, body=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    headers = {"Content-Type": "application/json"} if body is not None else {}
    connection.request(method, path, body=json.dumps(body) if body is not None else None, headers=headers)
    answer = connection.getresponse()
    return answer.status, dict(answer.getheaders()), answer.read()


def speech(port, voice=None, options=None, **extra):
    body = {"model": "tts", "input": TEXT, "options": {**GENERATION, **(options or {})}, **extra}
    if voice is not None:
        body["voice"] = voice
    return request(port, "POST", "/v1/audio/speech", body)


def wav_samples(data):
    with wave.open(BytesIO(data)) as wav:
        assert wav.getframerate() == 24000 and wav.getnchannels() == 1 and wav.getsampwidth() == 2, wav.getparams()
        return wav.readframes(wav.getnframes())


def record_voice(folder):
    raw = folder / "raw.wav"
    subprocess.run(["espeak-ng", "-w", str(raw), "A quiet voice reads a short sentence."], check=True)
    subprocess.run(["sox", "-D", "-v", "0.8", str(raw), "-r", "24000", "-c", "1", "-b", "16", str(folder / "reader.wav")],
                   check=True)
    raw.unlink()


def sse_events(body):
    return [json.loads(block[len("data: "):]) for block in body.decode().split("\n\n")
            if block and block != "data: [DONE]"]


def start_server(server, model, folder, port, managed=False, more_models=()):
    """A server with the voice folder, or, managed, one with model management on and no voice folder, which
    writes its demo voices into its private upload folder. `more_models` are further configured models."""
    config = {
        "backend": "cpu", "host": "127.0.0.1", "port": port, "threads": THREADS, "lazy_load": True,
        "ui_management": managed,
        "models": [{"id": "tts", "family": "pocket_tts", "task": "tts", "mode": "offline", "path": str(model)}]
                  + list(more_models),
    }
    if not managed:
        config["voice_dir"] = str(folder / "voices")
    config_path = folder / "server.json"
    config_path.write_text(json.dumps(config))
    # The upload folder of a managed server goes under the test's folder, so that nothing outlives the test.
    (folder / "tmp").mkdir(exist_ok=True)
    process = subprocess.Popen([server, "--config", str(config_path), "--no-ui"], cwd=folder,
                               env=dict(os.environ, TMPDIR=str(folder / "tmp")),
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            status, _, body = request(port, "GET", "/health")
            if status == 200 and json.loads(body)["status"] == "ok":
                return process
        except OSError:
            time.sleep(0.1)
    process.kill()
    sys.exit("mellorin_server did not answer /health within 30 s:\n" + process.stdout.read().decode())


def stop_server(process):
    """Stops the server; its exit code and output, for check_stopped after the caller's own checks."""
    process.send_signal(signal.SIGINT)
    output = process.communicate(timeout=60)[0].decode()
    return process.returncode, output


def check_stopped(stopped):
    code, output = stopped
    assert code == 0, (code, output)
    assert "mellorin_server stopped" in output, output


def speak_through_the_speech_and_task_endpoints(port, folder, voices, english):
    """The forms of the answer, the listings and the voices; returns the preset's and the cloned voice's
    samples."""
    status, headers, body = speech(port, "alba")
    assert status == 200, (status, body[:300])
    assert headers["Content-Type"] == "audio/wav", headers
    for header in ("X-Mellorin-Wall-Ms", "X-Mellorin-Audio-Duration-Ms", "X-Mellorin-RTF"):
        assert float(headers[header]) > 0, (header, headers)
    preset = wav_samples(body)
    assert len(preset) > 0 and any(preset), "no audio"

    status, _, body = speech(port, "alba", response_format="json")
    answer = json.loads(body)
    assert status == 200 and answer["format"] == "wav", answer
    assert wav_samples(base64.b64decode(answer["audio"])) == preset, "JSON audio differs from the WAV"

    # The family synthesises offline only: a stream would hold nothing back until the whole text is
    # spoken, so both stream forms are refused before anything runs.
    for extra in ({"stream": True}, {"stream_format": "audio"}):
        status, _, body = speech(port, "alba", **extra)
        assert status == 400, (extra, status, body[:300])
        message = json.loads(body)["error"]["message"]
        assert message == "speech streaming requires a model configured with mode=streaming", body

    # The task endpoints: the same synthesis from the generic request (text, voice_id, options). The
    # family synthesises offline only, so the task stream, which needs a streaming model, is refused as the
    # request's mistake.
    task = {"model": "tts", "request": {"text": TEXT, "voice_id": "alba", "options": GENERATION}}
    status, _, body = request(port, "POST", "/v1/tasks/run", task)
    assert status == 200, (status, body[:300])
    answer = json.loads(body)
    assert (answer["sample_rate"], answer["channels"]) == (24000, 1), answer.keys()
    assert wav_samples(base64.b64decode(answer["audio"])) == preset, "the task run's audio differs from the WAV"
    assert sorted(answer["timing"]) == ["audio_duration_ms", "rtf", "wall_ms"], answer["timing"]
    status, _, body = request(port, "POST", "/v1/tasks/stream", task)
    assert status == 400, (status, body[:300])
    assert json.loads(body)["error"]["message"] == "configured model does not provide streaming execution: tts", body

    # The listings: the model with its family, and the package's eight presets beside the voice
    # folder's recording.
    models = json.loads(request(port, "GET", "/v1/models")[2])["data"]
    assert [(m["id"], m["family"], m["task"], m["mode"]) for m in models] == [
        ("tts", "pocket_tts", "tts", "offline")], models
    listed = json.loads(request(port, "GET", "/v1/audio/voices?model=tts")[2])["voices"]
    assert listed == sorted(PRESETS + ["reader"]), listed

    # The desktop's speed setting travels as "speaking_rate", which this family ignores.
    status, _, body = speech(port, "alba", speaking_rate=1.5)
    assert status == 200 and wav_samples(body) == preset, body[:300]

    status, _, body = speech(port, "paul")
    assert status == 200 and wav_samples(body) != preset, "another preset gave the same audio"

    # A voice cloned from the recording in the voice folder, exported and reloaded.
    status, _, body = speech(port, "reader")
    assert status == 200, body[:300]
    cloned = wav_samples(body)
    assert cloned != preset
    exported = voices / "reader.safetensors"
    status, _, body = speech(port, "reader", {"export_voice_state_path": str(exported)})
    assert status == 200 and wav_samples(body) == cloned, body[:300]
    assert exported.is_file()
    status, _, body = speech(port, None, {"voice_embedding_path": str(exported)})
    assert status == 200 and wav_samples(body) == cloned, body[:300]
    # A voice-state file of the model's folder may be named too: the preset's own file speaks as the preset.
    status, _, body = speech(port, None, {"voice_embedding_path": str(english / "embeddings" / "alba.safetensors")})
    assert status == 200 and wav_samples(body) == preset, body[:300]

    # A link in the model's folder to a good voice state outside it must not lead out of the folder.
    stray = folder / "stray.safetensors"
    shutil.copyfile(exported, stray)
    (english / "stray.safetensors").symlink_to(stray)
    # A voice recording too long to resample to the model's rate: the request's fault, not the server's.
    with wave.open(str(voices / "long.wav"), "wb") as long_voice:
        long_voice.setnchannels(1)
        long_voice.setsampwidth(2)
        long_voice.setframerate(1000)
        long_voice.writeframes(bytes(2 * ((1 << 29) // 24 + 1)))
    refusals = [
        ("../alba", {}, None),
        ("alba", {"voice_embedding_path": "/etc/passwd"}, None),
        (None, {"voice_embedding_path": str(english / "stray.safetensors")}, None),
        ("alba", {"export_voice_state_path": str(folder / "outside.safetensors")}, None),
        ("alba", {"noise_file": "/etc/hostname"}, None),
        ("long", {}, "audio is too long to resample: it would exceed 536870912 samples"),
    ]
    for voice, options, message in refusals:
        status, _, body = speech(port, voice, options)
        assert status == 400, (voice, options, status, body[:300])
        assert b"root:" not in body, body
        assert message is None or json.loads(body)["error"]["message"] == message, body
    assert not (folder / "outside.safetensors").exists()
    # A preset the package lacks is the client's mistake, answered without the server's folders and with
    # the names the model does have.
    status, _, body = speech(port, "nobody")
    assert status == 400, (status, body[:300])
    listed = json.loads(request(port, "GET", "/v1/audio/voices?model=tts")[2])["voices"]
    assert listed == sorted(PRESETS + ["long", "reader"]), listed
    assert json.loads(body)["error"]["message"] == ("PocketTTS preset voice not found: nobody; the voices of model "
                                                    "'tts' are: " + ", ".join(listed)), body
    status, _, body = speech(port, "alba", input="   ")
    assert status == 400, (status, body[:300])
    return preset, cloned


def speak_a_long_text_while_other_requests_find_the_model_busy(port):
    """100 KB of text is spoken whole, chunk by chunk (one frame a chunk keeps it short); while it is, the
    model's busy guard answers other requests at once instead of queueing them."""
    long_text = " ".join([TEXT] * (100 * 1024 // len(TEXT) + 1))
    answers = []
    holder = threading.Thread(target=lambda: answers.append(speech(port, "alba", {"max_steps": "1"},
                                                                   input=long_text)))
    holder.start()
    time.sleep(0.5)
    try:
        status, _, body = speech(port, "alba", busy_timeout_ms=200)
        assert status == 503 and json.loads(body)["error"]["type"] == "server_busy", (status, body[:300])
        assert holder.is_alive(), "the long text ended before the busy checks: they proved nothing"
    finally:
        holder.join()
    status, _, body = answers[0]
    assert status == 200, (status, body[:300])
    frames = len(wav_samples(body)) // 2 // SAMPLES_PER_FRAME
    assert frames >= len(long_text) // TEXT_CHUNK_BYTES, f"{frames} frames for {len(long_text)} bytes of text"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--model", required=True, type=Path)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="speech-e2e-") as name:
        folder = Path(name)
        voices = folder / "voices"
        voices.mkdir()
        record_voice(voices)
        # A private copy of the package, so that a link can be planted in its folder.
        model = folder / "model"
        shutil.copytree(args.model, model)
        english = model / "languages" / "english"
        port = free_port()
        server = start_server(args.server, model, folder, port)
        try:
            preset, cloned = speak_through_the_speech_and_task_endpoints(port, folder, voices, english)
            speak_a_long_text_while_other_requests_find_the_model_busy(port)
        finally:
            stopped = stop_server(server)
        check_stopped(stopped)

        port = free_port()
        server = start_server(args.server, model, folder, port, managed=True)
        try:
            listed = json.loads(request(port, "GET", "/v1/audio/voices?model=tts")[2])["voices"]
            assert listed == sorted(PRESETS + DEMO_VOICES), listed
            status, _, body = speech(port, "demo_3_woman")
            assert status == 200, (status, body[:300])
            assert wav_samples(body) not in (preset, cloned), "the demo voice was not cloned"
        finally:
            stopped = stop_server(server)
        check_stopped(stopped)
    print(f"spoke {len(preset) // 2} samples over HTTP: preset, cloned, exported and demo voices agree")


if __name__ == "__main__":
    main()
