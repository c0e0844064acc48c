// The voice references of a speech request: a preset voice of the server, a reference recording with its
// transcript, and the library of saved voices kept in this browser.
import { request_json } from '../api.js';
import { convert_audio } from '../audio.js';
import { list_voices, save_voice, delete_voice } from '../voice_library.js';

const QUICK_START = ['demo_1_man', 'demo_2_man', 'demo_3_woman', 'demo_4_woman'];

// Empties a file input of the form, so that choosing the same file again is noticed.
export function clear_file_input(id) {
  const input = document.getElementById(id);
  if (input) input.value = '';
}

function base_name(name) {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

export class VoiceStore {
  voice_preset = $state('');
  voice_file = $state(null);
  transcript = $state('');
  transcript_file = $state(null);
  saved_voices = $state([]);
  saved_voice_id = $state('');
  library_name = $state('');
  quick_start_voices = $state([]);
  configured_voices = $state([]);
  #studio;

  offered_presets = $derived(this.#studio.models.configured_mode ? this.configured_voices : this.quick_start_voices);

  constructor(studio) {
    this.#studio = studio;
  }

  // Another model: its preset and voice list no longer apply.
  forget_model_voices() {
    this.voice_preset = '';
    this.configured_voices = [];
  }

  async fetch_configured_voices() {
    const { page, models } = this.#studio;
    if (!models.selected || !models.configured_mode) {
      this.configured_voices = [];
      return;
    }
    try {
      const answer = await request_json('/v1/audio/voices?model=' + encodeURIComponent(models.selected_model_id));
      this.configured_voices = answer.voices ?? [];
      if (this.voice_preset && !this.configured_voices.includes(this.voice_preset)) this.voice_preset = '';
    } catch (error) {
      this.configured_voices = [];
      page.log(page.t('log.configuredVoices', { message: error.message }));
    }
  }

  async fetch_quick_start_voices() {
    const { page } = this.#studio;
    try {
      const names = (await request_json('/v1/audio/voices')).voices ?? [];
      this.quick_start_voices = QUICK_START.filter((n) => names.includes(n));
    } catch (error) {
      page.log(page.t('log.quickStartVoices', { message: error.message }));
    }
  }

  choose_voice_preset(value) {
    this.voice_preset = value;
    if (value === '') return;
    this.saved_voice_id = '';
    this.voice_file = null;
    this.library_name = '';
    this.transcript_file = null;
    this.transcript = '';
    clear_file_input('voice');
    clear_file_input('reference-file');
  }

  async choose_transcript_file(file) {
    const { page } = this.#studio;
    this.transcript_file = file;
    if (!file) return;
    let content = '';
    let failure = '';
    try {
      content = (await file.text()).replace(/^\uFEFF/, '').trim();
    } catch (error) {
      failure = error.message;
    }
    if (content === '') {
      this.transcript_file = null;
      this.transcript = '';
      clear_file_input('reference-file');
      page.set_status(failure || page.t('status.transcriptEmpty'));
      return;
    }
    this.transcript = content;
    const voice = this.voice_file;
    const same = !voice || base_name(voice.name).trim().toLowerCase() === base_name(file.name).trim().toLowerCase();
    if (same) page.set_status(page.t('status.transcriptLoaded', { file: file.name }));
    else page.set_status(page.t('status.transcriptMismatch', { file: file.name, voice: voice.name }), 'warning');
  }

  choose_voice_file(file) {
    const { page } = this.#studio;
    const changed = !!file && (this.voice_preset !== '' || this.saved_voice_id !== '' || (this.voice_file && this.voice_file.name !== file.name));
    if (file) {
      this.voice_preset = '';
      this.saved_voice_id = '';
    }
    this.voice_file = file;
    if (changed) {
      this.transcript_file = null;
      this.transcript = '';
      clear_file_input('reference-file');
      page.set_status(page.t('status.voiceChanged'), 'warning');
    }
  }

  // A microphone recording of the voice reference replaces any other voice.
  take_recording(file) {
    this.voice_preset = '';
    this.saved_voice_id = '';
    this.voice_file = file;
    clear_file_input('voice');
  }

  async read_saved_voices() {
    const { page } = this.#studio;
    try {
      this.saved_voices = await list_voices();
    } catch (error) {
      page.log(page.t('log.voiceLibrary', { message: error.message }));
    }
  }

  async save_current_voice() {
    const { page } = this.#studio;
    if (!this.voice_file) {
      page.set_status(page.t('status.voiceFirst'));
      return;
    }
    try {
      const name = this.library_name.trim() || base_name(this.voice_file.name);
      const audio = await convert_audio(this.voice_file);
      const record = { id: crypto.randomUUID(), name, transcript: this.transcript, audio, createdAt: Date.now() };
      await save_voice(record);
      await this.read_saved_voices();
      this.saved_voice_id = record.id;
      this.library_name = name;
      page.set_status(page.t('status.voiceSaved', { name }));
    } catch (error) {
      page.set_status(error.message);
    }
  }

  select_saved_voice(id) {
    const { page } = this.#studio;
    this.saved_voice_id = id;
    const record = this.saved_voices.find((v) => v.id === id);
    if (!record) return;
    this.voice_preset = '';
    this.voice_file = new File([record.audio], `${record.name}.wav`, { type: 'audio/wav' });
    this.transcript_file = null;
    clear_file_input('voice');
    clear_file_input('reference-file');
    this.transcript = record.transcript;
    this.library_name = record.name;
    page.set_status(page.t('status.voiceSelected', { name: record.name }));
  }

  async delete_saved_voice() {
    const { page } = this.#studio;
    if (!this.saved_voice_id) return;
    const name = this.saved_voices.find((v) => v.id === this.saved_voice_id)?.name ?? '';
    try {
      await delete_voice(this.saved_voice_id);
      this.saved_voice_id = '';
      await this.read_saved_voices();
      page.set_status(page.t('status.voiceDeleted', { name }));
    } catch (error) {
      page.set_status(error.message);
    }
  }
}
