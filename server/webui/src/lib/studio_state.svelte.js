// The studio page's state and actions: everything the page and its views read, and every action they
// take against the server. One instance per page, made by create_studio_state; start() runs when the
// page mounts, stop() when it goes.
import { request_json, post_json, request_speech } from './api.js';
import {
  WORKFLOWS, TASK_LABELS, FAMILY_SHORT_LABELS, workflow_of_task, parameter_controls, configured_display_name, family_behaviour
} from './catalogue.js';
import { STUDIO_MODELS, PARAMETER_TABLE } from './catalogue_data.js';
import { dictionaries, choose_language, make_translator } from './i18n.js';
import {
  chunk_default, form_shape, frames_for_duration, request_options_object, checked_seed, speech_bodies, starting_controls, OUTPUT_FRAMES_PER_SECOND
} from './form.js';
import { convert_audio, decode_audio, encode_wav, wav_file_name, upload_rate, pick_recording_type } from './audio.js';
import { task_outputs, base64_to_bytes } from './output.js';
import { byte_text, BUSY_STATES } from './package_texts.js';
import { normalise_path, resolve_models_path, choice_matches_loaded, same_model_path } from './paths.js';
import { status_line } from './status.js';
import { list_voices, save_voice, delete_voice } from './voice_library.js';

export function create_studio_state() {
  const LANGUAGES = dictionaries(import.meta.glob('../lang/lang_*.json', { eager: true, import: 'default' }));
  const QUICK_START = ['demo_1_man', 'demo_2_man', 'demo_3_woman', 'demo_4_woman'];

  // Shell
  let view = $state('studio');
  let health = $state(null);
  let server_models = $state([]);
  let status = $state(status_line());
  let session_log = $state([]);
  let language = $state('en');
  const t = $derived(make_translator(LANGUAGES, language));

  // Studio and model
  let selected_model_id = $state('');
  let path_exists = $state(undefined);
  let workflow = $state('tts');
  let workflow_memory = {};
  let loading = $state(false);

  // Form
  let text = $state('');
  let split_long = $state(true);
  let chunk_budget = $state(1000);
  let context_prompt = $state('');
  let lyrics = $state('');
  let voice_description = $state('');
  let duration = $state(30);
  let language_field = $state('');
  let seed = $state(1234);
  let max_tokens = $state(1024);
  let source_file = $state(null);
  let voice_preset = $state('');
  let voice_file = $state(null);
  let transcript = $state('');
  let transcript_file = $state(null);
  let saved_voices = $state([]);
  let saved_voice_id = $state('');
  let library_name = $state('');
  let controls = $state([]);
  let control_values = $state({});
  let advanced_json = $state('{}');
  let quick_start_voices = $state([]);
  let configured_voices = $state([]);
  let recording = $state('');
  let recorder = null;
  let recorder_stream = null;

  // Runs and output
  let running = $state(false);
  let controller = null;
  let tracks = $state([]);
  let artifacts = $state([]);
  let transcript_output = $state('');
  let live = $state(false);
  let live_stop = false;
  let live_stream = null;
  let live_recorder = null;
  let live_count = 0;
  let live_queue = Promise.resolve();
  let result_json = $state('');

  // Packages and models folder
  let package_choices = $state({});
  let package_sizes = $state({});
  let sizes_state = $state('idle');
  let sizes_in_flight = false;
  let install_records = $state({});
  let finish_memory = {};
  let models_root = $state('');
  let default_models_root = $state('');
  let models_root_is_default = $state(true);
  let models_folder_input = $state('');
  let applying = $state(false);
  let type_filters = $state(WORKFLOWS.map((w) => w.id));
  let sizes_timer = null;
  let status_timer = null;
  let browser = $state({ open: false, loading: false, error: '', answer: null });

  // What the server lets the page do: "offline" before its health answers, "managed" when the page may
  // load, unload and install models, "configured" when the server's configuration fixes its models.
  const mode = $derived(health === null ? 'offline' : health.ui_management === true ? 'managed' : 'configured');
  const management = $derived(mode === 'managed');
  const configured_mode = $derived(mode === 'configured');
  const configured_models = $derived(
    server_models.map((r) => {
      const m = STUDIO_MODELS.find((e) => e.id === r.id);
      const h = STUDIO_MODELS.find((e) => e.family === r.family && e.task === r.task);
      const base = m ?? h ?? { id: r.id, display_name: r.id, family: r.family, path: r.path, task: r.task, mode: r.mode };
      return {
        ...base, id: r.id, family: r.family, path: r.path, task: r.task, mode: r.mode,
        display_name: m ? m.display_name : h ? configured_display_name(h.display_name, r.id) : r.id,
        display_name_en: (m ?? h)?.display_name_en, install_packages: []
      };
    })
  );
  const studio_models = $derived(configured_mode ? configured_models : STUDIO_MODELS);
  const current_model = $derived(studio_models.find((e) => e.id === selected_model_id) ?? studio_models[0] ?? STUDIO_MODELS[0]);
  const selected = $derived(selected_model_id !== '');
  // The chosen entry's path: its configured path, or the models-folder path of its chosen package.
  const model_path = $derived(selected ? entry_path(current_model) : '');
  const resident = $derived(
    server_models.some((m) => m.id === selected_model_id && m.loaded && same_model_path(m.path, model_path))
  );
  const shape = $derived(form_shape(current_model, voice_preset, voice_file !== null));
  const offered_presets = $derived(configured_mode ? configured_voices : quick_start_voices);
  const current_workflow = $derived(WORKFLOWS.find((w) => w.id === workflow));

  function log(message) {
    session_log = [`${new Date().toLocaleTimeString()}  ${message}`, ...session_log].slice(0, 200);
  }
  // A status belongs to the view it was given in; another view shows its own (Ready).
  function set_status(message, kind = 'plain') {
    status = { ...status_line(message, kind), view };
  }
  const shown_status = $derived(status.view === view ? status : status_line());
  const cpu_server = $derived(health?.backend === 'cpu');
  function memory_estimate(entry) {
    return t(cpu_server ? 'models.ramEstimate' : 'models.vramEstimate', { value: entry.min_vram_gb ?? '?' });
  }
  function store(key, value) {
    try {
      if (value === undefined) localStorage.removeItem(key);
      else localStorage.setItem(key, value);
    } catch {
      // storage refused: the page works without it
    }
  }
  function task_label(task) {
    if (!task) return t('studio.title');
    return t(`task.${task}`, {}, TASK_LABELS[task] ?? task);
  }

  function chosen_package(entry) {
    const choices = entry?.install_packages ?? [];
    return choices.find((c) => c.id === package_choices[entry.id]) ?? choices[0];
  }
  function entry_path(entry) {
    if (!entry) return '';
    if (configured_mode) return entry.path;
    const choice = chosen_package(entry);
    return resolve_models_path(choice ? choice.path : entry.path, models_root);
  }
  function is_available(entry) {
    if (configured_mode) return true;
    if (server_models.some((m) => m.id === entry.id && m.loaded)) return true;
    if (entry.id === selected_model_id && path_exists === true) return true;
    const choices = entry.install_packages ?? [];
    if (!choices.length || choices.some((c) => !package_sizes[c.id])) return true;
    return choices.some((c) => package_sizes[c.id]?.installed === true);
  }
  function store_choices() {
    store('mellorin.ui.packageIds', JSON.stringify(package_choices));
  }

  async function refresh_server() {
    try {
      const [h, models] = await Promise.all([request_json('/health'), request_json('/v1/models')]);
      health = h;
      server_models = models.data ?? [];
    } catch (error) {
      set_status(error.message);
      return;
    }
    if (management) sync_choices_to_loaded();
    else adopt_configured_model();
  }

  function adopt_configured_model() {
    if (!configured_models.length) {
      clear_selection();
      return;
    }
    const entry = configured_models.find((e) => e.id === selected_model_id) ?? configured_models[0];
    if (entry.id !== selected_model_id) {
      voice_preset = '';
      configured_voices = [];
    }
    selected_model_id = entry.id;
    workflow = workflow_of_task(entry.task);
    workflow_memory[workflow] = entry.id;
    path_exists = true;
    chunk_budget = chunk_default(entry.family);
    store('mellorin.ui.model', entry.id);
    reset_parameter_controls(entry);
  }

  function reset_parameter_controls(entry = current_model) {
    controls = parameter_controls(PARAMETER_TABLE, entry);
    const start = starting_controls(entry, controls, family_behaviour(entry?.family));
    if (start.duration !== undefined) duration = start.duration;
    control_values = start.values;
    advanced_json = '{}';
  }

  function set_duration(value) {
    const number = Number(value);
    duration = Math.max(1, Number.isFinite(number) && value !== '' ? number : 1);
    const frames = family_behaviour(current_model.family).frames_control;
    if (frames) control_values = { ...control_values, [frames]: frames_for_duration(duration) };
  }

  function set_control(control, value) {
    control_values = { ...control_values, [control.name]: value };
    const frames = family_behaviour(current_model.family).frames_control;
    if (control.name === frames && Number.isFinite(value) && value > 0) duration = value / OUTPUT_FRAMES_PER_SECOND;
  }

  async function inspect_model_path() {
    if (!selected || model_path.trim() === '') {
      path_exists = undefined;
      return;
    }
    if (configured_mode) {
      path_exists = server_models.some((m) => m.id === selected_model_id);
      return;
    }
    path_exists = undefined;
    try {
      path_exists = (await post_json('/v1/ui/path-status', { path: model_path })).exists === true;
    } catch {
      path_exists = undefined;
    }
  }

  function clear_outputs() {
    for (const track of tracks) URL.revokeObjectURL(track.url);
    tracks = [];
    artifacts = [];
    transcript_output = '';
    result_json = '';
  }

  function clear_selection() {
    selected_model_id = '';
    voice_preset = '';
    configured_voices = [];
    path_exists = undefined;
    controls = [];
    control_values = {};
    advanced_json = '{}';
    store('mellorin.ui.model', undefined);
    clear_outputs();
  }

  function drop_unavailable_selection(force) {
    if (configured_mode || !selected || (!force && resident) || path_exists !== false) return false;
    clear_selection();
    return true;
  }

  async function fetch_configured_voices() {
    if (!selected || !configured_mode) {
      configured_voices = [];
      return;
    }
    try {
      const answer = await request_json('/v1/audio/voices?model=' + encodeURIComponent(selected_model_id));
      configured_voices = answer.voices ?? [];
      if (voice_preset && !configured_voices.includes(voice_preset)) voice_preset = '';
    } catch (error) {
      configured_voices = [];
      log(t('log.configuredVoices', { message: error.message }));
    }
  }

  async function fetch_quick_start_voices() {
    try {
      const names = (await request_json('/v1/audio/voices')).voices ?? [];
      quick_start_voices = QUICK_START.filter((n) => names.includes(n));
    } catch (error) {
      log(t('log.quickStartVoices', { message: error.message }));
    }
  }

  async function choose_model(id) {
    if (id === '') {
      clear_selection();
      set_status(t(management ? 'status.noSelection' : 'status.noSelectionConfigured'));
      return;
    }
    const entry = studio_models.find((e) => e.id === id);
    if (!entry || !is_available(entry)) return;
    selected_model_id = id;
    voice_preset = '';
    configured_voices = [];
    workflow = workflow_of_task(entry.task);
    workflow_memory[workflow] = id;
    chunk_budget = chunk_default(entry.family);
    store('mellorin.ui.model', id);
    reset_parameter_controls(entry);
    await inspect_model_path();
    await fetch_configured_voices();
  }

  async function choose_workflow(id) {
    const chosen = WORKFLOWS.find((w) => w.id === id);
    if (!chosen) return;
    workflow = id;
    if (selected && chosen.tasks.includes(current_model.task)) return;
    const remembered = studio_models.find((e) => e.id === workflow_memory[id]);
    const candidate = remembered && chosen.tasks.includes(remembered.task) && is_available(remembered)
      ? remembered
      : studio_models.find((e) => chosen.tasks.includes(e.task) && is_available(e));
    if (candidate) {
      await choose_model(candidate.id);
    } else {
      clear_selection();
      workflow = id;
      set_status(t(!configured_mode ? 'status.noModelForWorkflow' : 'status.noConfiguredModelForWorkflow', { workflow: t(chosen.key) }));
    }
  }

  function display_name_of(id) {
    return STUDIO_MODELS.find((e) => e.id === id)?.display_name ?? id;
  }

  async function load_model(mode) {
    if (!selected) {
      set_status(t('status.chooseBeforeLoading'), 'warning');
      return;
    }
    if (!management) {
      set_status(t('status.managementOff'), 'warning');
      return;
    }
    const entry = current_model;
    loading = true;
    set_status(t('status.loading', { model: entry.display_name }));
    log(status.text);
    try {
      let unloaded = false;
      for (const other of server_models.filter((m) => m.loaded)) {
        if (other.id === entry.id && same_model_path(other.path, model_path)) continue;
        log(t('log.unloadingBefore', { other: display_name_of(other.id), model: entry.display_name }));
        await post_json('/v1/models/unload', { id: other.id });
        unloaded = true;
      }
      if (unloaded) await refresh_server();
      await post_json('/v1/models/load', {
        id: entry.id, path: model_path, family: entry.family, task: entry.task,
        mode: mode ?? entry.mode ?? 'offline', load_options: entry.load_options ?? {},
        session_options: entry.session_options ?? {}
      });
      await refresh_server();
      set_status(t('status.modelReady', { model: entry.display_name }));
      log(status.text);
    } catch (error) {
      set_status(error.message, 'error');
      log(t('log.loadFailed', { message: error.message }));
      throw error;
    } finally {
      loading = false;
    }
  }

  async function unload_model() {
    if (!management) {
      set_status(t('status.unloadDisabled'), 'warning');
      return;
    }
    if (!selected) return;
    const name = current_model.display_name;
    loading = true;
    try {
      await post_json('/v1/models/unload', { id: selected_model_id });
      await refresh_server();
      const cleared = drop_unavailable_selection(true);
      set_status(t(cleared ? 'status.unloadedNoSelection' : 'status.unloaded', { model: name }));
      log(status.text);
    } catch (error) {
      set_status(error.message);
    } finally {
      loading = false;
    }
  }

  async function toggle_model() {
    if (loading || !selected || path_exists === false) return;
    if (resident) await unload_model();
    else await load_model().catch(() => {});
  }

  // Format buttons: the q8 and fp16 choices of an entry, or every choice when it has neither.
  function format_buttons(entry) {
    const choices = entry.install_packages ?? [];
    if (family_behaviour(entry.family).every_package_a_format) return choices.map((c) => ({ choice: c, label: c.label }));
    const q8 = choices.find((c) => c.format === 'gguf' && ['q8', 'q8_0'].includes(c.precision));
    const fp16 = choices.find((c) => c.format === 'gguf' && ['f16', 'fp16', 'bf16'].includes(c.precision));
    if (!q8 && !fp16) return choices.map((c) => ({ choice: c, label: c.label }));
    return [{ choice: q8, label: q8?.label ?? 'GGUF Q8' }, { choice: fp16, label: fp16?.label ?? 'GGUF FP16' }];
  }
  function choice_resident(entry, choice) {
    const loaded = server_models.find((m) => m.id === entry.id && m.loaded);
    return !!(loaded && choice && choice_matches_loaded(choice, loaded.path, models_root));
  }
  function choice_available(entry, choice) {
    return !!choice && (choice_resident(entry, choice) || package_sizes[choice.id]?.installed === true);
  }
  function set_package_choice(entry, choice) {
    package_choices = { ...package_choices, [entry.id]: choice.id };
    store_choices();
  }
  async function press_format(entry, choice, label) {
    if (loading || !choice_available(entry, choice)) return;
    if (choice_resident(entry, choice)) {
      await unload_model();
      return;
    }
    set_package_choice(entry, choice);
    await inspect_model_path();
    if (path_exists !== true) {
      set_status(t('status.formatMissing', { model: entry.display_name, format: label }), 'error');
      return;
    }
    await load_model().catch(() => {});
  }

  // Runs
  async function upload_audio(file, task, signal, name = file.name) {
    const wav = await convert_audio(file, upload_rate(task));
    const response = await request_json('/v1/ui/upload', {
      method: 'POST', body: wav, headers: { 'Content-Type': 'audio/wav', 'X-Mellorin-Filename': encodeURIComponent(wav_file_name(name)) }
    }, signal);
    return response.path;
  }

  class CheckFailure extends Error {}

  function random_u32() {
    return crypto.getRandomValues(new Uint32Array(1))[0];
  }

  async function run_request() {
    if (running) return;
    if (!selected) {
      set_status(t('status.chooseBeforeRun'), 'warning');
      return;
    }
    const entry = current_model;
    if (!resident && path_exists === false) {
      set_status(t('status.notDownloaded', { model: entry.display_name }), 'warning');
      return;
    }
    clear_outputs();
    running = true;
    controller = new AbortController();
    const signal = controller.signal;
    const started = performance.now();
    set_status(t('status.runningTask', { task: task_label(entry.task) }));
    log(status.text);
    try {
      const used_seed = checked_seed(seed, random_u32);
      if (shape.voice_required && !voice_file) throw new CheckFailure(t('check.voiceRequired', { model: entry.display_name }));
      if (shape.transcript_required && transcript.trim() === '') {
        throw new CheckFailure(t('check.transcriptRequired'));
      }
      if (!management) {
        if (!server_models.some((m) => m.id === entry.id)) throw new Error(t('error.notRegistered'));
      } else if (!resident) {
        await load_model();
        await refresh_server();
        if (!server_models.some((m) => m.id === entry.id && m.loaded)) throw new Error(t('error.didNotLoad'));
      }
      const options = request_options_object(entry, control_values, advanced_json);
      const source_path = shape.shows_source && source_file ? await upload_audio(source_file, entry.task, signal) : undefined;
      const voice_path = shape.shows_voice && voice_file ? await upload_audio(voice_file, entry.task, signal) : undefined;
      if (['tts', 'clon', 'vdes'].includes(entry.task)) await run_speech(entry, used_seed, options, voice_path, signal);
      else if (entry.task === 'asr') await run_transcription(entry, options, source_path, signal);
      else await run_task(entry, used_seed, options, source_path, voice_path, signal);
      set_status(t('status.completeIn', { seconds: ((performance.now() - started) / 1000).toFixed(2) }));
      log(status.text);
    } catch (error) {
      if (signal.aborted || error.name === 'AbortError') {
        set_status(t('status.cancelled'));
      } else {
        set_status(error.message, error instanceof CheckFailure ? 'warning' : 'error');
        log(t('log.requestFailed', { message: error.message }));
      }
    } finally {
      running = false;
      controller = null;
    }
  }

  async function run_speech(entry, used_seed, options, voice_path, signal) {
    if (text.trim() === '') throw new CheckFailure(t('check.enterText'));
    const form = { text, split_long, chunk_budget, language: language_field, max_tokens, voice_preset, transcript, voice_description };
    const bodies = speech_bodies(entry, form, shape, used_seed, options, voice_path);
    const audio = [];
    const timings = [];
    for (let i = 0; i < bodies.length; i++) {
      const body = bodies[i];
      if (bodies.length > 1) set_status(t('status.synthesizingChunk', { n: i + 1, count: bodies.length }));
      const answer = await request_speech(body, signal);
      audio.push(answer.blob);
      timings.push({ chunk: i + 1, characters: body.input.length, wall_ms: answer.wall_ms, rtf: answer.rtf });
    }
    if (!audio.length) throw new Error(t('error.noAudio'));
    let joined = audio[0];
    if (audio.length > 1) {
      const decoded = [];
      for (const blob of audio) decoded.push(await decode_audio(blob));
      const first = decoded[0];
      if (decoded.some((d) => d.sampleRate !== first.sampleRate || d.numberOfChannels !== first.numberOfChannels)) {
        throw new Error(t('error.chunkFormats'));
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
    tracks = [{ id: audio.length > 1 ? 'merged' : 'output', url: URL.createObjectURL(joined) }];
    result_json = JSON.stringify({ seed: used_seed, chunks: bodies.length, characters: text.length, chunk_budget, timings }, null, 2);
  }

  async function run_transcription(entry, options, source_path, signal) {
    if (!source_path) throw new CheckFailure(t('check.chooseAudio'));
    const answer = await post_json('/v1/audio/transcriptions',
      { model: entry.id, audio: source_path, language: language_field, text: context_prompt, options }, signal);
    transcript_output = answer.text ?? '';
    result_json = JSON.stringify(answer, null, 2);
  }

  async function run_task(entry, used_seed, options, source_path, voice_path, signal) {
    if (shape.source_required && !source_path) throw new CheckFailure(t('check.chooseSource'));
    const request = { options };
    if (['gen', 's2s', 'align'].includes(entry.task)) {
      if (text.trim() !== '') request.text = text;
      if (language_field.trim() !== '') request.language = language_field;
    }
    if (entry.task === 'gen') {
      if (lyrics.trim() !== '') request.lyrics = lyrics;
      Object.assign(request, { duration_seconds: duration, seed: used_seed, max_tokens });
    }
    if (entry.task === 's2s') Object.assign(request, { seed: used_seed, max_tokens });
    if (source_path) request.audio = source_path;
    if (voice_path) request.voice_ref = voice_path;
    if (transcript.trim() !== '' && shape.sends_reference_text) request.reference_text = transcript;
    const answer = await post_json('/v1/tasks/run', { model: entry.id, request }, signal);
    const out = task_outputs(answer);
    tracks = out.tracks.map((track) => ({
      id: track.id, url: URL.createObjectURL(new Blob([base64_to_bytes(track.audio)], { type: 'audio/wav' }))
    }));
    artifacts = out.artifacts;
    transcript_output = out.transcript;
    result_json = out.result_json;
  }

  function cancel_run() {
    controller?.abort();
  }

  // Microphone recording of the source or of the voice reference.
  async function start_recording(target) {
    if (!navigator.mediaDevices?.getUserMedia || typeof MediaRecorder === 'undefined') {
      set_status(t('status.noRecording'));
      return;
    }
    if (recording || live) return;
    try {
      recorder_stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      const type = pick_recording_type();
      recorder = new MediaRecorder(recorder_stream, type ? { mimeType: type } : undefined);
      const parts = [];
      recorder.ondataavailable = (event) => {
        if (event.data.size > 0) parts.push(event.data);
      };
      recorder.onstop = () => {
        const file = new File(parts, `recording-${Date.now()}.webm`, { type: recorder.mimeType || type || 'audio/webm' });
        if (target === 'source') {
          source_file = file;
          // Emptied so that choosing the same file again after a recording is noticed.
          clear_file_input('source');
        }
        else {
          voice_preset = '';
          saved_voice_id = '';
          voice_file = file;
          clear_file_input('voice');
        }
        release_microphone();
        recording = '';
        set_status(t(target === 'source' ? 'status.sourceCaptured' : 'status.voiceCaptured'));
      };
      recorder.start();
      recording = target;
      set_status(t(target === 'source' ? 'status.recordingSource' : 'status.recordingVoice'));
    } catch (error) {
      set_status(error.message);
      release_microphone();
      recording = '';
    }
  }
  function release_microphone() {
    recorder_stream?.getTracks().forEach((track) => track.stop());
    recorder_stream = null;
  }
  function stop_recording() {
    recorder?.stop();
  }

  // Live microphone transcription: four-second recordings, transcribed one after another in order.
  async function start_live() {
    if (!navigator.mediaDevices?.getUserMedia || typeof MediaRecorder === 'undefined') {
      set_status(t('status.noLive'));
      return;
    }
    clear_outputs();
    live = true;
    live_stop = false;
    live_count = 0;
    const entry = current_model;
    try {
      if (!management) {
        if (!server_models.some((m) => m.id === entry.id && m.mode === 'streaming')) {
          throw new Error(t('error.notStreaming'));
        }
      } else if (!server_models.some((m) => m.id === entry.id && m.loaded && m.mode === 'streaming')) {
        await load_model('streaming');
        await refresh_server();
        if (!server_models.some((m) => m.id === entry.id && m.loaded && m.mode === 'streaming')) {
          throw new Error(t('error.didNotLoadStreaming'));
        }
      }
      live_stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      set_status(t('status.listening'));
      record_live_chunk(entry);
    } catch (error) {
      stop_live();
      set_status(error.message);
    }
  }

  function record_live_chunk(entry) {
    if (live_stop || !live_stream) return;
    const type = pick_recording_type();
    const chunk_recorder = new MediaRecorder(live_stream, type ? { mimeType: type } : undefined);
    const parts = [];
    chunk_recorder.ondataavailable = (event) => {
      if (event.data.size > 0) parts.push(event.data);
    };
    chunk_recorder.onstop = () => {
      const blob = new Blob(parts, { type: chunk_recorder.mimeType || type || 'audio/webm' });
      live_queue = live_queue.then(() => transcribe_live_chunk(entry, blob));
      if (!live_stop) record_live_chunk(entry);
    };
    live_recorder = chunk_recorder;
    chunk_recorder.start();
    setTimeout(() => {
      if (chunk_recorder.state === 'recording') chunk_recorder.stop();
    }, 4000);
  }

  async function transcribe_live_chunk(entry, blob) {
    if (blob.size === 0) return;
    try {
      const n = live_count;
      const file = new File([blob], `live-${n}.webm`, { type: blob.type });
      const wav = await convert_audio(file, 16000);
      const upload = await request_json('/v1/ui/upload', {
        method: 'POST', body: wav, headers: { 'Content-Type': 'audio/wav', 'X-Mellorin-Filename': `live-${n}.wav` }
      });
      const options = request_options_object(entry, control_values, advanced_json);
      const answer = await post_json('/v1/audio/transcriptions',
        { model: entry.id, audio: upload.path, language: language_field, text: context_prompt, options });
      const piece = String(answer.text ?? '').trim();
      if (piece) transcript_output = transcript_output ? `${transcript_output} ${piece}` : piece;
      live_count += 1;
      set_status(t(live_count === 1 ? 'status.listeningOne' : 'status.listeningMany', { count: live_count }));
    } catch (error) {
      set_status(error.message);
      log(t('log.liveFailed', { message: error.message }));
    }
  }

  function stop_live() {
    live_stop = true;
    if (live_recorder?.state === 'recording') live_recorder.stop();
    live_stream?.getTracks().forEach((track) => track.stop());
    live_stream = null;
    live = false;
    set_status(t(live_count === 0 ? 'status.liveStopped' : live_count === 1 ? 'status.liveStoppedOne' : 'status.liveStoppedMany',
      { count: live_count }));
  }

  function clear_file_input(id) {
    const input = document.getElementById(id);
    if (input) input.value = '';
  }
  function base_name(name) {
    const dot = name.lastIndexOf('.');
    return dot > 0 ? name.slice(0, dot) : name;
  }

  function choose_voice_preset(value) {
    voice_preset = value;
    if (value === '') return;
    saved_voice_id = '';
    voice_file = null;
    library_name = '';
    transcript_file = null;
    transcript = '';
    clear_file_input('voice');
    clear_file_input('reference-file');
  }

  async function choose_transcript_file(file) {
    transcript_file = file;
    if (!file) return;
    let content = '';
    let failure = '';
    try {
      content = (await file.text()).replace(/^\uFEFF/, '').trim();
    } catch (error) {
      failure = error.message;
    }
    if (content === '') {
      transcript_file = null;
      transcript = '';
      clear_file_input('reference-file');
      set_status(failure || t('status.transcriptEmpty'));
      return;
    }
    transcript = content;
    const same = !voice_file || base_name(voice_file.name).trim().toLowerCase() === base_name(file.name).trim().toLowerCase();
    if (same) set_status(t('status.transcriptLoaded', { file: file.name }));
    else set_status(t('status.transcriptMismatch', { file: file.name, voice: voice_file.name }), 'warning');
  }

  async function read_saved_voices() {
    try {
      saved_voices = await list_voices();
    } catch (error) {
      log(t('log.voiceLibrary', { message: error.message }));
    }
  }

  async function save_current_voice() {
    if (!voice_file) {
      set_status(t('status.voiceFirst'));
      return;
    }
    try {
      const name = library_name.trim() || base_name(voice_file.name);
      const audio = await convert_audio(voice_file);
      const record = { id: crypto.randomUUID(), name, transcript, audio, createdAt: Date.now() };
      await save_voice(record);
      await read_saved_voices();
      saved_voice_id = record.id;
      library_name = name;
      set_status(t('status.voiceSaved', { name }));
    } catch (error) {
      set_status(error.message);
    }
  }

  function select_saved_voice(id) {
    saved_voice_id = id;
    const record = saved_voices.find((v) => v.id === id);
    if (!record) return;
    voice_preset = '';
    voice_file = new File([record.audio], `${record.name}.wav`, { type: 'audio/wav' });
    transcript_file = null;
    clear_file_input('voice');
    clear_file_input('reference-file');
    transcript = record.transcript;
    library_name = record.name;
    set_status(t('status.voiceSelected', { name: record.name }));
  }

  async function delete_saved_voice() {
    if (!saved_voice_id) return;
    const name = saved_voices.find((v) => v.id === saved_voice_id)?.name ?? '';
    try {
      await delete_voice(saved_voice_id);
      saved_voice_id = '';
      await read_saved_voices();
      set_status(t('status.voiceDeleted', { name }));
    } catch (error) {
      set_status(error.message);
    }
  }

  function choose_voice_file(file) {
    const changed = !!file && (voice_preset !== '' || saved_voice_id !== '' || (voice_file && voice_file.name !== file.name));
    if (file) {
      voice_preset = '';
      saved_voice_id = '';
    }
    voice_file = file;
    if (changed) {
      transcript_file = null;
      transcript = '';
      clear_file_input('reference-file');
      set_status(t('status.voiceChanged'), 'warning');
    }
  }

  // Models view: sizes, install status, package choices.
  function start_sizes_poller() {
    if (!sizes_timer) sizes_timer = setInterval(refresh_package_sizes, 1000);
  }
  function stop_sizes_poller() {
    clearInterval(sizes_timer);
    sizes_timer = null;
  }
  function start_status_poller(interval) {
    if (!status_timer) status_timer = setInterval(poll_install_status, interval);
  }
  function stop_status_poller() {
    clearInterval(status_timer);
    status_timer = null;
  }

  async function refresh_package_sizes() {
    if (!management || sizes_in_flight) return;
    sizes_in_flight = true;
    try {
      const answer = await request_json('/v1/ui/models/package-sizes');
      sizes_state = answer.state;
      const data = answer.data ?? [];
      if (data.length) {
        package_sizes = Object.fromEntries(data.map((d) => [d.id, d]));
        if (answer.state === 'complete') reconcile_package_choices();
      }
      if (answer.state === 'idle' || answer.state === 'running' || !data.length) start_sizes_poller();
      else stop_sizes_poller();
    } catch (error) {
      sizes_state = 'failed';
      log(t('log.sizes', { message: error.message }));
    } finally {
      sizes_in_flight = false;
    }
  }

  function merge_record(record) {
    const before = install_records[record.id];
    const total = record.total_bytes > 0 ? record.total_bytes : before?.total_bytes ?? 0;
    install_records = { ...install_records, [record.id]: { ...record, total_bytes: total } };
  }

  async function poll_install_status() {
    if (!management) return;
    try {
      const answer = await request_json('/v1/ui/models/install-status');
      for (const record of answer.data ?? []) merge_record(record);
      let changed = false;
      let selected_complete = false;
      for (const entry of STUDIO_MODELS) {
        for (const choice of entry.install_packages) {
          const record = install_records[choice.id];
          if (record?.state !== 'complete') continue;
          if (entry.id === selected_model_id) selected_complete = true;
          if (package_sizes[choice.id] && package_sizes[choice.id].installed !== true) {
            package_sizes = { ...package_sizes, [choice.id]: { ...package_sizes[choice.id], installed: true } };
          }
          if (record.finished_at_ms > (finish_memory[choice.id] ?? 0)) {
            finish_memory[choice.id] = record.finished_at_ms;
            changed = true;
          }
        }
      }
      if (selected_complete) await inspect_model_path();
      if (changed) {
        sizes_state = 'idle';
        await refresh_package_sizes();
      }
      if (Object.values(install_records).some((r) => BUSY_STATES.includes(r.state))) start_status_poller(1500);
      else stop_status_poller();
    } catch (error) {
      log(t('log.installerStatus', { message: error.message }));
    }
  }

  function reconcile_package_choices() {
    let changed = false;
    const next = { ...package_choices };
    for (const entry of STUDIO_MODELS) {
      if (!entry.install_packages.length) continue;
      const chosen = next[entry.id];
      if (chosen && (BUSY_STATES.includes(install_records[chosen]?.state) || package_sizes[chosen]?.installed === true)) continue;
      const installed = entry.install_packages.find((c) => package_sizes[c.id]?.installed === true);
      if (installed && installed.id !== chosen) {
        next[entry.id] = installed.id;
        changed = true;
      } else if (!installed && chosen !== undefined) {
        delete next[entry.id];
        changed = true;
      }
    }
    if (changed) {
      package_choices = next;
      store_choices();
    }
    return changed;
  }

  function sync_choices_to_loaded() {
    let changed = false;
    const next = { ...package_choices };
    for (const entry of STUDIO_MODELS) {
      const loaded = server_models.find((m) => m.id === entry.id && m.loaded);
      if (!loaded) continue;
      const match = entry.install_packages.find((c) => choice_matches_loaded(c, loaded.path, models_root));
      if (match && next[entry.id] !== match.id) {
        next[entry.id] = match.id;
        changed = true;
      }
    }
    if (changed) {
      package_choices = next;
      store_choices();
    }
  }

  async function unload_deleted_packages() {
    const doomed = STUDIO_MODELS.filter((entry) => {
      const loaded = server_models.find((m) => m.id === entry.id && m.loaded);
      return loaded && entry.install_packages.some((c) =>
        normalise_path(resolve_models_path(c.path, models_root)) === normalise_path(loaded.path) && package_sizes[c.id]?.installed === false);
    });
    if (!doomed.length) return;
    for (const entry of doomed) await post_json('/v1/models/unload', { id: entry.id }).catch((e) => set_status(e.message));
    await refresh_server();
  }

  function confirm_question(verb, entry, choice) {
    const size = package_sizes[choice.id]?.size_bytes;
    const known = Number.isFinite(size) && size > 0 ? ` (${byte_text(size)})` : '';
    return t(verb === 'Update' ? 'confirm.update' : 'confirm.download', { model: entry.display_name, format: choice.label, size: known });
  }

  async function press_package(entry, choice) {
    if (package_sizes[choice.id]?.installed === true) {
      set_package_choice(entry, choice);
      set_status(t('status.packageAvailable', { model: entry.display_name, format: choice.label }));
      log(status.text);
      return;
    }
    await start_download(entry, choice, false);
  }

  async function start_download(entry, choice, overwrite) {
    if ((package_sizes[choice.id]?.installed === true && !overwrite) || BUSY_STATES.includes(install_records[choice.id]?.state)) return;
    if (!confirm(confirm_question(overwrite ? 'Update' : 'Download', entry, choice))) return;
    set_package_choice(entry, choice);
    set_status(t('status.installStarting', { model: entry.display_name, format: choice.label }));
    const size = package_sizes[choice.id]?.size_bytes;
    const known = Number.isFinite(size) && size > 0 ? size : 0;
    install_records = { ...install_records, [choice.id]: {
      id: choice.id, state: 'queued', message: 'Sending installation request…', exit_code: -1, downloaded_bytes: 0,
      total_bytes: known, progress_percent: 0, started_at_ms: 0, finished_at_ms: 0 } };
    start_status_poller(1000);
    try {
      const record = await post_json('/v1/ui/models/install', { id: choice.id, overwrite });
      install_records = { ...install_records, [choice.id]: { ...record, total_bytes: record.total_bytes > 0 ? record.total_bytes : known } };
      await poll_install_status();
      set_status(t('status.installRunning', { model: entry.display_name, format: choice.label }));
      log(status.text);
    } catch (error) {
      set_status(error.message);
      fail_record(choice.id, error.message);
      log(t('log.installerStart', { message: error.message }));
    }
  }

  function fail_record(id, message) {
    install_records = { ...install_records, [id]: {
      id, state: 'failed', message, exit_code: -1, downloaded_bytes: 0, total_bytes: 0, progress_percent: -1,
      started_at_ms: 0, finished_at_ms: Date.now() } };
  }

  async function stop_download(entry, record) {
    set_status(t('status.stopping', { model: entry.display_name }));
    try {
      merge_record(await post_json('/v1/ui/models/install/stop', { id: record.id }));
      start_status_poller(500);
      set_status(t('status.stoppingKept', { model: entry.display_name }));
      log(status.text);
    } catch (error) {
      set_status(error.message, 'error');
      fail_record(record.id, error.message);
    }
  }

  async function clean_partial(entry, record) {
    set_status(t('status.cleaning', { model: entry.display_name }));
    try {
      const answer = await post_json('/v1/ui/models/clean-partial', { id: record.id });
      install_records = { ...install_records, [record.id]: { ...record, state: 'cleaned', message: answer.message,
        downloaded_bytes: 0, total_bytes: 0, progress_percent: 100, finished_at_ms: Date.now() } };
      set_status(answer.message);
      log(answer.message);
    } catch (error) {
      set_status(error.message, 'error');
      fail_record(record.id, error.message);
    }
  }

  async function delete_package(entry, choice) {
    if (!confirm(t('confirm.delete', { model: entry.display_name, format: choice.label }))) return;
    set_status(t('status.deleting', { model: entry.display_name, format: choice.label }));
    try {
      if (choice_resident(entry, choice)) {
        set_status(t('status.unloadingBeforeDelete', { model: entry.display_name, format: choice.label }));
        await post_json('/v1/models/unload', { id: entry.id });
        await refresh_server();
      }
      const answer = await post_json('/v1/ui/models/delete', { id: choice.id });
      package_sizes = { ...package_sizes, [choice.id]: { ...(package_sizes[choice.id] ?? { id: choice.id }), installed: false } };
      const records = { ...install_records };
      delete records[choice.id];
      install_records = records;
      if (package_choices[entry.id] === choice.id) {
        const other = entry.install_packages.find((c) => c.id !== choice.id && package_sizes[c.id]?.installed === true);
        const next = { ...package_choices };
        if (other) next[entry.id] = other.id;
        else delete next[entry.id];
        package_choices = next;
        store_choices();
      }
      reconcile_package_choices();
      sizes_state = 'idle';
      await refresh_package_sizes();
      if (entry.id === current_model.id) {
        await inspect_model_path();
        drop_unavailable_selection(false);
      }
      set_status(answer.message || t('status.deleted', { model: entry.display_name, format: choice.label }));
      log(status.text);
    } catch (error) {
      set_status(error.message);
      log(t('log.deleteFailed', { message: error.message }));
    }
  }

  function apply_root_answer(answer) {
    models_root = answer.models_root;
    models_folder_input = answer.models_root;
    default_models_root = answer.default_models_root;
    models_root_is_default = answer.is_default;
    store('mellorin.ui.modelsFolder', answer.is_default ? undefined : answer.models_root);
  }

  async function apply_models_folder(restore) {
    if (!management || applying) return;
    applying = true;
    set_status(t(restore ? 'status.restoringFolder' : 'status.changingFolder'));
    try {
      apply_root_answer(await post_json('/v1/ui/models-root', { path: restore ? '' : models_folder_input.trim() }));
      install_records = {};
      package_sizes = {};
      finish_memory = {};
      sizes_state = 'idle';
      stop_sizes_poller();
      stop_status_poller();
      await refresh_package_sizes();
      await inspect_model_path();
      const cleared = drop_unavailable_selection(false);
      set_status(t(cleared ? 'status.folderNoSelection' : 'status.folder', { folder: models_root }));
      log(status.text);
    } catch (error) {
      set_status(error.message, 'error');
      log(t('log.folderChange', { message: error.message }));
    } finally {
      applying = false;
    }
  }

  async function browse_folder(path) {
    browser = { ...browser, open: true, loading: true, error: '' };
    try {
      const answer = await post_json('/v1/ui/browse-directories', { path: path || models_folder_input.trim() || models_root });
      browser = { ...browser, answer };
    } catch (error) {
      browser = { ...browser, error: error.message };
    } finally {
      browser = { ...browser, loading: false };
    }
  }

  // Views
  async function show_studio() {
    view = 'studio';
    await refresh_server();
    if (management) {
      await refresh_package_sizes();
      await unload_deleted_packages();
      if (reconcile_package_choices() && selected) await inspect_model_path();
    }
  }
  async function show_models() {
    if (!management) {
      view = 'studio';
      set_status(t('status.managementDisabled'), 'warning');
      return;
    }
    view = 'models';
    if (sizes_state === 'idle') sizes_state = 'running';
    await refresh_package_sizes();
  }

  function pick_language(code) {
    language = choose_language(LANGUAGES, [code]);
    store('mellorin.ui.language', language);
    document.documentElement.lang = language;
  }

  function on_key(event) {
    if (event.key === 'Escape' && browser.open) browser = { ...browser, open: false };
    if (event.key === 'Enter' && (event.ctrlKey || event.metaKey) && !running) {
      event.preventDefault();
      run_request();
    }
  }

  async function start() {
    const stored_language = localStorage.getItem('mellorin.ui.language');
    language = choose_language(LANGUAGES, stored_language ? [stored_language] : navigator.languages ?? []);
    document.documentElement.lang = language;
    try {
      const parsed = JSON.parse(localStorage.getItem('mellorin.ui.packageIds') ?? '{}');
      package_choices = parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? parsed : {};
    } catch {
      package_choices = {};
    }
    localStorage.removeItem('mellorin.ui.packagePaths');
    const stored_model = localStorage.getItem('mellorin.ui.model');
    const start_entry = STUDIO_MODELS.find((e) => e.id === stored_model) ?? STUDIO_MODELS[0];
    selected_model_id = start_entry?.id ?? '';
    workflow = workflow_of_task(start_entry?.task);
    workflow_memory[workflow] = selected_model_id;
    reset_parameter_controls(start_entry);
    await refresh_server();
    if (management) {
      try {
        let answer = await request_json('/v1/ui/models-root');
        const stored_root = localStorage.getItem('mellorin.ui.modelsFolder');
        if (stored_root && stored_root !== answer.models_root) answer = await post_json('/v1/ui/models-root', { path: stored_root });
        apply_root_answer(answer);
      } catch (error) {
        set_status(error.message, 'error');
        log(t('log.folderUnavailable', { message: error.message }));
      }
    }
    if (management) {
      await refresh_package_sizes();
      await inspect_model_path();
      if (drop_unavailable_selection(false)) {
        set_status(t('status.noInstalledSelection'));
      }
    } else {
      path_exists = selected;
    }
    await read_saved_voices();
    await fetch_quick_start_voices();
    await fetch_configured_voices();
    await poll_install_status();
  }

  function stop() {
    controller?.abort();
    if (recorder?.state === 'recording') recorder.stop();
    if (live) stop_live();
    release_microphone();
    for (const track of tracks) URL.revokeObjectURL(track.url);
    stop_sizes_poller();
    stop_status_poller();
  }

  // Model cards of the Models view.
  const collator = new Intl.Collator('en', { sensitivity: 'base', numeric: true });
  const family_groups = $derived.by(() => {
    const groups = new Map();
    for (const entry of studio_models) {
      if (!type_filters.includes(workflow_of_task(entry.task))) continue;
      if (!groups.has(entry.family)) groups.set(entry.family, []);
      groups.get(entry.family).push(entry);
    }
    return [...groups.entries()]
      .map(([family, entries]) => ({
        family,
        label: entries.length > 1 && FAMILY_SHORT_LABELS[family] ? FAMILY_SHORT_LABELS[family] : entries[0].display_name,
        entries: [...entries].sort((a, b) => collator.compare(a.display_name, b.display_name))
      }))
      .sort((a, b) => collator.compare(a.label, b.label));
  });

  function shown_choices(group, entry) {
    const earlier = new Set();
    for (const other of group.entries) {
      if (other === entry) break;
      for (const c of other.install_packages) earlier.add(c.id);
    }
    return entry.install_packages.filter((c) => !earlier.has(c.id));
  }
  function active_record(choices) {
    const records = choices.map((c) => install_records[c.id]).filter(Boolean);
    return records.find((r) => BUSY_STATES.includes(r.state))
      ?? records.reduce((best, r) => (!best || r.finished_at_ms > best.finished_at_ms ? r : best), undefined);
  }

  return {
    get view() { return view; },
    set view(value) { view = value; },
    get health() { return health; },
    set health(value) { health = value; },
    get server_models() { return server_models; },
    set server_models(value) { server_models = value; },
    get status() { return status; },
    set status(value) { status = value; },
    get session_log() { return session_log; },
    set session_log(value) { session_log = value; },
    get language() { return language; },
    set language(value) { language = value; },
    get selected_model_id() { return selected_model_id; },
    set selected_model_id(value) { selected_model_id = value; },
    get path_exists() { return path_exists; },
    set path_exists(value) { path_exists = value; },
    get workflow() { return workflow; },
    set workflow(value) { workflow = value; },
    get loading() { return loading; },
    set loading(value) { loading = value; },
    get text() { return text; },
    set text(value) { text = value; },
    get split_long() { return split_long; },
    set split_long(value) { split_long = value; },
    get chunk_budget() { return chunk_budget; },
    set chunk_budget(value) { chunk_budget = value; },
    get context_prompt() { return context_prompt; },
    set context_prompt(value) { context_prompt = value; },
    get lyrics() { return lyrics; },
    set lyrics(value) { lyrics = value; },
    get voice_description() { return voice_description; },
    set voice_description(value) { voice_description = value; },
    get duration() { return duration; },
    set duration(value) { duration = value; },
    get language_field() { return language_field; },
    set language_field(value) { language_field = value; },
    get seed() { return seed; },
    set seed(value) { seed = value; },
    get max_tokens() { return max_tokens; },
    set max_tokens(value) { max_tokens = value; },
    get source_file() { return source_file; },
    set source_file(value) { source_file = value; },
    get voice_preset() { return voice_preset; },
    set voice_preset(value) { voice_preset = value; },
    get voice_file() { return voice_file; },
    set voice_file(value) { voice_file = value; },
    get transcript() { return transcript; },
    set transcript(value) { transcript = value; },
    get transcript_file() { return transcript_file; },
    set transcript_file(value) { transcript_file = value; },
    get saved_voices() { return saved_voices; },
    set saved_voices(value) { saved_voices = value; },
    get saved_voice_id() { return saved_voice_id; },
    set saved_voice_id(value) { saved_voice_id = value; },
    get library_name() { return library_name; },
    set library_name(value) { library_name = value; },
    get controls() { return controls; },
    set controls(value) { controls = value; },
    get control_values() { return control_values; },
    set control_values(value) { control_values = value; },
    get advanced_json() { return advanced_json; },
    set advanced_json(value) { advanced_json = value; },
    get recording() { return recording; },
    set recording(value) { recording = value; },
    get running() { return running; },
    set running(value) { running = value; },
    get tracks() { return tracks; },
    set tracks(value) { tracks = value; },
    get artifacts() { return artifacts; },
    set artifacts(value) { artifacts = value; },
    get transcript_output() { return transcript_output; },
    set transcript_output(value) { transcript_output = value; },
    get live() { return live; },
    set live(value) { live = value; },
    get result_json() { return result_json; },
    set result_json(value) { result_json = value; },
    get package_sizes() { return package_sizes; },
    set package_sizes(value) { package_sizes = value; },
    get sizes_state() { return sizes_state; },
    set sizes_state(value) { sizes_state = value; },
    get install_records() { return install_records; },
    set install_records(value) { install_records = value; },
    get models_root() { return models_root; },
    set models_root(value) { models_root = value; },
    get default_models_root() { return default_models_root; },
    set default_models_root(value) { default_models_root = value; },
    get models_root_is_default() { return models_root_is_default; },
    set models_root_is_default(value) { models_root_is_default = value; },
    get models_folder_input() { return models_folder_input; },
    set models_folder_input(value) { models_folder_input = value; },
    get applying() { return applying; },
    set applying(value) { applying = value; },
    get type_filters() { return type_filters; },
    set type_filters(value) { type_filters = value; },
    get browser() { return browser; },
    set browser(value) { browser = value; },
    get t() { return t; },
    get management() { return management; },
    get configured_mode() { return configured_mode; },
    get studio_models() { return studio_models; },
    get current_model() { return current_model; },
    get selected() { return selected; },
    get resident() { return resident; },
    get shape() { return shape; },
    get offered_presets() { return offered_presets; },
    get current_workflow() { return current_workflow; },
    get shown_status() { return shown_status; },
    get cpu_server() { return cpu_server; },
    get family_groups() { return family_groups; },
    LANGUAGES,
    memory_estimate,
    task_label,
    chosen_package,
    is_available,
    set_duration,
    set_control,
    choose_model,
    choose_workflow,
    toggle_model,
    format_buttons,
    choice_resident,
    choice_available,
    press_format,
    run_request,
    cancel_run,
    start_recording,
    stop_recording,
    start_live,
    stop_live,
    choose_voice_preset,
    choose_transcript_file,
    save_current_voice,
    select_saved_voice,
    delete_saved_voice,
    choose_voice_file,
    press_package,
    start_download,
    stop_download,
    clean_partial,
    delete_package,
    apply_models_folder,
    browse_folder,
    show_studio,
    show_models,
    pick_language,
    on_key,
    start,
    stop,
    shown_choices,
    active_record,
  };
}
