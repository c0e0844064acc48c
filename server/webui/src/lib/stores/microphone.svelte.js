// The microphone: one recording of the source or of the voice reference at a time, and live
// transcription, which records four-second chunks and transcribes them one after another in order.
import { request_json, post_json } from '../api.js';
import { convert_audio, pick_recording_type } from '../audio.js';
import { clear_file_input } from './voices.svelte.js';

const LIVE_CHUNK_MS = 4000;
const LIVE_RATE_HZ = 16000;

function can_record() {
  return !!navigator.mediaDevices?.getUserMedia && typeof MediaRecorder !== 'undefined';
}

function recorder_on(stream) {
  const type = pick_recording_type();
  return { recorder: new MediaRecorder(stream, type ? { mimeType: type } : undefined), type };
}

export class MicrophoneStore {
  // "source" or "voice" while a recording runs, else "".
  recording = $state('');
  live = $state(false);
  #recorder = null;
  #recorder_stream = null;
  // The live session under way or last stopped: { count, stopped, failed, report }. Its chunks keep counting
  // and reporting after Stop, to the Studio workflow it was started in; after a chunk failed, none is sent.
  #live_session = null;
  #live_stream = null;
  #live_recorder = null;
  #live_queue = Promise.resolve();
  #studio;

  constructor(studio) {
    this.#studio = studio;
  }

  async start_recording(target) {
    const { page, request, voices } = this.#studio;
    if (!can_record()) {
      page.set_status(page.t('status.noRecording'));
      return;
    }
    if (this.recording || this.live) return;
    try {
      this.#recorder_stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      const { recorder, type } = recorder_on(this.#recorder_stream);
      this.#recorder = recorder;
      const parts = [];
      recorder.ondataavailable = (event) => {
        if (event.data.size > 0) parts.push(event.data);
      };
      recorder.onstop = () => {
        const file = new File(parts, `recording-${Date.now()}.webm`, { type: recorder.mimeType || type || 'audio/webm' });
        if (target === 'source') {
          request.source_file = file;
          clear_file_input('source');
        } else {
          voices.take_recording(file);
        }
        this.#release_microphone();
        this.recording = '';
        page.set_status(page.t(target === 'source' ? 'status.sourceCaptured' : 'status.voiceCaptured'));
      };
      recorder.start();
      this.recording = target;
      page.set_status(page.t(target === 'source' ? 'status.recordingSource' : 'status.recordingVoice'));
    } catch (error) {
      page.set_status(error.message);
      this.#release_microphone();
      this.recording = '';
    }
  }

  #release_microphone() {
    this.#recorder_stream?.getTracks().forEach((track) => track.stop());
    this.#recorder_stream = null;
  }

  stop_recording() {
    this.#recorder?.stop();
  }

  async start_live() {
    const { page, models, request } = this.#studio;
    if (!can_record()) {
      page.set_status(page.t('status.noLive'));
      return;
    }
    request.clear_outputs();
    this.live = true;
    const session = { count: 0, stopped: false, failed: false, report: page.reporter('studio') };
    this.#live_session = session;
    const entry = models.current_model;
    const streaming = () => models.server_models.some((m) => m.id === entry.id && m.loaded && m.mode === 'streaming');
    try {
      if (!models.management) {
        if (!models.server_models.some((m) => m.id === entry.id && m.mode === 'streaming')) {
          throw new Error(page.t('error.notStreaming'));
        }
      } else if (!streaming()) {
        await models.load_model('streaming');
        await models.refresh_server();
        if (!streaming()) throw new Error(page.t('error.didNotLoadStreaming'));
      }
      this.#live_stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      session.report(page.t('status.listening'));
      this.#record_live_chunk(session, entry);
    } catch (error) {
      this.stop_live();
      session.report(error.message);
    }
  }

  #record_live_chunk(session, entry) {
    if (session.stopped || !this.#live_stream) return;
    const { recorder, type } = recorder_on(this.#live_stream);
    const parts = [];
    recorder.ondataavailable = (event) => {
      if (event.data.size > 0) parts.push(event.data);
    };
    recorder.onstop = () => {
      const blob = new Blob(parts, { type: recorder.mimeType || type || 'audio/webm' });
      this.#live_queue = this.#live_queue.then(() => this.#transcribe_live_chunk(session, entry, blob));
      if (!session.stopped) this.#record_live_chunk(session, entry);
    };
    this.#live_recorder = recorder;
    recorder.start();
    setTimeout(() => {
      if (recorder.state === 'recording') recorder.stop();
    }, LIVE_CHUNK_MS);
  }

  async #transcribe_live_chunk(session, entry, blob) {
    const { page, request } = this.#studio;
    if (blob.size === 0 || session.failed) return;
    try {
      const n = session.count;
      const file = new File([blob], `live-${n}.webm`, { type: blob.type });
      const wav = await convert_audio(file, LIVE_RATE_HZ);
      const upload = await request_json('/v1/ui/upload', {
        method: 'POST', body: wav, headers: { 'Content-Type': 'audio/wav', 'X-Mellorin-Filename': `live-${n}.wav` }
      });
      const answer = await post_json('/v1/audio/transcriptions', {
        model: entry.id, audio: upload.path, language: request.language_field, text: request.context_prompt,
        options: request.options_for(entry)
      });
      const piece = String(answer.text ?? '').trim();
      if (piece) request.transcript_output = request.transcript_output ? `${request.transcript_output} ${piece}` : piece;
      session.count += 1;
      if (session.stopped) this.#report_stopped(session);
      else session.report(page.t(session.count === 1 ? 'status.listeningOne' : 'status.listeningMany', { count: session.count }));
    } catch (error) {
      // A server that failed one chunk fails the next: live transcription ends, the transcript so far stays,
      // and the line says what went wrong, also when the chunk was the one under way at Stop.
      session.failed = true;
      if (!session.stopped) this.stop_live();
      const message = page.t('log.liveFailed', { message: error.message });
      session.report(message, 'error');
      page.log(message);
    }
  }

  #report_stopped(session) {
    const { page } = this.#studio;
    const { count } = session;
    session.report(page.t(count === 0 ? 'status.liveStopped' : count === 1 ? 'status.liveStoppedOne' : 'status.liveStoppedMany',
      { count }));
  }

  stop_live() {
    const session = this.#live_session;
    if (session) session.stopped = true;
    if (this.#live_recorder?.state === 'recording') this.#live_recorder.stop();
    this.#live_stream?.getTracks().forEach((track) => track.stop());
    this.#live_stream = null;
    this.live = false;
    if (session && !session.failed) this.#report_stopped(session);
  }

  // Tear-down: a running recording and live transcription stop and the microphone is released.
  stop() {
    if (this.#recorder?.state === 'recording') this.#recorder.stop();
    if (this.live) this.stop_live();
    this.#release_microphone();
  }
}
