import { describe, expect, test } from 'vitest';
import {
  checked_seed, form_shape, frames_for_duration, request_options_object, speech_bodies, split_text, starting_controls
} from '../src/lib/form.js';
import { family_behaviour } from '../src/lib/catalogue.js';

describe('split_text', () => {
  test('a long line without sentence marks is cut into slices of the limit', () => {
    const text = 'a'.repeat(2500);
    expect(split_text(text, 1000).map((c) => c.length)).toEqual([1000, 1000, 500]);
  });

  test('long lines with a speaker tag keep the tag on every piece; short lines are packed together', () => {
    const long = 'Speaker 1:  ' + 'Hello there! '.repeat(10);
    const chunks = split_text(`${long}\n${long}`, 60);
    expect(chunks.length).toBeGreaterThan(2);
    for (const chunk of chunks) expect(chunk.startsWith('Speaker 1: ')).toBe(true);
    expect(split_text('one\r\n\n  \ntwo\nthree', 9)).toEqual(['one\ntwo', 'three']);
  });

  test('periods do not end sentences; other marks do; a long sentence is cut between words', () => {
    expect(split_text('Alpha. Beta. Gamma? Delta!', 14)).toEqual(['Alpha. Beta.', 'Gamma?\n Delta!']);
    expect(split_text('   ', 100)).toEqual([]);
    // A pasted English paragraph: one line, no mark but periods.
    const paragraph = Array.from({ length: 60 }, (_, n) => `This is sentence number ${n} of a long recording.`).join(' ');
    const chunks = split_text(paragraph, 1000);
    expect(chunks.length).toBe(3);
    for (const chunk of chunks) expect(chunk.length).toBeLessThanOrEqual(1000);
    expect(chunks.join(' ')).toBe(paragraph);
    expect(split_text('ab cdefghij k', 4)).toEqual(['ab', 'cdef', 'ghij', 'k']);
    expect(split_text('😀'.repeat(30), 41).every((chunk) => chunk.isWellFormed())).toBe(true);
  });
});

describe('seed', () => {
  test.each(['', '1.5', '-2', '4294967296', 'abc'])('%j is refused', (value) => {
    expect(() => checked_seed(value, () => 7)).toThrow('Seed must be -1 or an unsigned 32-bit integer (0 to 4294967295).');
  });
  test('-1 draws a random seed; the largest value is kept', () => {
    expect(checked_seed(-1, () => 99)).toBe(99);
    expect(checked_seed('4294967295', () => 0)).toBe(4294967295);
  });
});

describe('request options', () => {
  const entry = { default_options: { a: 1, b: 'preset' } };
  test('preset defaults, then every parameter value, then the advanced JSON', () => {
    expect(request_options_object(entry, { b: '', c: true }, '{"c": false, "d": 2}')).toEqual({ a: 1, b: '', c: false, d: 2 });
    expect(request_options_object({}, {}, '  ')).toEqual({});
  });
  test.each([['[]', 'Advanced JSON is invalid: must be an object'], ['null', 'Advanced JSON is invalid: must be an object']])(
    '%s is refused', (json, message) => expect(() => request_options_object(entry, {}, json)).toThrow(message));
  test('text that does not parse names the parser message', () => {
    expect(() => request_options_object(entry, {}, '{')).toThrow(/^Advanced JSON is invalid: .+/);
  });
});

test.each([[15, 360], [10, 241], [20, 479], ['x', 20], [0, 20]])('duration %j gives %i frames', (duration, frames) => {
  expect(frames_for_duration(duration)).toBe(frames);
});

describe('form shape per model', () => {
  const pocket = { id: 'pocket-tts', task: 'tts', family: 'pocket_tts' };
  const sense = { id: 'sense-asr', task: 'asr', family: 'sense_asr', request_options: ['language', 'enable_itn'] };
  const silero = { id: 'silero-vad', task: 'vad', family: 'silero_vad' };
  test.each([
    ['pocket_tts', pocket, { shows_text: true, shows_voice: true, shows_max_tokens: true, shows_seed: true, shows_language: true, shows_source: false, live_capable: false }],
    ['sense_asr', sense, { shows_text: false, shows_voice: false, shows_max_tokens: false, shows_seed: false, shows_language: true, shows_source: true, source_required: true, live_capable: true, sends_reference_text: false }],
    ['silero_vad', silero, { shows_text: false, shows_voice: false, shows_max_tokens: true && false, shows_seed: false, shows_language: false, shows_source: true, live_capable: false }]
  ])('%s', (_, model, expected) => {
    expect(form_shape(model)).toMatchObject(expected);
  });
  test('a Qwen3 base clone needs a voice unless a preset is chosen, and a transcript once a voice file is set', () => {
    const qwen = { id: 'qwen3-tts', task: 'tts', family: 'qwen3_tts' };
    expect(form_shape(qwen, '', true)).toMatchObject({ voice_required: true, transcript_required: true });
    expect(form_shape(qwen, 'demo_1_man', false)).toMatchObject({ voice_required: false, transcript_required: false });
    expect(form_shape({ ...qwen, id: 'qwen3-tts-1.7b-custom' }, '', true)).toMatchObject({ voice_required: false });
  });
});

describe('speech request bodies', () => {
  const pocket = { id: 'pocket-tts', task: 'tts', family: 'pocket_tts', default_voice: 'alba' };
  const form = { text: 'x'.repeat(2500), split_long: true, chunk_budget: 1000, language: '', max_tokens: 1024, voice_preset: '', transcript: '', voice_description: '' };
  const shape = form_shape(pocket);

  test('a long text goes out in chunks with consecutive seeds that wrap at 2^32', () => {
    const bodies = speech_bodies(pocket, form, shape, 4294967295, { a: 1 }, undefined);
    expect(bodies.map((b) => [b.input.length, b.seed])).toEqual([[1000, 4294967295], [1000, 0], [500, 1]]);
    expect(bodies[0]).toMatchObject({ model: 'pocket-tts', language: '', options: { a: 1 }, max_tokens: 1024, voice: 'alba' });
  });

  test('voice preference: uploaded reference, then the chosen preset, then the family default voice', () => {
    const one = { ...form, text: 'Hello.' };
    expect(speech_bodies(pocket, one, shape, 1, {}, '/up/v.wav')[0]).toMatchObject({ voice_ref: '/up/v.wav' });
    expect(speech_bodies(pocket, one, shape, 1, {}, '/up/v.wav')[0].voice).toBeUndefined();
    expect(speech_bodies(pocket, { ...one, voice_preset: 'demo_1_man' }, shape, 1, {}, undefined)[0].voice).toBe('demo_1_man');
    expect(speech_bodies(pocket, { ...one, transcript: 'Hi there' }, shape, 1, {}, undefined)[0].reference_text).toBe('Hi there');
  });

  test('voice design never splits its text and sends the description as instructions', () => {
    const design = { id: 'vd', task: 'vdes', family: 'qwen3_tts', request_options: [] };
    const bodies = speech_bodies(design, { ...form, voice_description: 'calm' }, form_shape(design), 5, {}, undefined);
    expect(bodies).toHaveLength(1);
    expect(bodies[0]).toMatchObject({ input: form.text, instructions: 'calm' });
    expect(bodies[0].max_tokens).toBeUndefined();
    expect(bodies[0].reference_text).toBeUndefined();
  });
});

describe('starting controls', () => {
  const controls = [{ name: 'num_frames', default: 5 }, { name: 'dit_acceleration', default: 'fast' }, { name: 'steps' }];
  test.each([
    ['minimax_h3', 'gen', { num_frames: frames_for_duration(15), dit_acceleration: 'none', steps: '' }, 15],
    ['ace_step', 'gen', { num_frames: 5, dit_acceleration: 'fast', steps: '' }, 30],
    ['sense_asr', 'asr', { num_frames: 5, dit_acceleration: 'fast', steps: '' }, undefined]
  ])('%s (%s) starts at its family values', (family, task, values, duration) => {
    expect(starting_controls({ family, task }, controls, family_behaviour(family))).toEqual({ values, duration });
  });
});
