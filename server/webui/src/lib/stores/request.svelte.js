// The request form and the Studio's runs: the form's fields and parameter controls, one run at a time
// against the current model, and the output it leaves.
import { request_json, post_json, request_speech } from '../api.js';
import { parameter_controls, family_behaviour } from '../catalogue.js';
import { PARAMETER_TABLE } from '../catalogue_data.js';
import {
  form_shape, frames_for_duration, request_options_object, checked_seed, speech_bodies, starting_controls, OUTPUT_FRAMES_PER_SECOND
} from '../form.js';
import { convert_audio, decode_audio, encode_wav, wav_file_name, upload_rate } from '../audio.js';
import { task_outputs, base64_to_bytes } from '../output.js';

const SPEECH_TASKS = ['tts', 'clon', 'vdes'];

// A check of the form that failed: shown as a warning rather than an error.
class CheckFailure extends Error {}

function random_u32() {
  return crypto.getRandomValues(new Uint32Array(1))[0];
}

// One file of the run converted to WAV at the task's rate and uploaded; answers its path on the server.
export async function upload_audio(file, task, signal) {
  const wav = await convert_audio(file, upload_rate(task));
  const response = await request_json('/v1/ui/upload', {
    method: 'POST', body: wav, headers: { 'Content-Type': 'audio/wav', 'X-Mellorin-Filename': encodeURIComponent(wav_file_name(file.name)) }
  }, signal);
  return response.path;
}

export class RequestStore {
  text = $state('');
  split_long = $state(true);
  chunk_budget = $state(1000);
  context_prompt = $state('');
  lyrics = $state('');
  voice_description = $state('');
  duration = $state(30);
  language_field = $state('');
  seed = $state(1234);
  max_tokens = $state(1024);
  source_file = $state(null);
  controls = $state([]);
  control_values = $state({});
  advanced_json = $state('{}');
  running = $state(false);
  tracks = $state([]);
  artifacts = $state([]);
  transcript_output = $state('');
  result_json = $state('');
  #controller = null;
  #studio;

  shape = $derived(form_shape(
    this.#studio.models.current_model, this.#studio.voices.voice_preset, this.#studio.voices.voice_file !== null
  ));

  constructor(studio) {
    this.#studio = studio;
  }

  reset_parameter_controls(entry) {
    this.controls = parameter_controls(PARAMETER_TABLE, entry);
    const start = starting_controls(entry, this.controls, family_behaviour(entry?.family));
    if (start.duration !== undefined) this.duration = start.duration;
    this.control_values = start.values;
    this.advanced_json = '{}';
  }

  clear_controls() {
    this.controls = [];
    this.control_values = {};
    this.advanced_json = '{}';
  }

  // The duration and a family's frame-count control move together.
  set_duration(value) {
    const number = Number(value);
    this.duration = Math.max(1, Number.isFinite(number) && value !== '' ? number : 1);
    const frames = family_behaviour(this.#studio.models.current_model.family).frames_control;
    if (frames) this.control_values = { ...this.control_values, [frames]: frames_for_duration(this.duration) };
  }

  set_control(control, value) {
    this.control_values = { ...this.control_values, [control.name]: value };
    const frames = family_behaviour(this.#studio.models.current_model.family).frames_control;
    if (control.name === frames && Number.isFinite(value) && value > 0) this.duration = value / OUTPUT_FRAMES_PER_SECOND;
  }

  clear_outputs() {
    for (const track of this.tracks) URL.revokeObjectURL(track.url);
    this.tracks = [];
    this.artifacts = [];
    this.transcript_output = '';
    this.result_json = '';
  }

  // The options object a run sends: the parameter controls under the advanced JSON.
  options_for(entry) {
    return request_options_object(entry, this.control_values, this.advanced_json);
  }

  async run_request() {
    const { page, models, voices, microphone } = this.#studio;
    // A run and live transcription write the same transcript: one at a time.
    if (this.running || microphone.live) return;
    // The run is the Studio's, also when Ctrl+Enter starts it from another view.
    const report = page.reporter('studio');
    if (!models.selected) {
      report(page.t('status.chooseBeforeRun'), 'warning');
      return;
    }
    const entry = models.current_model;
    if (!models.resident && models.path_exists === false) {
      report(page.t('status.notDownloaded', { model: entry.display_name }), 'warning');
      return;
    }
    this.clear_outputs();
    this.running = true;
    this.#controller = new AbortController();
    const signal = this.#controller.signal;
    const started = performance.now();
    report(page.t('status.runningTask', { task: page.task_label(entry.task) }));
    page.log(page.status.text);
    try {
      const used_seed = checked_seed(this.seed, random_u32);
      const shape = this.shape;
      if (shape.voice_required && !voices.voice_file) throw new CheckFailure(page.t('check.voiceRequired', { model: entry.display_name }));
      if (shape.transcript_required && voices.transcript.trim() === '') {
        throw new CheckFailure(page.t('check.transcriptRequired'));
      }
      // What the server holds loaded is read now: a restart since the last look unloaded everything.
      await models.read_server();
      signal.throwIfAborted();
      if (!models.management) {
        if (!models.server_models.some((m) => m.id === entry.id)) throw new Error(page.t('error.notRegistered'));
      } else if (!models.resident) {
        await models.load_model();
        await models.refresh_server();
        if (!models.server_models.some((m) => m.id === entry.id && m.loaded)) throw new Error(page.t('error.didNotLoad'));
      }
      const options = this.options_for(entry);
      const source_path = shape.shows_source && this.source_file ? await upload_audio(this.source_file, entry.task, signal) : undefined;
      const voice_path = shape.shows_voice && voices.voice_file ? await upload_audio(voices.voice_file, entry.task, signal) : undefined;
      if (SPEECH_TASKS.includes(entry.task)) await this.#run_speech(entry, used_seed, options, voice_path, signal, report);
      else if (entry.task === 'asr') await this.#run_transcription(entry, options, source_path, signal);
      else await this.#run_task(entry, used_seed, options, source_path, voice_path, signal);
      // A configured server loads a model at its first run; the model's state shows it.
      await models.read_server().catch(() => {});
      report(page.t('status.completeIn', { seconds: ((performance.now() - started) / 1000).toFixed(2) }));
      page.log(page.status.text);
    } catch (error) {
      if (signal.aborted || error.name === 'AbortError') {
        report(page.t('status.cancelled'));
      } else {
        report(error.message, error instanceof CheckFailure ? 'warning' : 'error');
        page.log(page.t('log.requestFailed', { message: error.message }));
      }
    } finally {
      this.running = false;
      this.#controller = null;
    }
  }

  async #run_speech(entry, used_seed, options, voice_path, signal, report) {
    const { page, voices } = this.#studio;
    if (this.text.trim() === '') throw new CheckFailure(page.t('check.enterText'));
    const form = {
      text: this.text, split_long: this.split_long, chunk_budget: this.chunk_budget, language: this.language_field,
      max_tokens: this.max_tokens, voice_preset: voices.voice_preset, transcript: voices.transcript,
      voice_description: this.voice_description
    };
    const bodies = speech_bodies(entry, form, this.shape, used_seed, options, voice_path);
    const audio = [];
    const timings = [];
    for (let i = 0; i < bodies.length; i++) {
      const body = bodies[i];
      if (bodies.length > 1) report(page.t('status.synthesizingChunk', { n: i + 1, count: bodies.length }));
      const answer = await request_speech(body, signal);
      audio.push(answer.blob);
      timings.push({ chunk: i + 1, characters: body.input.length, wall_ms: answer.wall_ms, rtf: answer.rtf });
    }
    if (!audio.length) throw new Error(page.t('error.noAudio'));
    let joined = audio[0];
    if (audio.length > 1) {
      const decoded = [];
      for (const blob of audio) decoded.push(await decode_audio(blob));
      const first = decoded[0];
      if (decoded.some((d) => d.sampleRate !== first.sampleRate || d.numberOfChannels !== first.numberOfChannels)) {
        throw new Error(page.t('error.chunkFormats'));
      }
      const channels = Array.from({ length: first.numberOfChannels }, (_, c) => {
        const total = decoded.reduce((n, d) => n + d.length, 0);
        const out = new Float32Array(total);
        let offset = 0;
        for (const d of decoded) {
          out.set(d.getChannelData(c), offset);
          offset += d.length;
        }
        return out;
      });
      joined = encode_wav(channels, first.sampleRate);
    }
    this.tracks = [{ id: audio.length > 1 ? 'merged' : 'output', url: URL.createObjectURL(joined) }];
    this.result_json = JSON.stringify(
      { seed: used_seed, chunks: bodies.length, characters: this.text.length, chunk_budget: this.chunk_budget, timings }, null, 2
    );
  }

  async #run_transcription(entry, options, source_path, signal) {
    const { page } = this.#studio;
    if (!source_path) throw new CheckFailure(page.t('check.chooseAudio'));
    const answer = await post_json('/v1/audio/transcriptions',
      { model: entry.id, audio: source_path, language: this.language_field, text: this.context_prompt, options }, signal);
    this.transcript_output = answer.text ?? '';
    this.result_json = JSON.stringify(answer, null, 2);
  }

  async #run_task(entry, used_seed, options, source_path, voice_path, signal) {
    const { page, voices } = this.#studio;
    if (this.shape.source_required && !source_path) throw new CheckFailure(page.t('check.chooseSource'));
    const request = { options };
    if (['gen', 's2s', 'align'].includes(entry.task)) {
      if (this.text.trim() !== '') request.text = this.text;
      if (this.language_field.trim() !== '') request.language = this.language_field;
    }
    if (entry.task === 'gen') {
      if (this.lyrics.trim() !== '') request.lyrics = this.lyrics;
      Object.assign(request, { duration_seconds: this.duration, seed: used_seed, max_tokens: this.max_tokens });
    }
    if (entry.task === 's2s') Object.assign(request, { seed: used_seed, max_tokens: this.max_tokens });
    if (source_path) request.audio = source_path;
    if (voice_path) request.voice_ref = voice_path;
    if (voices.transcript.trim() !== '' && this.shape.sends_reference_text) request.reference_text = voices.transcript;
    const answer = await post_json('/v1/tasks/run', { model: entry.id, request }, signal);
    const out = task_outputs(answer);
    this.tracks = out.tracks.map((track) => ({
      id: track.id, url: URL.createObjectURL(new Blob([base64_to_bytes(track.audio)], { type: 'audio/wav' }))
    }));
    this.artifacts = out.artifacts;
    this.transcript_output = out.transcript;
    this.result_json = out.result_json;
  }

  cancel_run() {
    this.#controller?.abort();
  }

  // Tear-down: the running request is aborted and the output's object URLs released.
  stop() {
    this.#controller?.abort();
    for (const track of this.tracks) URL.revokeObjectURL(track.url);
  }
}
