import { describe, expect, test } from 'vitest';
import {
  configured_display_name, family_behaviour, family_map, is_bundled_path, package_choices, package_list, parameter_controls, plain_hint,
  studio_model_list, workflow_of_task
} from '../src/lib/catalogue.js';
import { CONTRACTS, STUDIO_MODELS } from '../src/lib/catalogue_data.js';
import { form_shape, speech_bodies } from '../src/lib/form.js';
import sense_asr from '../../../model_specs/sense_asr.json';

function gguf(id, precision, target, files, extra = {}) {
  return { id, format: 'gguf', precision, target_directory: target, files, ...extra };
}

const languages = ['german', 'italian', 'portuguese', 'spanish'];
const pocket_tts = {
  family: 'pocket_tts',
  ui: { default_voice: 'alba', builtin_voices: ['alba'] },
  packages: [
    gguf('pocket_tts_english_q8_0', 'q8_0', 'PocketTTS-GGUF/english',
      ['PocketTTS-GGUF/english/pocket-tts-english-q8_0.gguf', 'PocketTTS-GGUF/english/embeddings/alba.safetensors'],
      { default: true, strip_prefix: 'PocketTTS-GGUF/english' }),
    gguf('pocket_tts_english_bf16', 'bf16', 'PocketTTS-GGUF/english',
      ['PocketTTS-GGUF/english/pocket-tts-english-bf16.gguf', 'PocketTTS-GGUF/english/embeddings/alba.safetensors'],
      { strip_prefix: 'PocketTTS-GGUF/english' }),
    ...languages.flatMap((l) => ['q8_0', 'bf16'].map((p) =>
      gguf(`pocket_tts_${l}_${p}`, p, `PocketTTS-GGUF/${l}`, [`PocketTTS-GGUF/${l}/pocket-tts-${l}-${p}.gguf`],
        { strip_prefix: `PocketTTS-GGUF/${l}` }))),
    { id: 'pocket_tts_english_safetensors', format: 'safetensors', precision: 'native', target_directory: 'pocket-tts',
      files: ['languages/english/model.safetensors'] }
  ]
};
const ace_step = {
  family: 'ace_step',
  packages: [['turbo', 'q8_0'], ['turbo', 'bf16'], ['base', 'q8_0'], ['base', 'bf16']].map(([kind, p]) =>
    gguf(`ace_step_${kind}_${p}`, p, 'ACE-Step1.5-GGUF', [`ACE-Step1.5-GGUF/${kind}/ace-step-1.5-${kind}-${p}.gguf`],
      { strip_prefix: 'ACE-Step1.5-GGUF', default: kind === 'turbo' && p === 'bf16' }))
};
const minimax_h3 = {
  family: 'minimax_h3',
  packages: [
    gguf('minimax_h3_q4_k', 'q4_k', 'MiniMax-H3-Q4-GGUF', ['MiniMax-H3-Q4-GGUF/text_encoder.gguf', 'MiniMax-H3-Q4-GGUF/dit.gguf'], { default: true, strip_prefix: 'MiniMax-H3-Q4-GGUF' }),
    gguf('minimax_h3_q4_k_int8_dit', 'q4_k', 'MiniMax-H3-Q4-GGUF', ['MiniMax-H3-Q4-GGUF/text_encoder.gguf', 'MiniMax-H3-Q4-GGUF/dit_int8.gguf'], { strip_prefix: 'MiniMax-H3-Q4-GGUF/' })
  ]
};
const htdemucs = { family: 'htdemucs', options: { request: [] }, packages: [gguf('htdemucs_f32', 'f32', 'htdemucs', ['htdemucs.gguf'])] };

const contracts = family_map({
  'ace_step.json': ace_step, 'htdemucs.json': htdemucs, 'minimax_h3.json': minimax_h3,
  'pocket_tts.json': pocket_tts, 'sense_asr.json': sense_asr
});

const preset = (id, family, task, extra = {}) => ({ id, display_name: id, family, task, mode: 'offline', path: `models/${id}`, min_vram_gb: 1, ...extra });
const presets = [
  preset('pocket-tts', 'pocket_tts', 'tts', { display_name: 'Pocket TTS (tts)', path: 'models/pocket-tts', download_id: 'pocket_tts' }),
  preset('sense-asr', 'sense_asr', 'asr', { display_name: '语音识别', display_name_en: 'SenseVoice-Small (asr + streaming, community)',
    path: 'models/SenseVoice-Small-GGUF', download_id: 'sensevoice_small_q8', input_hint: '中文提示', input_hint_en: '**SenseVoice-Small** hint' }),
  preset('silero-vad', 'silero_vad', 'vad', { path: 'assets/framework/models/silero_vad' }),
  preset('ace-step', 'ace_step', 'gen', { download_id: 'ace_step' }),
  preset('minimax-h3', 'minimax_h3', 'gen', { download_id: 'minimax_h3', path: 'models/MiniMax-H3-Q4-GGUF/dit.gguf' }),
  preset('htdemucs', 'htdemucs', 'sep', { display_name: '分离', download_id: 'htdemucs_f32' }),
  preset('ghost', 'no_such_family', 'tts', { download_id: 'ghost' })
];
const list = studio_model_list(presets, contracts);
const entry = (id) => list.find((e) => e.id === id);
const summary = (id) => entry(id).install_packages.map((c) => [c.id, c.label, c.path]);

describe('studio model list', () => {
  test('pocket-tts takes the two English packages by the id prefix, not the other languages', () => {
    expect(summary('pocket-tts')).toEqual([
      ['pocket_tts_english_q8_0', 'GGUF Q8', 'models/PocketTTS-GGUF/english/pocket-tts-english-q8_0.gguf'],
      ['pocket_tts_english_bf16', 'GGUF BF16', 'models/PocketTTS-GGUF/english/pocket-tts-english-bf16.gguf']
    ]);
    expect(entry('pocket-tts')).toMatchObject({
      path: 'models/PocketTTS-GGUF/english/pocket-tts-english-q8_0.gguf', download_id: 'pocket_tts_english_q8_0', default_voice: 'alba'
    });
    expect(entry('pocket-tts').request_options).toBeUndefined();
  });

  test('sense-asr from the repository contract: one Q8 package, English name and hint, its request options', () => {
    expect(summary('sense-asr')).toEqual([
      ['sensevoice_small_q8', 'GGUF Q8', 'models/SenseVoice-Small-GGUF/sensevoice-small-q8-mellorin-v1.gguf']
    ]);
    expect(entry('sense-asr').display_name).toBe('SenseVoice-Small (asr + streaming, community)');
    expect(entry('sense-asr').input_hint).toBe('SenseVoice-Small hint');
    expect(entry('sense-asr').request_options).toEqual(['language', 'enable_itn', 'keep_tags', 'audio_chunk_mode', 'audio_chunk_duration_sec']);
  });

  test('a family without a record keeps its own path and stays; one with a download id but no packages is left out', () => {
    expect(entry('silero-vad')).toMatchObject({ path: 'assets/framework/models/silero_vad', install_packages: [] });
    expect(entry('ghost')).toBeUndefined();
  });

  test('ace_step offers every gguf package with kind labels; all-q4 families offer every gguf package', () => {
    expect(entry('ace-step').install_packages.map((c) => c.label)).toEqual(['Turbo Q8', 'Turbo BF16', 'Base Q8', 'Base BF16']);
    expect(entry('ace-step').path).toBe('models/ACE-Step1.5-GGUF/turbo/ace-step-1.5-turbo-q8_0.gguf');
    expect(summary('minimax-h3')).toEqual([
      ['minimax_h3_q4_k', 'GGUF Q4', 'models/MiniMax-H3-Q4-GGUF/dit.gguf'],
      ['minimax_h3_q4_k_int8_dit', 'GGUF Q4 ConvRot', 'models/MiniMax-H3-Q4-GGUF/dit_int8.gguf']
    ]);
  });

  test('an empty request option list stays empty; a CJK-only name shows the preset id', () => {
    expect(entry('htdemucs').request_options).toEqual([]);
    expect(entry('htdemucs').display_name).toBe('htdemucs');
    expect(summary('htdemucs')).toEqual([['htdemucs_f32', 'GGUF F32', 'models/htdemucs/htdemucs.gguf']]);
  });

  test('the package list tags every package with its family', () => {
    expect(package_list(contracts).filter((p) => p.family === 'pocket_tts')).toHaveLength(11);
  });

  test('the built catalogue holds the four families this server loads', () => {
    expect(STUDIO_MODELS.map((e) => e.id)).toEqual(['pocket-tts', 'sense-asr', 'silero-vad', 'marblenet-vad']);
    expect(STUDIO_MODELS.find((e) => e.id === 'marblenet-vad').path).toBe('assets/framework/models/marblenet_vad');
  });

  test('the built pocket-tts entry takes the English GGUF packages of the repository contract and speaks as alba', () => {
    const pocket = STUDIO_MODELS.find((e) => e.id === 'pocket-tts');
    expect(pocket.install_packages.map((c) => [c.id, c.label, c.path])).toEqual([
      ['pocket_tts_english_q8_0', 'GGUF Q8', 'models/PocketTTS-GGUF/english/pocket-tts-english-q8_0.gguf'],
      ['pocket_tts_english_bf16', 'GGUF BF16', 'models/PocketTTS-GGUF/english/pocket-tts-english-bf16.gguf']
    ]);
    expect(pocket).toMatchObject({
      path: 'models/PocketTTS-GGUF/english/pocket-tts-english-q8_0.gguf', download_id: 'pocket_tts_english_q8_0',
      default_voice: 'alba', builtin_voices: ['alba']
    });
    expect(package_list(CONTRACTS).filter((p) => p.family === 'pocket_tts')).toHaveLength(11);
    const form = { text: 'Hello.', split_long: false, language: '', max_tokens: 50, voice_preset: '', transcript: '', voice_description: '' };
    expect(speech_bodies(pocket, form, form_shape(pocket), 1, {}, undefined)[0]).toMatchObject({ voice: 'alba', max_tokens: 50 });
  });
});

test('a preset whose download id matches no package id or prefix falls back to the target folder', () => {
  const choices = package_choices(preset('odd', 'pocket_tts', 'tts', { download_id: 'zzz', path: './models/PocketTTS-GGUF/german/' }), package_list(contracts));
  expect(choices.map((c) => c.id)).toEqual(['pocket_tts_german_q8_0', 'pocket_tts_german_bf16']);
});

describe('parameter controls and workflows', () => {
  const table = {
    _comment: 'ignored',
    sense_asr: [{ name: 'audio_chunk_mode', type: 'choice', label: 'audio_chunk_mode', choices: ['auto'], default: 'auto' }],
    pocket_tts: [{ name: 'frames_after_eos', type: 'number', label: '结束后帧数', default: -1 }],
    'special-preset': [{ name: 'x', type: 'text', label: 'X', info: '说明', info_en: 'Help' }]
  };
  test.each([
    [{ id: 'sense-asr', family: 'sense_asr' }, [['audio_chunk_mode', 'audio_chunk_mode', '']]],
    [{ id: 'pocket-tts', family: 'pocket_tts' }, [['frames_after_eos', 'frames after eos', '']]],
    [{ id: 'special-preset', family: 'sense_asr' }, [['x', 'X', 'Help']]],
    [{ id: '_comment', family: '_comment' }, []]
  ])('controls of %j', (model, expected) => {
    expect(parameter_controls(table, model).map((c) => [c.name, c.label, c.info])).toEqual(expected);
  });
  test.each([['clon', 'tts'], ['asr', 'asr'], ['vad', 'analysis'], ['spk', 'analysis'], ['s2s', 'conversion'], ['weird', 'tts']])(
    'task %s belongs to %s', (task, workflow) => expect(workflow_of_task(task)).toBe(workflow));
});

describe('texts shown for catalogue entries', () => {
  test.each([
    ['**SenseVoice-Small** (community): ASR', 'SenseVoice-Small (community): ASR'],
    ['__a__ and **b** and 2*3*4', 'a and b and 2*3*4'],
    ['no emphasis', 'no emphasis'],
    [undefined, '']
  ])('plain_hint(%j) is %j', (text, plain) => {
    expect(plain_hint(text)).toBe(plain);
  });

  test.each([
    ['Pocket TTS (tts)', 'tts', 'Pocket TTS (tts)'],
    ['Silero VAD (vad, bundled)', 'vad', 'Silero VAD (vad, bundled)'],
    ['SenseVoice-Small (asr + streaming, community)', 'stt', 'SenseVoice-Small (asr + streaming, community) (stt)'],
    ['Pocket TTS (tts)', 'tts-2', 'Pocket TTS (tts) (tts-2)'],
    ['Pocket TTS', 'speech', 'Pocket TTS (speech)']
  ])('configured %j as %j shows %j', (name, id, shown) => {
    expect(configured_display_name(name, id)).toBe(shown);
  });

  test.each([
    ['assets/framework/models/marblenet_vad', true],
    ['assets\\framework\\models\\silero_vad', true],
    ['models/assets/framework/x', false],
    ['models/SenseVoice-Small-GGUF', false]
  ])('is_bundled_path(%j) is %j', (path, bundled) => {
    expect(is_bundled_path(path)).toBe(bundled);
  });
});

describe('family behaviour as catalogue data', () => {
  test.each([
    ['minimax_h3', { duration_seconds: 15, frames_control: 'num_frames', control_defaults: { dit_acceleration: 'none' } }],
    ['ace_step', { every_package_a_format: true }],
    ['pocket_tts', {}],
    [undefined, {}]
  ])('%s', (family, behaviour) => {
    expect(family_behaviour(family)).toEqual(behaviour);
  });
});
