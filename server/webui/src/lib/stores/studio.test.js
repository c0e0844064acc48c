import { afterEach, describe, expect, test, vi } from 'vitest';
import { CONFIGURED_HEALTH, MANAGED_HEALTH, stub_browser, stub_server } from '../../../tests/stub_browser.js';
import { Studio } from './studio.svelte.js';

vi.mock('../voice_library.js', () => ({ list_voices: async () => [], save_voice: async () => {}, delete_voice: async () => {} }));

afterEach(() => vi.unstubAllGlobals());

describe('start', () => {
  test('a configured server: its first model, no package or folder requests', async () => {
    stub_browser({ stored: { 'mellorin.ui.model': 'silero-vad' } });
    const server = stub_server({
      'GET /health': CONFIGURED_HEALTH,
      'GET /v1/models': { data: [{ id: 'stt', family: 'sense_asr', task: 'asr', mode: 'offline', loaded: false, path: '/m/s.gguf' }] },
      'GET /v1/audio/voices': { voices: [] },
      'GET /v1/audio/voices?model=stt': { voices: [] }
    });
    const studio = new Studio();
    await studio.start();
    expect([studio.models.selected_model_id, studio.models.path_exists]).toEqual(['stt', true]);
    expect(server.requests.filter((r) => r.path.startsWith('/v1/ui/'))).toEqual([]);
  });

  test('a managed server: a stored model whose package is not installed is not kept', async () => {
    const { storage } = stub_browser({ stored: { 'mellorin.ui.model': 'sense-asr', 'mellorin.ui.packageIds': 'not json' } });
    stub_server({
      'GET /health': MANAGED_HEALTH,
      'GET /v1/models': { data: [] },
      'GET /v1/ui/models-root': { models_root: '/srv/models', default_models_root: '/srv/models', is_default: true },
      'GET /v1/ui/models/package-sizes': { state: 'complete', message: '', data: [{ id: 'sensevoice_small_q8', installed: false }] },
      'POST /v1/ui/path-status': { exists: false },
      'GET /v1/audio/voices': { voices: ['demo_1_man'] },
      'GET /v1/ui/models/install-status': { data: [] }
    });
    const studio = new Studio();
    await studio.start();
    expect([studio.models.selected, storage.has('mellorin.ui.model')]).toEqual([false, false]);
    expect(studio.page.status.text).toBe('No installed model is selected. Choose a downloaded model or install one from the Models tab.');
    expect(studio.voices.quick_start_voices).toEqual(['demo_1_man']);
    studio.stop();
  });
});

describe('views and keys', () => {
  test('the Models view stays closed until the server allows management', async () => {
    stub_browser();
    const server = stub_server({ 'GET /health': CONFIGURED_HEALTH, 'GET /v1/models': { data: [] } });
    const studio = new Studio();
    for (const known of [false, true]) {
      if (known) await studio.models.refresh_server();
      await studio.show_models();
      expect(studio.page.view).toBe('studio');
      expect(studio.page.status).toMatchObject({ text: 'Model management is disabled for this configured server.', kind: 'warning' });
    }
    expect(server.requests.filter((r) => r.path.startsWith('/v1/ui/'))).toEqual([]);
  });

  test('Escape closes the folder browser; Ctrl+Enter runs the request unless one or live transcription runs', () => {
    stub_browser();
    const studio = new Studio();
    const run = vi.spyOn(studio.request, 'run_request').mockResolvedValue();
    const key = (key, extra = {}) => ({ key, ctrlKey: false, metaKey: false, preventDefault: vi.fn(), ...extra });
    studio.folders.browser = { ...studio.folders.browser, open: true };
    studio.on_key(key('Escape'));
    expect(studio.folders.browser.open).toBe(false);
    const enter = key('Enter', { ctrlKey: true });
    studio.on_key(enter);
    studio.on_key(key('Enter'));
    studio.request.running = true;
    studio.on_key(key('Enter', { metaKey: true }));
    studio.request.running = false;
    studio.microphone.live = true;
    studio.on_key(key('Enter', { ctrlKey: true }));
    expect([run.mock.calls.length, enter.preventDefault.mock.calls.length]).toEqual([1, 1]);
  });
});

describe('the page back in view', () => {
  const VAD = { id: 'silero-vad', family: 'silero_vad', task: 'vad', mode: 'offline', path: 'assets/framework/models/silero_vad' };

  // A server restarted while the page was away holds nothing loaded. Shown and focused again at once, the
  // page hears of its return twice.
  test.each([
    ['a managed server, the page shown again', 1, false, MANAGED_HEALTH, VAD, 'visible'],
    ['a configured server, the page shown again', 1, false, CONFIGURED_HEALTH, { ...VAD, id: 'vad', path: '/m/silero' }, 'visible'],
    ['a managed server, the page still hidden', 0, true, MANAGED_HEALTH, VAD, 'hidden']
  ])('%s: the model list is read %i time(s), resident is %s, the form stays', async (_, reads, resident, health, model, visibility) => {
    const { document } = stub_browser();
    let listed = [{ ...model, loaded: true }];
    const server = stub_server({ 'GET /health': health, 'GET /v1/models': () => ({ data: listed }), 'POST /v1/ui/path-status': { exists: true } });
    const studio = new Studio();
    const { models, request } = studio;
    await models.refresh_server();
    await models.choose_model(model.id);
    request.advanced_json = '{"threshold": 0.4}';
    expect(models.resident).toBe(true);
    listed = [{ ...model, loaded: false }];
    const before = server.to('GET /v1/models').length;
    document.visibilityState = visibility;
    await Promise.all([studio.on_return(), studio.on_return()]);
    expect(server.to('GET /v1/models').length - before).toBe(reads);
    expect([models.resident, models.selected_model_id, request.advanced_json]).toEqual([resident, model.id, '{"threshold": 0.4}']);
  });
});
