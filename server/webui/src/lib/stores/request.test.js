import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { CONFIGURED_HEALTH, MANAGED_HEALTH, error_answer, stub_browser, stub_server } from '../../../tests/stub_browser.js';
import { Studio } from './studio.svelte.js';

// The browser's audio conversion is not the store's concern: files go up as they are, and decoded
// chunks are one-channel buffers of their byte length.
vi.mock('../audio.js', async (original) => ({
  ...(await original()),
  convert_audio: vi.fn(async (file) => file),
  decode_audio: vi.fn(async (blob) => {
    const samples = new Float32Array(blob.size);
    return { sampleRate: 24000, numberOfChannels: 1, length: samples.length, getChannelData: () => samples };
  })
}));

const CONFIGURED = [
  { id: 'stt', family: 'sense_asr', task: 'asr', mode: 'offline', loaded: false, path: '/m/sense.gguf' },
  { id: 'tts', family: 'pocket_tts', task: 'tts', mode: 'offline', loaded: false, path: '/m/pocket' },
  { id: 'vad', family: 'silero_vad', task: 'vad', mode: 'offline', loaded: false, path: '/m/silero' }
];

function speech_answer(wall_ms = '812.500000', rtf = '0.250000') {
  return new Response(new Blob([new Uint8Array(48)], { type: 'audio/wav' }), {
    headers: { 'Content-Type': 'audio/wav', 'X-Mellorin-Wall-Ms': wall_ms, 'X-Mellorin-RTF': rtf }
  });
}

beforeEach(() => stub_browser());
afterEach(() => vi.unstubAllGlobals());

async function configured_studio(model, routes = {}) {
  const server = stub_server({
    'GET /health': CONFIGURED_HEALTH,
    'GET /v1/models': { data: CONFIGURED },
    'GET /v1/audio/voices': { voices: ['alba'] },
    'POST /v1/audio/speech': () => speech_answer(),
    'POST /v1/ui/upload': (body, path, init) => ({ path: `/tmp/uploads/1-${decodeURIComponent(init.headers['X-Mellorin-Filename'])}` }),
    ...routes
  });
  const studio = new Studio();
  await studio.models.refresh_server();
  await studio.models.choose_model(model);
  return { studio, server };
}

describe('speech', () => {
  test('one request with the family default voice gives one track and a result with its timing as numbers', async () => {
    const { studio, server } = await configured_studio('tts');
    const { request, page } = studio;
    request.text = 'Hello there.';
    await request.run_request();
    expect(server.to('POST /v1/audio/speech').map((r) => r.body)).toEqual([
      { model: 'tts', input: 'Hello there.', language: '', seed: 1234, options: { frames_after_eos: -1 }, max_tokens: 1024, voice: 'alba' }
    ]);
    expect(request.tracks.map((t) => t.id)).toEqual(['output']);
    expect(request.tracks[0].url).toMatch(/^blob:/);
    expect(JSON.parse(request.result_json)).toEqual({ seed: 1234, chunks: 1, characters: 12, chunk_budget: 1000,
      timings: [{ chunk: 1, characters: 12, wall_ms: 812.5, rtf: 0.25 }] });
    expect(page.status).toMatchObject({ kind: 'plain' });
    expect(page.status.text).toMatch(/^Complete in \d+\.\d\ds\.$/);
    expect(request.running).toBe(false);
  });

  test('a long text goes as chunks with consecutive seeds, wrapping past 2^32 - 1, and is joined into one track', async () => {
    const { studio, server } = await configured_studio('tts');
    const { request } = studio;
    request.text = 'a'.repeat(2500);
    request.seed = 4294967294;
    await request.run_request();
    const bodies = server.to('POST /v1/audio/speech').map((r) => r.body);
    expect(bodies.map((b) => [b.input.length, b.seed])).toEqual([[1000, 4294967294], [1000, 4294967295], [500, 0]]);
    expect(request.tracks.map((t) => t.id)).toEqual(['merged']);
    expect(JSON.parse(request.result_json).timings.map((t) => t.chunk)).toEqual([1, 2, 3]);
  });

  test('Cancel during a chunk stops the run without a track', async () => {
    const { studio } = await configured_studio('tts', {
      'POST /v1/audio/speech': (body, path, init) => new Promise((resolve, reject) => {
        init.signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
      })
    });
    const { request, page } = studio;
    request.text = 'Hello.';
    const run = request.run_request();
    await vi.waitFor(() => expect(request.running).toBe(true));
    request.cancel_run();
    await run;
    expect([page.status.text, request.tracks.length, request.running]).toEqual(['Cancelled.', 0, false]);
  });
});

describe('the status line of a run', () => {
  // A speech answer that waits for the test to give it.
  function held_speech() {
    const held = [];
    return { held, route: () => new Promise((resolve) => held.push(resolve)) };
  }

  test('stays with the workflow and the view it ran in', async () => {
    const speech = held_speech();
    const { studio } = await configured_studio('tts', { 'POST /v1/audio/speech': speech.route });
    const { request, page, models } = studio;
    request.text = 'Hello.';
    const run = request.run_request();
    await vi.waitFor(() => expect(speech.held).toHaveLength(1));
    // It ends while another view shows: that view does not announce it, the Studio does.
    page.view = 'models';
    speech.held[0](speech_answer());
    await run;
    expect(page.shown_status.text).toBe('Ready');
    page.view = 'studio';
    expect(page.shown_status.text).toMatch(/^Complete in \d+\.\d\ds\.$/);
    // Nothing ran in the next workflow; the one that ran keeps its own line.
    await models.choose_workflow('asr');
    expect(page.shown_status).toMatchObject({ text: 'Ready', kind: 'plain' });
    await models.choose_workflow('tts');
    expect(page.shown_status.text).toMatch(/^Complete in /);
  });

  test('a run that leaving its workflow cancels says so in that workflow only', async () => {
    const speech = held_speech();
    const { studio } = await configured_studio('tts', {
      'POST /v1/audio/speech': (body, path, init) => new Promise((resolve, reject) => {
        init.signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
        speech.route().then(resolve);
      })
    });
    const { request, page, models } = studio;
    request.text = 'Hello.';
    const run = request.run_request();
    await vi.waitFor(() => expect(speech.held).toHaveLength(1));
    await models.choose_workflow('asr');
    await run;
    expect([page.status.text, page.shown_status.text]).toEqual(['Cancelled.', 'Ready']);
    await models.choose_workflow('tts');
    expect(page.shown_status.text).toBe('Cancelled.');
  });
});

describe('checks before anything is sent', () => {
  test.each([
    ['a blank text', 'tts', (r) => (r.text = '  '), 'Enter text to generate.', 'warning'],
    ['an emptied seed, also for a transcription', 'stt', (r) => (r.seed = ''),
      'Seed must be -1 or an unsigned 32-bit integer (0 to 4294967295).', 'error'],
    ['a transcription without audio', 'stt', () => {}, 'Choose an audio file.', 'warning'],
    ['advanced options that are no object', 'tts', (r) => { r.text = 'x'; r.advanced_json = '[]'; },
      'Advanced JSON is invalid: must be an object', 'error']
  ])('%s', async (_, model, change, message, kind) => {
    const { studio, server } = await configured_studio(model);
    change(studio.request);
    await studio.request.run_request();
    expect(studio.page.status).toMatchObject({ text: message, kind });
    expect(studio.page.session_log[0]).toMatch(new RegExp(`Request failed: ${message.replace(/[().]/g, '\\$&')}$`));
    expect(server.requests.filter((r) => r.method === 'POST')).toEqual([]);
  });
});

describe('transcription and tasks', () => {
  test('the source is uploaded under its WAV name and transcribed with the form fields', async () => {
    const { studio, server } = await configured_studio('stt');
    const { request } = studio;
    request.source_file = new File(['RIFF'], '语音 take.webm', { type: 'audio/webm' });
    request.language_field = 'en';
    request.context_prompt = 'names: Ada';
    server.routes['POST /v1/audio/transcriptions'] = { text: 'hello ada', timing: { wall_ms: 20.5 } };
    await request.run_request();
    // A header cannot carry the name as it is: it travels percent-encoded.
    expect(server.to('POST /v1/ui/upload').map((r) => r.headers['X-Mellorin-Filename'])).toEqual(['%E8%AF%AD%E9%9F%B3%20take.wav']);
    expect(server.to('POST /v1/audio/transcriptions')[0].body).toEqual({
      model: 'stt', audio: '/tmp/uploads/1-语音 take.wav', language: 'en', text: 'names: Ada',
      options: { enable_itn: true, keep_tags: false, audio_chunk_mode: 'auto', audio_chunk_duration_sec: 30 }
    });
    expect(request.transcript_output).toBe('hello ada');
    expect(JSON.parse(request.result_json)).toEqual({ text: 'hello ada', timing: { wall_ms: 20.5 } });
  });

  test('a model that is not resident is loaded first, and a run stops when it did not load', async () => {
    const server = stub_server({
      'GET /health': MANAGED_HEALTH,
      'GET /v1/models': { data: [] },
      'POST /v1/ui/path-status': { exists: true },
      'POST /v1/models/load': { loaded: true }
    });
    const studio = new Studio();
    await studio.models.refresh_server();
    await studio.models.choose_model('silero-vad');
    studio.request.source_file = new File(['RIFF'], 'speech.wav', { type: 'audio/wav' });
    await studio.request.run_request();
    expect(server.to('POST /v1/models/load')).toHaveLength(1);
    expect(studio.page.status).toMatchObject({ text: 'Model did not load.', kind: 'error' });
    expect(server.to('POST /v1/tasks/run')).toEqual([]);
  });

  test('a task answer becomes tracks, artifacts and a printed result without the base64', async () => {
    const { studio, server } = await configured_studio('vad', {
      'POST /v1/tasks/run': { named_audio_outputs: [{ id: 'speech', audio: 'UklGRg==' }], segments: [{ start_sample: 0, end_sample: 8000 }],
        artifacts: [{ id: 'state', payload: 'AA==', meta: {} }], timing: { wall_ms: 3 } }
    });
    const { request } = studio;
    request.source_file = new File(['RIFF'], 'speech.wav', { type: 'audio/wav' });
    await request.run_request();
    expect(server.to('POST /v1/tasks/run')[0].body).toEqual({ model: 'vad', request: { options: {}, audio: '/tmp/uploads/1-speech.wav' } });
    expect(request.tracks.map((t) => t.id)).toEqual(['speech']);
    expect(request.artifacts).toEqual([{ id: 'state', extension: 'bin', url: 'data:application/octet-stream;base64,AA==' }]);
    expect(JSON.parse(request.result_json).named_audio_outputs[0].audio).toBe('<base64 data: 8 chars>');
  });
});

describe('what the server holds loaded', () => {
  // A server that answers a task of a model it does not hold loaded as the real one does.
  function task_route(listed) {
    return ({ model }) => (listed().some((m) => m.id === model && m.loaded)
      ? { segments: [], timing: { wall_ms: 1 } }
      : error_answer(404, `unknown model id: ${model}`));
  }

  test('a managed server restarted since the last look has the model loaded again before the run', async () => {
    const VAD = { id: 'silero-vad', family: 'silero_vad', task: 'vad', mode: 'offline', path: 'assets/framework/models/silero_vad' };
    let listed = [{ ...VAD, loaded: true }];
    const server = stub_server({
      'GET /health': MANAGED_HEALTH,
      'GET /v1/models': () => ({ data: listed }),
      'POST /v1/ui/path-status': { exists: true },
      'POST /v1/ui/upload': { path: '/tmp/uploads/1-speech.wav' },
      'POST /v1/models/load': () => {
        listed = [{ ...VAD, loaded: true }];
        return { loaded: true };
      },
      'POST /v1/tasks/run': task_route(() => listed)
    });
    const studio = new Studio();
    await studio.models.refresh_server();
    await studio.models.choose_model('silero-vad');
    expect(studio.models.resident).toBe(true);
    listed = [{ ...VAD, loaded: false }];
    studio.request.source_file = new File(['RIFF'], 'speech.wav', { type: 'audio/wav' });
    await studio.request.run_request();
    expect(server.to('POST /v1/models/load')).toHaveLength(1);
    expect(studio.page.status).toMatchObject({ kind: 'plain', text: expect.stringMatching(/^Complete in /) });
    expect(studio.models.resident).toBe(true);
  });

  test('a configured model the run loaded shows as loaded, and the form stays as it was', async () => {
    let listed = CONFIGURED;
    const { studio, server } = await configured_studio('vad', {
      'GET /v1/models': () => ({ data: listed }),
      'POST /v1/tasks/run': ({ model }) => {
        listed = listed.map((m) => (m.id === model ? { ...m, loaded: true } : m));
        return task_route(() => listed)({ model });
      }
    });
    const { request, models } = studio;
    request.source_file = new File(['RIFF'], 'speech.wav', { type: 'audio/wav' });
    request.chunk_budget = 400;
    request.advanced_json = '{"threshold": 0.4}';
    expect(models.resident).toBe(false);
    await request.run_request();
    expect(server.to('POST /v1/tasks/run')).toHaveLength(1);
    expect([models.resident, request.chunk_budget, request.advanced_json]).toEqual([true, 400, '{"threshold": 0.4}']);
  });
});
