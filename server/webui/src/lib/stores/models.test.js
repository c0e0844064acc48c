import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { CONFIGURED_HEALTH, MANAGED_HEALTH, error_answer, stub_browser, stub_server } from '../../../tests/stub_browser.js';
import { Studio } from './studio.svelte.js';

const SENSE = 'SenseVoice-Small (asr + streaming, community)';
const SENSE_PATH = '/srv/models/SenseVoice-Small-GGUF/sensevoice-small-q8-mellorin-v1.gguf';
const SILERO = { id: 'silero-vad', family: 'silero_vad', task: 'vad', mode: 'offline', loaded: true, path: '/opt/bin/assets/framework/models/silero_vad' };

let browser;
beforeEach(() => {
  browser = stub_browser();
});
afterEach(() => vi.unstubAllGlobals());

// A managed server whose model list follows its load and unload answers.
function managed_server(listed) {
  const server = stub_server({
    'GET /health': MANAGED_HEALTH,
    'GET /v1/models': () => ({ object: 'list', data: listed }),
    'POST /v1/ui/path-status': { exists: true },
    'POST /v1/models/unload': ({ id }) => {
      listed = listed.map((m) => (m.id === id ? { ...m, loaded: false } : m));
      return { id, unloaded: true };
    },
    'POST /v1/models/load': ({ id, family, task, mode, path }) => {
      listed = [...listed.filter((m) => m.id !== id), { id, family, task, mode, path, loaded: true }];
      return { id, loaded: true };
    }
  });
  return server;
}

async function managed_studio(listed) {
  const server = managed_server(listed);
  const studio = new Studio();
  studio.folders.models_root = '/srv/models';
  await studio.models.refresh_server();
  return { studio, server };
}

describe('configured server', () => {
  test('its models are offered under catalogue names and the chosen one is kept with its own path', async () => {
    stub_server({
      'GET /health': CONFIGURED_HEALTH,
      'GET /v1/models': { data: [
        { id: 'stt', family: 'sense_asr', task: 'asr', mode: 'offline', loaded: false, path: '/m/sense.gguf' },
        { id: 'tts', family: 'pocket_tts', task: 'tts', mode: 'offline', loaded: true, path: '/m/pocket' },
        { id: 'odd', family: 'other_family', task: 'vad', mode: 'offline', loaded: false, path: '/m/odd' }
      ] }
    });
    const studio = new Studio();
    await studio.models.refresh_server();
    const { models } = studio;
    expect([models.selected_model_id, models.workflow]).toEqual(['stt', 'asr']);
    models.selected_model_id = 'tts';
    await models.refresh_server();
    expect(models.studio_models.map((e) => e.display_name)).toEqual([`${SENSE} (stt)`, 'Pocket TTS (tts)', 'odd']);
    expect([models.selected_model_id, models.workflow, models.model_path, models.path_exists, models.resident])
      .toEqual(['tts', 'tts', '/m/pocket', true, true]);
    expect(browser.storage.get('mellorin.ui.model')).toBe('tts');
  });

  test('a failed refresh keeps the last answers and shows the message as plain status', async () => {
    stub_server({ 'GET /health': error_answer(503, 'server is shutting down'), 'GET /v1/models': { data: [] } });
    const studio = new Studio();
    await studio.models.refresh_server();
    expect([studio.models.health, studio.models.mode]).toEqual([null, 'offline']);
    expect(studio.page.status).toMatchObject({ text: 'server is shutting down', kind: 'plain' });
  });

  test('loading and unloading are refused with warnings', async () => {
    const server = stub_server({ 'GET /health': CONFIGURED_HEALTH, 'GET /v1/models': { data: [] } });
    const studio = new Studio();
    await studio.models.refresh_server();
    studio.models.selected_model_id = 'x';
    await studio.models.load_model();
    expect(studio.page.status).toMatchObject({ text: 'This server was not started with UI management enabled.', kind: 'warning' });
    await studio.models.unload_model();
    expect(studio.page.status.text).toBe('Model unload is disabled for this configured server.');
    expect(server.requests.filter((r) => r.method === 'POST')).toEqual([]);
  });
});

describe('managed server', () => {
  test('loading unloads the other resident model first and loads from the chosen package in the models folder', async () => {
    const { studio, server } = await managed_studio([SILERO]);
    const { models, page } = studio;
    await models.choose_model('sense-asr');
    expect(server.to('POST /v1/ui/path-status').at(-1).body).toEqual({ path: SENSE_PATH });
    expect(models.path_exists).toBe(true);
    await models.load_model();
    const posts = server.requests.filter((r) => r.method === 'POST' && r.path.startsWith('/v1/models/'));
    expect(posts.map((r) => [r.path, r.body])).toEqual([
      ['/v1/models/unload', { id: 'silero-vad' }],
      ['/v1/models/load', { id: 'sense-asr', path: SENSE_PATH, family: 'sense_asr', task: 'asr', mode: 'offline',
        load_options: {}, session_options: {} }]
    ]);
    expect(models.resident).toBe(true);
    expect(page.status.text).toBe(`${SENSE} is resident and ready.`);
    expect(page.session_log.some((line) => line.endsWith(`Unloading Silero VAD (vad, bundled) before loading ${SENSE}.`))).toBe(true);

    // The same model in streaming mode is reloaded in place, not unloaded first.
    await models.load_model('streaming');
    expect(server.to('POST /v1/models/unload')).toHaveLength(1);
    expect(server.to('POST /v1/models/load').at(-1).body.mode).toBe('streaming');
    expect(models.loading).toBe(false);
  });

  test('a refused load is an error, logged and passed on to the caller', async () => {
    const { studio, server } = await managed_studio([]);
    server.routes['POST /v1/models/load'] = error_answer(400, 'unknown model family: sense_asr');
    await studio.models.choose_model('sense-asr');
    await expect(studio.models.load_model()).rejects.toThrow('unknown model family: sense_asr');
    expect(studio.page.status).toMatchObject({ text: 'unknown model family: sense_asr', kind: 'error' });
    expect(studio.page.session_log[0]).toMatch(/Load failed: unknown model family: sense_asr$/);
    expect([studio.models.loading, studio.models.resident]).toEqual([false, false]);
  });

  test('unloading a model whose files are gone clears the selection', async () => {
    const { studio } = await managed_studio([{ ...SILERO, id: 'sense-asr', family: 'sense_asr', task: 'asr', path: SENSE_PATH }]);
    const { models, page } = studio;
    await models.choose_model('sense-asr');
    models.path_exists = false;
    await models.unload_model();
    expect([models.selected_model_id, browser.storage.has('mellorin.ui.model')]).toEqual(['', false]);
    expect(page.status.text).toBe(`${SENSE} unloaded. No installed model is selected.`);
  });

  test('a workflow without an available model clears the selection and says so', async () => {
    const { studio } = await managed_studio([]);
    studio.packages.package_sizes = { sensevoice_small_q8: { id: 'sensevoice_small_q8', installed: false } };
    await studio.models.choose_model('silero-vad');
    await studio.models.choose_workflow('asr');
    expect([studio.models.workflow, studio.models.selected]).toEqual(['asr', false]);
    expect(studio.page.status.text).toBe('No installed models are available for ASR / Transcription. Install one from the Models tab.');
  });

  test('a format whose file is missing is not loaded', async () => {
    const { studio, server } = await managed_studio([]);
    const { models, packages } = studio;
    packages.package_sizes = { pocket_tts_english_bf16: { id: 'pocket_tts_english_bf16', installed: true } };
    await models.choose_model('pocket-tts');
    const [q8, bf16] = models.format_buttons(models.current_model);
    expect([q8.label, bf16.label, models.choice_available(models.current_model, q8.choice)]).toEqual(['GGUF Q8', 'GGUF BF16', false]);
    server.routes['POST /v1/ui/path-status'] = { exists: false };
    await models.press_format(models.current_model, bf16.choice, bf16.label);
    expect(packages.package_choices).toEqual({ 'pocket-tts': 'pocket_tts_english_bf16' });
    expect(models.model_path).toBe('/srv/models/PocketTTS-GGUF/english/pocket-tts-english-bf16.gguf');
    expect(studio.page.status).toMatchObject({ text: 'Pocket TTS (tts) GGUF BF16 is not available at the expected path.', kind: 'error' });
    expect(server.to('POST /v1/models/load')).toEqual([]);
  });
});

describe('what the Studio offers for the chosen model', () => {
  test.each([
    ['a managed server, which reloads the model in streaming mode', MANAGED_HEALTH, 'offline', true],
    ['a configured server with the model offline', CONFIGURED_HEALTH, 'offline', false],
    ['a configured server with the model in streaming mode', CONFIGURED_HEALTH, 'streaming', true],
    ['a server that has not answered', null, 'offline', false]
  ])('live transcription on %s', async (_, health, mode, offered) => {
    const studio = new Studio();
    studio.models.health = health;
    studio.models.server_models = [{ id: 'stt', family: 'sense_asr', task: 'asr', mode, loaded: false, path: '/m/s.gguf' }];
    studio.models.selected_model_id = 'stt';
    expect(studio.models.live_offered).toBe(offered);
  });

  test('the memory estimate is the chosen package size the server reports, else the catalogue figure', async () => {
    const { studio } = await managed_studio([]);
    const { models, packages } = studio;
    const pocket = models.studio_models.find((e) => e.id === 'pocket-tts');
    await models.choose_model('pocket-tts');
    // Before the size check answers.
    expect([models.memory_text, models.memory_estimate(pocket)]).toEqual(['2 GB estimated memory', 'RAM ~2 GB']);
    packages.package_sizes = {
      pocket_tts_english_q8_0: { id: 'pocket_tts_english_q8_0', installed: true, size_bytes: 251658240 },
      pocket_tts_english_bf16: { id: 'pocket_tts_english_bf16', installed: false, size_bytes: 473956352 }
    };
    expect([models.memory_text, models.memory_estimate(pocket)]).toEqual(['240.0 MB estimated memory', 'RAM ~240.0 MB']);
    packages.set_package_choice(pocket, pocket.install_packages[1]);
    expect(models.memory_text).toBe('452.0 MB estimated memory');
    models.health = { ...MANAGED_HEALTH, backend: 'cuda' };
    expect(models.memory_text).toBe('452.0 MB estimated VRAM');
    // Bundled models come without a package.
    await models.choose_model('silero-vad');
    expect([models.memory_text, models.memory_estimate(models.current_model)]).toEqual(['1 GB estimated VRAM', 'VRAM ~1 GB']);
    models.clear_selection();
    expect(models.memory_text).toBe('VRAM —');
  });

  test('a configured server reports no package sizes: each of its models shows its catalogue figure', async () => {
    stub_server({ 'GET /health': CONFIGURED_HEALTH, 'GET /v1/models': { data: [
      { id: 'stt', family: 'sense_asr', task: 'asr', mode: 'offline', loaded: true, path: '/m/s.gguf' },
      { id: 'tts', family: 'pocket_tts', task: 'tts', mode: 'offline', loaded: false, path: '/m/pocket' },
      { id: 'odd', family: 'other_family', task: 'vad', mode: 'offline', loaded: false, path: '/m/odd' }
    ] } });
    const studio = new Studio();
    const { models } = studio;
    await models.refresh_server();
    const shown = [];
    for (const id of ['stt', 'tts', 'odd']) {
      await models.choose_model(id);
      shown.push([id, models.memory_text, models.memory_estimate(models.current_model)]);
    }
    expect(shown).toEqual([
      ['stt', '4 GB estimated memory', 'RAM ~4 GB'],
      ['tts', '2 GB estimated memory', 'RAM ~2 GB'],
      // A family the catalogue does not know has no figure, yet the model is there.
      ['odd', '? GB estimated memory', 'RAM ~? GB']
    ]);
  });

  test('another workflow clears the output and ends a run or live transcription of the one before', async () => {
    const { studio } = await managed_studio([]);
    const { models, request, microphone } = studio;
    await models.choose_model('pocket-tts');
    const stop_live = vi.spyOn(microphone, 'stop_live').mockImplementation(() => (microphone.live = false));
    const cancel = vi.spyOn(request, 'cancel_run');
    const finished = () => {
      request.tracks = [{ id: 'output', url: 'blob:x' }];
      request.result_json = '{"chunks": 1}';
    };
    finished();
    await models.choose_workflow('tts');
    expect(request.tracks).toHaveLength(1);
    microphone.live = true;
    await models.choose_workflow('asr');
    expect([request.tracks, request.result_json, request.transcript_output]).toEqual([[], '', '']);
    expect([stop_live.mock.calls.length, cancel.mock.calls.length, models.selected_model_id]).toEqual([1, 1, 'sense-asr']);
  });
});
