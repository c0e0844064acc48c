#!/usr/bin/python3
"""Times dictations of a running halvane from outside (run by dictation_latency.sh, which sets the scene).

Each run: press Control+Space through XTest, play the utterance into the virtual microphone, press again,
and wait for the text in the GTK field. Every mark is taken on CLOCK_MONOTONIC by an observer outside the
program, so each phase includes the hand-over to the next one:
  capture start  first press -> PulseAudio reports halvane's new record stream
  stop           second press -> the record stream is gone (hotkey delivery, task start, recorder stop)
  encode         -> the recording's WAV file is closed (resampling, WAV building, writing); PulseAudio
                    reports the stream's end a few ms late, so this phase can come out slightly negative
  request        -> the server's first log line of the request (history update, HTTP client, request)
  inference      -> the server's last log line of the request (reading the WAV, the voice-activity cut,
                    the recogniser); "vad session" and "asr session" are the two sessions' own wall
                    times within it, as the server logs them
  delivery       -> the field reports its new text (answer, clipboard, 120 ms pause, paste chord)
"""
import argparse
import ctypes
import json
import os
import platform
import re
import statistics
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

IN_MODIFY = 0x2
IN_CLOSE_WRITE = 0x8
XK_CONTROL_L = 0xFFE3
XK_SPACE = 0x20


class Events:
    """Timestamped observations from several reader threads, in arrival order."""

    def __init__(self):
        self.items = []
        self.changed = threading.Condition()

    def add(self, kind, data="", at_ns=None):
        with self.changed:
            self.items.append((at_ns if at_ns is not None else time.monotonic_ns(), kind, data))
            self.changed.notify_all()

    def mark(self):
        with self.changed:
            return len(self.items)

    def wait(self, since, kind, match=lambda data: True, timeout_s=120):
        deadline = time.monotonic() + timeout_s
        with self.changed:
            while True:
                for at_ns, k, data in self.items[since:]:
                    if k == kind and match(data):
                        return at_ns, data
                left = deadline - time.monotonic()
                if left <= 0:
                    seen = "\n".join(f"  {at_ns / 1e9:.3f} {k} {data}" for at_ns, k, data in self.items[since:])
                    sys.exit(f"no {kind} event within {timeout_s} s; seen since:\n{seen}")
                self.changed.wait(left)


class Keyboard:
    """Control+Space through XTest, as the user's key presses."""

    def __init__(self):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.display = self.x11.XOpenDisplay(None)
        self.control = self.x11.XKeysymToKeycode(self.display, XK_CONTROL_L)
        self.space = self.x11.XKeysymToKeycode(self.display, XK_SPACE)

    def hotkey(self):
        """Returns the monotonic time (ns) at which the press of Space was sent."""
        fake = self.xtst.XTestFakeKeyEvent
        fake(self.display, self.control, 1, 0)
        fake(self.display, self.space, 1, 0)
        sent_ns = time.monotonic_ns()
        self.x11.XFlush(self.display)
        fake(self.display, self.space, 0, 0)
        fake(self.display, self.control, 0, 0)
        self.x11.XFlush(self.display)
        return sent_ns


def observer(work):
    """A reader thread that ends the whole run when it fails, instead of leaving its events missing."""

    def run(*args):
        try:
            work(*args)
        except BaseException as error:  # noqa: BLE001 - any failure of an observer spoils the figures
            print(f"observer {work.__name__} failed: {error!r}", file=sys.stderr, flush=True)
            os._exit(1)

    return run


def read_field(process, events):
    for line in process.stdout:
        parts = line.split()
        if len(parts) == 2 and parts[0] == "changed":
            events.add("field", at_ns=int(parts[1]) * 1000)


def read_pulse(process, events):
    pattern = re.compile(r"Event '(new|remove)' on source-output #(\d+)")
    for line in process.stdout:
        found = pattern.search(line)
        if found:
            events.add("capture_" + found.group(1), found.group(2))


def watch_files(audio_dir, server_log, events):
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    fd = libc.inotify_init()
    audio_watch = libc.inotify_add_watch(fd, str(audio_dir).encode(), IN_CLOSE_WRITE)
    log_watch = libc.inotify_add_watch(fd, str(server_log).encode(), IN_MODIFY)
    if fd < 0 or audio_watch < 0 or log_watch < 0:
        sys.exit("inotify: " + os.strerror(ctypes.get_errno()))
    log = open(server_log, encoding="utf-8", errors="replace")
    log.seek(0, os.SEEK_END)
    pending = ""
    while True:
        buffer = os.read(fd, 65536)
        at_ns = time.monotonic_ns()
        offset = 0
        while offset < len(buffer):
            watch, mask, _, length = struct.unpack_from("iIII", buffer, offset)
            name = buffer[offset + 16:offset + 16 + length].rstrip(b"\0").decode()
            offset += 16 + length
            if watch == audio_watch and name.endswith(".wav"):
                events.add("wav_written", name, at_ns)
            elif watch == log_watch:
                pending += log.read()
                *lines, pending = pending.split("\n")
                for line in lines:
                    events.add("server_log", line, at_ns)


def history_done(home, count):
    try:
        entries = json.loads((home / "history.json").read_text())
    except (OSError, ValueError):
        return False
    return len(entries) >= count and entries[count - 1]["status"] in ("done", "failed")


def dictate(keyboard, events, speech, home, count):
    """One dictation; returns its marks in ms, or exits when it went wrong."""
    start = events.mark()
    first_ns = keyboard.hotkey()
    capture_ns, _ = events.wait(start, "capture_new", timeout_s=10)
    subprocess.run(["paplay", "--latency-msec=200", "-d", "micfeed", str(speech)], check=True)
    time.sleep(0.3)
    stop = events.mark()
    second_ns = keyboard.hotkey()
    field_ns, _ = events.wait(stop, "field")
    removed_ns, _ = events.wait(stop, "capture_remove")
    wav_ns, _ = events.wait(stop, "wav_written")
    # The server writes nothing between requests: its first line after the WAV marks the request's arrival,
    # its last one before the text appears marks the answer. Of its sessions the first one cuts the audio by
    # voice activity and the last one is the recogniser.
    with events.changed:
        server_lines = [(at_ns, line) for at_ns, kind, line in events.items[stop:]
                        if kind == "server_log" and wav_ns <= at_ns <= field_ns]
    if not server_lines:
        sys.exit("the server logged nothing for the request")
    request_ns, answered_ns = server_lines[0][0], server_lines[-1][0]
    session_ms = [float(line.split()[-1]) for _, line in server_lines if " session.wall_ms " in line]
    deadline = time.monotonic() + 30
    while not history_done(home, count):
        if time.monotonic() > deadline:
            sys.exit("the dictation did not finish")
        time.sleep(0.05)
    entry = json.loads((home / "history.json").read_text())[count - 1]
    if entry["status"] != "done" or entry.get("delivered") != "pasted":
        sys.exit(f"dictation {count} ended {entry['status']} {entry.get('delivered', entry.get('error'))}")

    def ms(later, earlier):
        return (later - earlier) / 1e6

    return {
        "capture start": ms(capture_ns, first_ns),
        "total": ms(field_ns, second_ns),
        "stop": ms(removed_ns, second_ns),
        "encode": ms(wav_ns, removed_ns),
        "request": ms(request_ns, wav_ns),
        "inference": ms(answered_ns, request_ns),
        "vad session": session_ms[0] if len(session_ms) > 1 else float("nan"),
        "asr session": session_ms[-1] if session_ms else float("nan"),
        "delivery": ms(field_ns, answered_ns),
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--text-field", required=True)
    parser.add_argument("--home", type=Path, required=True)
    parser.add_argument("--server-log", type=Path, required=True)
    parser.add_argument("--speech", type=Path, required=True)
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--server-threads", default="?")
    args = parser.parse_args()

    events = Events()
    field = subprocess.Popen([args.text_field, "", str(args.home.parent / "field.txt")], stdout=subprocess.PIPE,
                             text=True)
    # Line-buffered, so that each event is read when it happens.
    pulse = subprocess.Popen(["stdbuf", "-oL", "pactl", "subscribe"], stdout=subprocess.PIPE, text=True)
    try:
        threading.Thread(target=observer(read_field), args=(field, events), daemon=True).start()
        threading.Thread(target=observer(read_pulse), args=(pulse, events), daemon=True).start()
        threading.Thread(target=observer(watch_files), args=(args.home / "audio", args.server_log, events),
                         daemon=True).start()
        time.sleep(1.5)
        window = subprocess.run(["xdotool", "search", "--name", "^Dictation target$"], capture_output=True,
                                text=True).stdout.split()[0]
        subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True)
        keyboard = Keyboard()

        # Warm-up: the server loads the model lazily on its first request.
        dictate(keyboard, events, args.speech, args.home, 1)
        time.sleep(0.5)
        runs = []
        for index in range(args.runs):
            runs.append(dictate(keyboard, events, args.speech, args.home, index + 2))
            time.sleep(0.5)
    finally:
        field.terminate()
        pulse.terminate()

    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")),
               platform.processor())
    print(f"machine: {cpu}, {os.cpu_count()} logical CPUs; load average {os.getloadavg()[0]:.1f}")
    print(f"server threads: {args.server_threads}; utterance: 5.0 s; warm-up: 1 dictation; runs: {args.runs}")
    names = list(runs[0])
    print("run  " + "".join(f"{name:>14}" for name in names))
    for index, run in enumerate(runs):
        print(f"{index + 1:3}  " + "".join(f"{run[name]:14.1f}" for name in names))
    medians = {name: statistics.median(run[name] for run in runs) for name in names}
    print("med  " + "".join(f"{medians[name]:14.1f}" for name in names))
    print(f"second press to text in the field: median {medians['total']:.0f} ms (goal 400 ms, ratio "
          f"{medians['total'] / 400:.2f}); first press to capture: median {medians['capture start']:.0f} ms "
          f"(goal 50 ms, ratio {medians['capture start'] / 50:.2f})")


if __name__ == "__main__":
    main()
