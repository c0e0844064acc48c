import { afterEach, describe, expect, test, vi } from 'vitest';
import { read_error_message, request_json, request_speech } from '../src/lib/api.js';
import { task_outputs } from '../src/lib/output.js';
import { byte_text, progress_text, size_text } from '../src/lib/package_texts.js';
import { resolve_models_path, same_model_path, choice_matches_loaded } from '../src/lib/paths.js';
import { choose_language, dictionaries, make_translator } from '../src/lib/i18n.js';
import { encode_wav } from '../src/lib/audio.js';

describe('server errors', () => {
  test.each([
    ['an error object', new Response('{"error": {"message": "model not loaded"}}', { status: 404 }), 'model not loaded'],
    ['a top-level message', new Response('{"message": "busy"}', { status: 409 }), 'busy'],
    ['plain text', new Response('upstream broke', { status: 500 }), 'upstream broke'],
    ['an empty body', new Response('', { status: 503, statusText: 'Service Unavailable' }), '503 Service Unavailable']
  ])('%s', async (_, response, message) => {
    expect(await read_error_message(response)).toBe(message);
  });

  afterEach(() => vi.unstubAllGlobals());
  test('request_json adds the JSON content type to bodies and throws the server message', async () => {
    const fetch = vi.fn(async () => new Response('{"error": {"message": "nope"}}', { status: 400 }));
    vi.stubGlobal('fetch', fetch);
    await expect(request_json('/v1/models/load', { method: 'POST', body: '{}' })).rejects.toThrow('nope');
    expect(fetch.mock.calls[0][1].headers).toEqual({ 'Content-Type': 'application/json' });
    fetch.mockResolvedValueOnce(new Response('{"ok": 1}'));
    await request_json('/v1/ui/upload', { method: 'POST', body: 'x', headers: { 'content-type': 'audio/wav' } });
    expect(fetch.mock.calls[1][1].headers).toEqual({ 'content-type': 'audio/wav' });
  });
});

describe('speech answers', () => {
  afterEach(() => vi.unstubAllGlobals());
  test.each([
    ['six-decimal headers', { 'X-Mellorin-Wall-Ms': '812.500000', 'X-Mellorin-RTF': '0.250000' }, 812.5, 0.25],
    ['no headers', {}, undefined, undefined],
    ['empty or unreadable headers', { 'X-Mellorin-Wall-Ms': '', 'X-Mellorin-RTF': 'n/a' }, undefined, undefined]
  ])('timing from %s', async (_, headers, wall_ms, rtf) => {
    vi.stubGlobal('fetch', vi.fn(async () => new Response('RIFF', { headers: { 'Content-Type': 'audio/wav', ...headers } })));
    const answer = await request_speech({ model: 'tts', input: 'hi' });
    expect([answer.wall_ms, answer.rtf, answer.blob.size]).toEqual([wall_ms, rtf, 4]);
  });
});

describe('task answers', () => {
  test('a single audio becomes the track "output"; base64 is left out of the printed result', () => {
    const out = task_outputs({ audio: 'UklGRg==', text: 'hi', segments: [{ start: 1 }] });
    expect(out.tracks).toEqual([{ id: 'output', audio: 'UklGRg==' }]);
    expect(out.transcript).toBe('hi');
    expect(JSON.parse(out.result_json)).toEqual({ audio: '<base64 data: 8 chars>', text: 'hi', segments: [{ start: 1 }] });
  });
  test('named outputs replace the single audio; artifacts get their extension and data URL', () => {
    const out = task_outputs({
      audio: 'AAAA',
      named_audio_outputs: [{ id: 'vocals', audio: 'QQ==' }, { id: 'broken' }],
      artifacts: [{ id: 'notes', payload: 'TVRoZA==', meta: { format: 'midi', mime: 'audio/midi' } }, { id: 'blob', payload: 'AA==' }]
    });
    expect(out.tracks).toEqual([{ id: 'vocals', audio: 'QQ==' }]);
    expect(out.artifacts).toEqual([
      { id: 'notes', extension: 'mid', url: 'data:audio/midi;base64,TVRoZA==' },
      { id: 'blob', extension: 'bin', url: 'data:application/octet-stream;base64,AA==' }
    ]);
    expect(out.transcript).toBe('');
    expect(out.result_json).toContain('"payload": "<base64 data: 8 chars>"');
  });
});

describe('package texts', () => {
  const t = make_translator(dictionaries({}), 'en');
  test.each([[0, '0 B'], [NaN, '0 B'], [1536, '2 KB'], [1572864, '1.5 MB'], [2 * 1024 ** 3, '2.0 GB']])('%d bytes', (n, text) => {
    expect(byte_text(n)).toBe(text);
  });
  test.each([
    [{ installed: true, version_state: 'up_to_date', size_bytes: 2 * 1024 ** 3 }, true, 'idle', 'Selected · Up to date · 2.0 GB'],
    [{ installed: true }, false, 'idle', 'Downloaded'],
    [{ installed: false, size_bytes: 1572864 }, false, 'idle', '1.5 MB'],
    [{ installed: false, state: 'gated' }, false, 'idle', 'HF access required'],
    [{ installed: false, state: 'error' }, false, 'idle', 'size unavailable'],
    [undefined, false, 'running', 'checking size…'],
    [undefined, false, 'complete', '']
  ])('size text of %j', (size, chosen, state, text) => {
    expect(size_text(size, chosen, state, t)).toBe(text);
  });
  test.each([
    [{ state: 'running', total_bytes: 0, downloaded_bytes: 0, progress_percent: -1 }, 'Connecting and checking package files…'],
    [{ state: 'running', total_bytes: 2048, downloaded_bytes: 1024, progress_percent: 50 }, '50% · 1 KB / 2 KB'],
    [{ state: 'failed', total_bytes: 0, downloaded_bytes: 0 }, 'Download failed'],
    [{ state: 'queued', total_bytes: 0, downloaded_bytes: 0 }, '0% · queued'],
    // A clean-up is headed by what the server says it found, which may be nothing.
    [{ state: 'cleaned', total_bytes: 0, downloaded_bytes: 0, message: 'No partial download files of sensevoice_small_q8 were found' },
      'No partial download files of sensevoice_small_q8 were found'],
    [{ state: 'cleaned', total_bytes: 0, downloaded_bytes: 0, message: '' }, 'Partial files cleaned']
  ])('progress of %j', (record, text) => expect(progress_text(record, t)).toBe(text));
});

describe('model paths', () => {
  test('catalogue paths map onto the models folder with its own separator', () => {
    expect(resolve_models_path('models/PocketTTS-GGUF/english/pocket-tts-english-q8_0.gguf', 'D:\\Models'))
      .toBe('D:\\Models\\PocketTTS-GGUF\\english\\pocket-tts-english-q8_0.gguf');
    expect(resolve_models_path('assets/framework/models/silero_vad', 'D:\\Models')).toBe('assets/framework/models/silero_vad');
    expect(resolve_models_path('models', '/srv/m/')).toBe('/srv/m/');
    expect(resolve_models_path('models/a/b.gguf', '/srv/m/')).toBe('/srv/m/a/b.gguf');
    expect(resolve_models_path('models/a', '')).toBe('models/a');
  });
  test('a loaded path matches the asked one as given or as the server resolved it', () => {
    expect(same_model_path('/opt/m/assets/framework/models/silero_vad', 'assets/framework/models/silero_vad')).toBe(true);
    expect(same_model_path('/opt/M/x.gguf/', '/opt/m/x.gguf')).toBe(true);
    expect(same_model_path('/opt/m/other', '/opt/m/x')).toBe(false);
    expect(choice_matches_loaded({ path: 'models/S/s.gguf' }, '/elsewhere/S/s.gguf', '/srv/models')).toBe(true);
  });
});

describe('interface languages', () => {
  const list = dictionaries({
    'lang/lang_pl.json': { code: 'pl', name: 'Polski', translations: { 'nav.models': 'Modele' } },
    'lang/lang_zh.json': { name: '中文', translations: { 'nav.models': '模型' } },
    'lang/lang_xx.json': { code: 'xx', translations: {} },
    'lang/lang_en.json': { code: 'EN', name: 'English again', translations: {} }
  });
  test('files without a name or with the English code are skipped; the code may come from the file name', () => {
    expect(list.map((d) => d.code)).toEqual(['en', 'pl', 'zh']);
  });
  test.each([[['pl-PL', 'en-US'], 'pl'], [['pt-BR'], 'en'], [['zh'], 'zh'], [[], 'en']])('%j chooses %s', (candidates, code) => {
    expect(choose_language(list, candidates)).toBe(code);
  });
  test('missing keys fall back to English, then to the given fallback; parameters replace every occurrence', () => {
    const t = make_translator(list, 'pl');
    expect(t('nav.models')).toBe('Modele');
    expect(t('nav.studio')).toBe('Studio');
    expect(t('no.such.key', {}, 'fallback')).toBe('fallback');
    expect(t('no.such.key')).toBe('no.such.key');
    expect(t('status.modelReady', { model: 'X' })).toBe('X is resident and ready.');
  });
});

test('encode_wav writes a 16-bit PCM header and clamps, scales and truncates samples', async () => {
  const blob = encode_wav([new Float32Array([0, 1, -1, 2, 0.5]), new Float32Array([-0.5, -2, 0.25, 0, 0])], 16000);
  const view = new DataView(await blob.arrayBuffer());
  expect(blob.type).toBe('audio/wav');
  expect(view.byteLength).toBe(44 + 5 * 2 * 2);
  expect([view.getUint32(4, true), view.getUint16(22, true), view.getUint32(24, true), view.getUint32(28, true), view.getUint16(32, true), view.getUint32(40, true)])
    .toEqual([36 + 20, 2, 16000, 64000, 4, 20]);
  const samples = Array.from({ length: 10 }, (_, i) => view.getInt16(44 + i * 2, true));
  expect(samples).toEqual([0, -16384, 32767, -32768, -32768, 8191, 32767, 0, 16383, 0]);
});

test('the built-in dictionaries translate every English key but two, keeping their placeholders', async () => {
  const { EN } = await import('../src/lib/i18n.js');
  const files = import.meta.glob('../src/lang/lang_*.json', { eager: true, import: 'default' });
  const list = dictionaries(files);
  expect(list.map((d) => [d.code, d.name])).toEqual([['en', 'English'], ['it', 'Italiano'], ['pl', 'Polski'], ['ru', 'Русский'], ['zh', '中文']]);
  const expected = Object.keys(EN).filter((k) => k !== 'task.midi' && k !== 'voice.configured').sort();
  for (const dictionary of list.slice(1)) {
    expect(Object.keys(dictionary.translations).sort()).toEqual(expected);
    for (const key of expected) {
      const names = (text) => (text.match(/\{\w+\}/g) ?? []).sort();
      expect([dictionary.code, key, names(dictionary.translations[key])]).toEqual([dictionary.code, key, names(EN[key])]);
    }
    const t = make_translator(list, dictionary.code);
    expect(t('task.midi')).toBe('Audio to MIDI');
    expect(t('voice.configured')).toBe('Configured voices');
  }
});
