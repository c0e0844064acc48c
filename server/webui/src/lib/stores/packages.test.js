import { afterEach, describe, expect, test, vi } from 'vitest';
import { MANAGED_HEALTH, error_answer, settle, stub_browser, stub_server } from '../../../tests/stub_browser.js';
import { STUDIO_MODELS } from '../catalogue_data.js';
import { Studio } from './studio.svelte.js';

const SENSE = 'SenseVoice-Small (asr + streaming, community)';
const SENSE_PATH = '/srv/models/SenseVoice-Small-GGUF/sensevoice-small-q8-mellorin-v1.gguf';
const size = (id, installed, size_bytes = 1572864, extra = {}) => ({ id, installed, size_bytes, state: installed ? 'installed' : 'ok', ...extra });

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

async function managed_studio(routes = {}, browser = {}) {
  const page_browser = stub_browser(browser);
  const server = stub_server({
    'GET /health': MANAGED_HEALTH,
    'GET /v1/models': { data: [] },
    'POST /v1/ui/path-status': { exists: true },
    'GET /v1/ui/models/install-status': { data: [] },
    ...routes
  });
  const studio = new Studio();
  studio.folders.models_root = '/srv/models';
  await studio.models.refresh_server();
  return { studio, server, browser: page_browser };
}

describe('sizes and choices', () => {
  test('the size check is polled until it completes; an installed package becomes the entry choice', async () => {
    vi.useFakeTimers();
    const answers = [
      { state: 'running', message: 'Checking package sizes', data: [] },
      { state: 'complete', message: 'Package sizes are ready',
        data: [size('pocket_tts_english_q8_0', false), size('pocket_tts_english_bf16', true), size('sensevoice_small_q8', false)] }
    ];
    const { studio, server, browser } = await managed_studio({ 'GET /v1/ui/models/package-sizes': () => answers.shift() ?? answers.at(-1) });
    const { packages } = studio;
    await packages.refresh_package_sizes();
    expect(packages.sizes_state).toBe('running');
    await vi.advanceTimersByTimeAsync(1000);
    expect(packages.sizes_state).toBe('complete');
    expect(packages.package_choices).toEqual({ 'pocket-tts': 'pocket_tts_english_bf16' });
    expect(JSON.parse(browser.storage.get('mellorin.ui.packageIds'))).toEqual({ 'pocket-tts': 'pocket_tts_english_bf16' });
    await vi.advanceTimersByTimeAsync(5000);
    expect(server.to('GET /v1/ui/models/package-sizes')).toHaveLength(2);
  });

  test('stored choices that are not a JSON object count as none; the old key goes', async () => {
    for (const text of ['{not json', '["a"]']) {
      const { storage } = stub_browser({ stored: { 'mellorin.ui.packageIds': text, 'mellorin.ui.packagePaths': '{}' } });
      const studio = new Studio();
      studio.packages.restore_choices();
      expect([studio.packages.package_choices, storage.has('mellorin.ui.packagePaths')]).toEqual([{}, false]);
    }
  });
});

describe('install jobs', () => {
  const sense = () => STUDIO_MODELS.find((e) => e.id === 'sense-asr');

  test('declining the download question changes nothing, not even the choice', async () => {
    const { studio, server, browser } = await managed_studio({}, { confirms: [false] });
    studio.packages.package_sizes = { sensevoice_small_q8: size('sensevoice_small_q8', false) };
    await studio.packages.press_package(sense(), sense().install_packages[0]);
    expect(browser.questions).toEqual([`Download ${SENSE} GGUF Q8 (1.5 MB)?`]);
    expect([studio.packages.package_choices, studio.packages.install_records]).toEqual([{}, {}]);
    expect(server.to('POST /v1/ui/models/install')).toEqual([]);
  });

  test('a download runs in the background, its completion marks the package installed and checks sizes again', async () => {
    let state = 'running';
    const record = () => ({ id: 'sensevoice_small_q8', state, message: state, exit_code: state === 'complete' ? 0 : -1,
      downloaded_bytes: 100, total_bytes: 0, progress_percent: -1, started_at_ms: 1, finished_at_ms: state === 'complete' ? 99 : 0 });
    const { studio, server } = await managed_studio({
      'POST /v1/ui/models/install': () => record(),
      'GET /v1/ui/models/install-status': () => ({ data: [record()] }),
      'GET /v1/ui/models/package-sizes': { state: 'running', message: '', data: [] }
    });
    const { packages, page } = studio;
    packages.package_sizes = { sensevoice_small_q8: size('sensevoice_small_q8', false) };
    await packages.press_package(sense(), sense().install_packages[0]);
    expect(server.to('POST /v1/ui/models/install')[0].body).toEqual({ id: 'sensevoice_small_q8', overwrite: false });
    // The server does not know the total yet: the known size stays.
    expect(packages.install_records.sensevoice_small_q8).toMatchObject({ state: 'running', total_bytes: 1572864 });
    expect(packages.package_choices).toEqual({ 'sense-asr': 'sensevoice_small_q8' });
    expect(page.status.text).toBe(`${SENSE} GGUF Q8 installation is running in the background.`);

    state = 'complete';
    await packages.poll_install_status();
    expect(packages.package_sizes.sensevoice_small_q8.installed).toBe(true);
    expect(server.to('GET /v1/ui/models/package-sizes')).toHaveLength(1);
    packages.stop();
  });

  const failure = 'HTTP 401: access to the repository is gated';
  test.each([
    ['failed by the first look at its status', ['failed'], failure, 'error'],
    ['failed at a later look', ['running', 'failed'], failure, 'error'],
    ['completed by the first look at its status', ['complete'], 'Installed ok', 'plain'],
    ['completed at a later look', ['running', 'complete'], 'Installed ok', 'plain']
  ])('an install that has %s is reported as it ended, not as running', async (_, states, text, kind) => {
    vi.useFakeTimers();
    const ended = (state) => state === 'failed' || state === 'complete';
    const messages = { failed: failure, complete: 'Installed ok' };
    const record = (state) => ({ id: 'sensevoice_small_q8', state, message: messages[state] ?? 'Downloading',
      exit_code: state === 'failed' ? 1 : state === 'complete' ? 0 : -1, downloaded_bytes: 0, total_bytes: 0,
      progress_percent: -1, started_at_ms: 1, finished_at_ms: ended(state) ? 2 : 0 });
    const { studio } = await managed_studio({
      'POST /v1/ui/models/install': record('queued'),
      'GET /v1/ui/models/install-status': () => ({ data: [record(states.length > 1 ? states.shift() : states[0])] })
    });
    const { packages, page } = studio;
    await packages.start_download(sense(), sense().install_packages[0], false);
    await vi.advanceTimersByTimeAsync(1500);
    expect(page.status).toMatchObject({ text, kind });
    if (kind === 'error') expect(page.session_log[0]).toMatch(new RegExp(`${failure}$`));
    // Told once: the next looks leave the line alone.
    page.set_status('Ready');
    await vi.advanceTimersByTimeAsync(3000);
    expect(page.status.text).toBe('Ready');
    packages.stop();
  });

  test('an install that cannot start leaves a failed record that offers cleaning up', async () => {
    const { studio } = await managed_studio({ 'POST /v1/ui/models/install': error_answer(500, 'Package manager script not found') });
    const { packages, page } = studio;
    await packages.start_download(sense(), sense().install_packages[0], false);
    expect(packages.install_records.sensevoice_small_q8).toMatchObject({ state: 'failed', message: 'Package manager script not found', progress_percent: -1 });
    expect(page.session_log[0]).toMatch(/Installer failed to start: Package manager script not found$/);
    expect(packages.active_record(sense().install_packages).state).toBe('failed');
    packages.stop();
  });

  test('stopping keeps the record the server answers; cleaning marks it cleaned', async () => {
    const { studio } = await managed_studio({
      'POST /v1/ui/models/install/stop': { id: 'sensevoice_small_q8', state: 'cancelling', total_bytes: 0, progress_percent: -1 },
      'POST /v1/ui/models/clean-partial': { id: 'sensevoice_small_q8', cleaned: true, message: 'Removed partial files' }
    });
    const { packages, page } = studio;
    packages.install_records = { sensevoice_small_q8: { id: 'sensevoice_small_q8', state: 'running', total_bytes: 500 } };
    await packages.stop_download(sense(), packages.install_records.sensevoice_small_q8);
    expect(packages.install_records.sensevoice_small_q8).toMatchObject({ state: 'cancelling', total_bytes: 500 });
    await packages.clean_partial(sense(), packages.install_records.sensevoice_small_q8);
    expect(packages.install_records.sensevoice_small_q8).toMatchObject({ state: 'cleaned', progress_percent: 100, total_bytes: 0 });
    expect(page.status.text).toBe('Removed partial files');
    packages.stop();
  });
});

describe('deleting', () => {
  test('the package the current model is loaded from is unloaded first; the selection goes with the file', async () => {
    let listed = [{ id: 'sense-asr', family: 'sense_asr', task: 'asr', mode: 'offline', loaded: true, path: SENSE_PATH }];
    const { studio, server, browser } = await managed_studio({
      'GET /v1/models': () => ({ data: listed }),
      'POST /v1/models/unload': () => {
        listed = [];
        return {};
      },
      'POST /v1/ui/models/delete': { id: 'sensevoice_small_q8', removed: true, message: 'Removed sensevoice_small_q8' },
      'GET /v1/ui/models/package-sizes': { state: 'running', message: '', data: [] }
    });
    const { packages, models, page } = studio;
    packages.package_sizes = { sensevoice_small_q8: size('sensevoice_small_q8', true) };
    packages.package_choices = { 'sense-asr': 'sensevoice_small_q8' };
    await models.choose_model('sense-asr');
    server.routes['POST /v1/ui/path-status'] = { exists: false };
    const entry = models.current_model;
    await packages.delete_package(entry, entry.install_packages[0]);
    await settle();
    expect(browser.questions).toEqual([`Delete ${SENSE} GGUF Q8?\n\nOnly this package precision will be removed.`]);
    const posts = server.requests.filter((r) => r.method === 'POST' && r.path !== '/v1/ui/path-status').map((r) => r.path);
    expect(posts).toEqual(['/v1/models/unload', '/v1/ui/models/delete']);
    expect([packages.package_sizes.sensevoice_small_q8.installed, packages.package_choices]).toEqual([false, {}]);
    expect(models.selected).toBe(false);
    expect(page.status.text).toBe('Removed sensevoice_small_q8');
    packages.stop();
  });
});
