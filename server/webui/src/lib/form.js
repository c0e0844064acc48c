// The request form's rules: which fields a model shows, the options sent with a run, the seed check,
// and long texts cut into chunks for speech.

const TEXT_TASKS = ['tts', 'clon', 'gen', 's2s', 'align', 'vdes'];
const SOURCE_TASKS = ['asr', 'vc', 'svc', 's2s', 'sep', 'vad', 'diar', 'align', 'midi'];
const LIVE_FAMILIES = ['voxtral_realtime', 'nemotron_asr', 'higgs_audio_stt', 'sense_asr'];

export function chunk_default(family) {
  if (family === 'vibevoice') return 600;
  if (family === 'voxcpm2') return 60;
  return 1000;
}

export function form_shape(entry, voice_preset = '', has_voice_file = false) {
  const task = entry?.task ?? '';
  const family = entry?.family ?? '';
  const request_options = entry?.request_options;
  const source_required = SOURCE_TASKS.includes(task);
  const qwen_clone = task === 'tts' && family === 'qwen3_tts' && !String(entry?.id ?? '').includes('custom');
  const clone_task = ['clon', 'vc', 'svc'].includes(task) && family !== 'rvc';
  return {
    shows_text: TEXT_TASKS.includes(task),
    source_required,
    shows_source: source_required || task === 'gen',
    shows_voice: clone_task || (task === 'tts' && family !== 'supertonic'),
    voice_required: voice_preset === '' && (clone_task || qwen_clone),
    transcript_required: has_voice_file && qwen_clone,
    shows_max_tokens: request_options ? request_options.includes('max_tokens') : ['tts', 'clon', 'gen', 's2s', 'vdes'].includes(task),
    sends_reference_text: !request_options || request_options.includes('reference_text'),
    live_capable: task === 'asr' && LIVE_FAMILIES.includes(family),
    shows_language: ['tts', 'clon', 'asr', 'gen', 's2s', 'align', 'vdes'].includes(task),
    shows_seed: ['tts', 'clon', 'gen', 's2s', 'vdes'].includes(task)
  };
}

export const OUTPUT_FRAMES_PER_SECOND = 24;

export function frames_for_duration(duration) {
  const d = Number(duration);
  const n = Math.max(1, Number.isFinite(d) ? d : 1) * OUTPUT_FRAMES_PER_SECOND;
  return Math.max(5, Math.round((n - 3) / 17) * 17 + 3);
}

const GENERATION_DURATION_SECONDS = 30;

// The values an entry's parameter controls start at, and the duration it starts at when it has one of
// its own (undefined: the duration stays as it is). behaviour: the family's (catalogue.js).
export function starting_controls(entry, controls, behaviour) {
  const values = {};
  for (const control of controls) values[control.name] = control.default ?? '';
  let duration;
  if (behaviour.duration_seconds !== undefined) {
    duration = behaviour.duration_seconds;
    if (behaviour.frames_control) values[behaviour.frames_control] = frames_for_duration(duration);
    Object.assign(values, behaviour.control_defaults ?? {});
  } else if (entry?.task === 'gen') {
    duration = GENERATION_DURATION_SECONDS;
  }
  return { values, duration };
}

// Every parameter value is sent, over the preset's defaults; the advanced JSON wins over both.
export function request_options_object(entry, parameter_values, advanced_json) {
  const text = advanced_json.trim() === '' ? '{}' : advanced_json;
  let advanced;
  try {
    advanced = JSON.parse(text);
  } catch (error) {
    throw new Error(`Advanced JSON is invalid: ${error.message}`);
  }
  if (advanced === null || typeof advanced !== 'object' || Array.isArray(advanced)) {
    throw new Error('Advanced JSON is invalid: must be an object');
  }
  return { ...(entry?.default_options ?? {}), ...parameter_values, ...advanced };
}

const SEED_MESSAGE = 'Seed must be -1 or an unsigned 32-bit integer (0 to 4294967295).';

export function checked_seed(value, random_u32) {
  const text = String(value ?? '').trim();
  const seed = text === '' ? NaN : Number(text);
  if (!Number.isInteger(seed) || seed < -1 || seed > 4294967295) throw new Error(SEED_MESSAGE);
  return seed === -1 ? random_u32() : seed;
}

const SENTENCE = /[^。！？!?；;…]+[。！？!?；;…]+|[^。！？!?；;…]+$/g;
const SPEAKER_TAG = /^\s*(Speaker\s+\d+\s*:)\s*/i;

// A sentence longer than the limit is cut between words, at the last blank within the limit; only a word
// longer than the limit itself is cut at the limit. A word cut in two would be spoken as two.
function slices_of(sentence, limit) {
  const slices = [];
  let rest = sentence.trim();
  while (rest.length > limit) {
    let cut = limit;
    while (cut > 0 && !/\s/.test(rest[cut])) cut -= 1;
    if (cut === 0) {
      // Nor between the two halves of a character outside the basic plane (an emoji, say).
      cut = limit;
      if (/[\uD800-\uDBFF]/.test(rest[cut - 1])) cut -= 1;
    }
    slices.push(rest.slice(0, cut).trimEnd());
    rest = rest.slice(cut).trimStart();
  }
  if (rest) slices.push(rest);
  return slices;
}

function cut_line(line, limit) {
  const tag = line.match(SPEAKER_TAG);
  const prefix = tag ? tag[1] + ' ' : '';
  const rest = tag ? line.slice(tag[0].length) : line.trim();
  const sentences = rest.match(SENTENCE) ?? [];
  const pieces = [];
  let current = '';
  for (const sentence of sentences) {
    if (sentence.length > limit) {
      if (current) pieces.push(current);
      current = '';
      pieces.push(...slices_of(sentence, limit));
    } else if (current.length + sentence.length <= limit) {
      current += sentence;
    } else {
      pieces.push(current);
      current = sentence;
    }
  }
  if (current) pieces.push(current);
  return pieces.map((p) => prefix + p);
}

export function split_text(text, limit) {
  const lines = [];
  for (const line of text.split(/\r?\n/)) {
    if (line.trim() === '') continue;
    if (line.length > limit) lines.push(...cut_line(line, limit));
    else lines.push(line);
  }
  const chunks = [];
  let current = null;
  for (const line of lines) {
    if (current !== null && current.length + 1 + line.length <= limit) current += '\n' + line;
    else {
      if (current !== null) chunks.push(current);
      current = line;
    }
  }
  if (current !== null) chunks.push(current);
  if (!chunks.length) return text.trim() !== '' ? [text] : [];
  return chunks;
}

// The bodies of a speech run, one per chunk of the text. form: the form's values; shape: form_shape's answer.
export function speech_bodies(entry, form, shape, seed, options, voice_path) {
  const text = form.text;
  const chunks = form.split_long && entry.task !== 'vdes' ? split_text(text, Math.max(40, Number(form.chunk_budget) || 0)) : [text];
  return chunks.map((chunk, i) => {
    const body = { model: entry.id, input: chunk, language: form.language, seed: (seed + i) % 4294967296, options };
    if (shape.shows_max_tokens) body.max_tokens = form.max_tokens;
    if (voice_path) body.voice_ref = voice_path;
    else if (form.voice_preset) body.voice = form.voice_preset;
    else if (entry.default_voice) body.voice = entry.default_voice;
    if (form.transcript.trim() !== '' && shape.sends_reference_text) body.reference_text = form.transcript;
    if (entry.task === 'vdes' && form.voice_description.trim() !== '') body.instructions = form.voice_description;
    return body;
  });
}
