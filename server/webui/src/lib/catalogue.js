// The studio's model catalogue: family contracts, presets and parameter controls turned into the studio
// model list with each entry's installable package choices. Pure functions over plain data, so the build's
// own tables and small test tables go through the same code.

export const WORKFLOWS = [
  { id: 'tts', label: 'Text to speech', filter: 'TTS', tasks: ['tts', 'clon'], key: 'workflow.tts', subtitle: 'tts' },
  { id: 'asr', label: 'ASR / Transcription', filter: 'ASR', tasks: ['asr'], key: 'workflow.asr', subtitle: 'asr' },
  { id: 'music', label: 'Music generation', filter: 'Music', tasks: ['gen'], key: 'workflow.music', subtitle: 'music' },
  { id: 'conversion', label: 'Voice conversion', filter: 'Voice conversion', tasks: ['vc', 'svc', 's2s'], key: 'workflow.vc', subtitle: 'vc' },
  { id: 'separation', label: 'Source separation', filter: 'Separation', tasks: ['sep'], key: 'workflow.sep', subtitle: 'sep' },
  { id: 'analysis', label: 'Audio analysis', filter: 'Analysis', tasks: ['vad', 'diar', 'align', 'spk', 'midi'], key: 'workflow.analysis', subtitle: 'analysis' },
  { id: 'design', label: 'Voice design', filter: 'Voice design', tasks: ['vdes'], key: 'workflow.design', subtitle: 'design' }
];

export const TASK_LABELS = {
  tts: 'Text to speech', clon: 'Voice cloning', asr: 'Transcription', gen: 'Music & sound', midi: 'Audio to MIDI',
  vc: 'Voice conversion', svc: 'Singing conversion', s2s: 'Speech editing', sep: 'Source separation',
  vad: 'Voice activity', diar: 'Speaker diarization', align: 'Forced alignment', vdes: 'Voice design',
  spk: 'Speaker analysis'
};

export const FAMILY_SHORT_LABELS = {
  qwen3_tts: 'Qwen3-TTS', irodori_tts: 'Irodori-TTS', chatterbox: 'Chatterbox', stable_audio: 'Stable Audio 3',
  qwen3_asr: 'Qwen3-ASR', vevo2: 'Vevo2', seed_vc: 'Seed-VC'
};

export function workflow_of_task(task) {
  const found = WORKFLOWS.find((w) => w.tasks.includes(task));
  return found ? found.id : 'tts';
}

const CJK = /[\u3400-\u4DBF\u4E00-\u9FFF\uF900-\uFAFF]/;

function first_plain(...texts) {
  for (const text of texts) {
    if (typeof text === 'string' && text !== '' && !CJK.test(text)) return text;
  }
  return '';
}

// What a family does differently on the studio page, as data; a family not listed behaves like the rest.
// duration_seconds: the duration a generation starts at; frames_control: the parameter that carries the
// duration as output frames, kept in step with it; control_defaults: starting values over the control
// table's; every_package_a_format: each package gets a format button, not just one Q8 and one FP16.
export const FAMILY_BEHAVIOUR = {
  minimax_h3: { duration_seconds: 15, frames_control: 'num_frames', control_defaults: { dit_acceleration: 'none' } },
  ace_step: { every_package_a_format: true }
};

export function family_behaviour(family) {
  return FAMILY_BEHAVIOUR[family] ?? {};
}

// Hints are shown as plain text: the presets' emphasis markers would show as raw asterisks.
export function plain_hint(text) {
  return String(text ?? '').replace(/\*\*(.+?)\*\*|__(.+?)__/g, (_, a, b) => a ?? b);
}

// A configured model shown under a catalogue name: the name with the server's id, unless the name
// already says it ("Pocket TTS (tts)" for id tts, not "Pocket TTS (tts) (tts)").
export function configured_display_name(name, id) {
  const said = [...String(name).matchAll(/\(([^()]*)\)/g)].some((m) => m[1].split(/[\s,+]+/).includes(id));
  return said ? name : `${name} (${id})`;
}

// Bundled models ship with the program rather than as downloadable packages.
export function is_bundled_path(path) {
  return /^assets\/framework\//.test(String(path ?? '').replace(/\\/g, '/'));
}

const PRECISION_SUFFIX = /_(q8_0|q8|f16|fp16|bf16|safetensors|orig)$/i;

function strip_precision(id) {
  return String(id).replace(PRECISION_SUFFIX, '');
}

function reduce_id(id) {
  return String(id).toLowerCase().replace(/[^a-z0-9]/g, '');
}

function normalise_target(path) {
  return String(path ?? '')
    .replace(/\\/g, '/')
    .replace(/^\.\//, '')
    .replace(/^models\//i, '')
    .replace(/\/$/, '')
    .toLowerCase();
}

// Every package of every family record, in record order, each tagged with its family.
export function package_list(contracts) {
  const packages = [];
  for (const record of contracts.values()) {
    for (const pkg of record.packages ?? []) packages.push({ ...pkg, family: record.family });
  }
  return packages;
}

// The family records keyed by family, in the order of their file names.
export function family_map(files) {
  const map = new Map();
  for (const name of Object.keys(files).sort()) {
    const record = files[name];
    if (record && typeof record.family === 'string') map.set(record.family, record);
  }
  return map;
}

function best_of(packages) {
  return packages.find((p) => p.default) ?? packages.find((p) => p.precision === 'q8_0') ?? packages[0];
}

function matching_candidates(preset, candidates) {
  if (preset.family === 'ace_step' || !preset.download_id) return candidates;
  const download_id = preset.download_id;
  if (candidates.some((c) => c.id === download_id)) {
    const stem = strip_precision(download_id);
    return candidates.filter((c) => strip_precision(c.id) === stem);
  }
  const reduced = reduce_id(download_id);
  const by_prefix = candidates.filter((c) => {
    const r = reduce_id(c.id);
    return r.startsWith(reduced) || reduced.startsWith(r);
  });
  if (by_prefix.length) return by_prefix;
  const target = normalise_target(preset.path);
  const by_target = candidates.filter((c) => normalise_target(c.target_directory) === target);
  if (!by_target.length) return candidates;
  const stems = new Set(by_target.map((c) => strip_precision(c.id)));
  return candidates.filter((c) => stems.has(strip_precision(c.id)));
}

export function package_label(pkg) {
  const precision = String(pkg.precision ?? '');
  if (pkg.family === 'ace_step') {
    const kind = pkg.id.includes('_base_') ? 'Base' : pkg.id.includes('_turbo_') ? 'Turbo' : '';
    const text = precision === 'bf16' ? 'BF16' : precision === 'q8_0' || precision === 'q8' ? 'Q8' : precision.toUpperCase();
    return kind ? `${kind} ${text}` : `GGUF ${text}`;
  }
  if (pkg.format === 'safetensors') return 'Safetensors';
  if (pkg.id.includes('int8_dit')) return 'GGUF Q4 ConvRot';
  if (precision === 'q4_k' || precision === 'q4_0') return 'GGUF Q4';
  if (precision === 'q8_0' || precision === 'q8') return 'GGUF Q8';
  if (precision === 'bf16') return 'GGUF BF16';
  if (precision === 'f16' || precision === 'fp16') return 'GGUF FP16';
  return `GGUF ${precision.toUpperCase()}`;
}

export function package_path(pkg) {
  const files = (pkg.files ?? []).map((f) => String(f));
  let file;
  if (pkg.format === 'gguf') {
    if (pkg.family === 'minimax_h3') {
      const ending = pkg.id.includes('int8_dit') ? '/dit_int8.gguf' : '/dit.gguf';
      file = files.find((f) => f.toLowerCase().endsWith(ending));
    } else {
      file = files.find((f) => f.toLowerCase().endsWith('.gguf'));
    }
  }
  if (!file) return `models/${pkg.target_directory}`;
  file = file.replace(/\\/g, '/');
  const prefix = String(pkg.strip_prefix ?? '').replace(/\\/g, '/').replace(/\/$/, '');
  if (prefix && file.startsWith(prefix + '/')) file = file.slice(prefix.length + 1);
  return `models/${pkg.target_directory}/${file}`.replace(/\/+/g, '/');
}

export function package_choices(preset, packages) {
  const candidates = packages.filter((p) => p.family === preset.family);
  if (!candidates.length) return [];
  const kept = matching_candidates(preset, candidates);
  const gguf = kept.filter((p) => p.format === 'gguf');
  let chosen;
  if (preset.family === 'ace_step') {
    chosen = gguf;
  } else {
    const q8 = gguf.filter((p) => p.precision === 'q8_0' || p.precision === 'q8');
    const f16 = gguf.filter((p) => p.precision === 'f16' || p.precision === 'fp16');
    const bf16 = gguf.filter((p) => p.precision === 'bf16');
    const q8_choice = q8.length ? best_of(q8) : undefined;
    const fp16_choice = f16.length ? best_of(f16) : bf16.length ? best_of(bf16) : undefined;
    chosen = q8_choice || fp16_choice ? [q8_choice, fp16_choice].filter(Boolean) : gguf;
  }
  return chosen.map((pkg) => ({
    id: pkg.id,
    label: package_label(pkg),
    path: package_path(pkg),
    format: pkg.format,
    precision: pkg.precision
  }));
}

export function studio_model_list(presets, contracts) {
  const packages = package_list(contracts);
  const list = [];
  for (const preset of presets) {
    const choices = package_choices(preset, packages);
    if (preset.download_id && !choices.length) continue;
    const record = contracts.get(preset.family);
    const entry = {
      ...preset,
      display_name: first_plain(preset.display_name_en, preset.display_name) || preset.id,
      input_hint: plain_hint(first_plain(preset.input_hint_en, preset.input_hint)),
      install_packages: choices,
      download_id: choices.length ? choices[0].id : preset.download_id,
      path: choices.length ? choices[0].path : preset.path
    };
    const request = record?.options?.request;
    if (Array.isArray(request)) entry.request_options = request.map((o) => o.name);
    if (record?.ui?.builtin_voices !== undefined) entry.builtin_voices = record.ui.builtin_voices;
    if (record?.ui?.default_voice !== undefined) entry.default_voice = record.ui.default_voice;
    list.push(entry);
  }
  return list;
}

function normalise_control(control) {
  return {
    ...control,
    label: first_plain(control.label_en, control.label) || String(control.name).replace(/_/g, ' '),
    placeholder: first_plain(control.placeholder_en, control.placeholder),
    info: first_plain(control.info_en, control.info)
  };
}

export function parameter_controls(table, entry) {
  const found = Array.isArray(table[entry?.id]) ? table[entry.id] : Array.isArray(table[entry?.family]) ? table[entry.family] : null;
  return found ? found.map(normalise_control) : [];
}
