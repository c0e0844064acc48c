import { afterEach, describe, expect, test, vi } from 'vitest';
import { MANAGED_HEALTH, error_answer, stub_browser, stub_server } from '../../../tests/stub_browser.js';
import { Studio } from './studio.svelte.js';

const DEFAULT = '/home/u/models';
const root_answer = (path) => ({ models_root: path || DEFAULT, default_models_root: DEFAULT, is_default: !path || path === DEFAULT });

afterEach(() => vi.unstubAllGlobals());

async function managed_studio(routes = {}, stored = {}) {
  const browser = stub_browser({ stored });
  const server = stub_server({
    'GET /health': MANAGED_HEALTH,
    'GET /v1/models': { data: [] },
    'GET /v1/ui/models-root': root_answer(''),
    'POST /v1/ui/models-root': ({ path }) => root_answer(path),
    'GET /v1/ui/models/package-sizes': { state: 'complete', message: '', data: [] },
    'POST /v1/ui/path-status': { exists: true },
    ...routes
  });
  const studio = new Studio();
  await studio.models.refresh_server();
  return { studio, server, browser };
}

describe('models folder', () => {
  test('at start the folder this browser chose before is asked for again', async () => {
    const { studio, server } = await managed_studio({}, { 'mellorin.ui.modelsFolder': '/data/models' });
    await studio.folders.restore_models_root();
    expect(server.to('POST /v1/ui/models-root').map((r) => r.body)).toEqual([{ path: '/data/models' }]);
    expect([studio.folders.models_root, studio.folders.models_folder_input, studio.folders.models_root_is_default])
      .toEqual(['/data/models', '/data/models', false]);
  });

  test('a change applies the answer, forgets the old folder packages and is kept; restoring the default forgets it', async () => {
    const { studio, server, browser } = await managed_studio();
    const { folders, packages, page } = studio;
    packages.install_records = { old: { id: 'old', state: 'complete' } };
    folders.models_folder_input = '  /data/models ';
    await folders.apply_models_folder(false);
    expect(server.to('POST /v1/ui/models-root').at(-1).body).toEqual({ path: '/data/models' });
    expect([folders.models_root, packages.install_records, browser.storage.get('mellorin.ui.modelsFolder')]).toEqual(['/data/models', {}, '/data/models']);
    expect(page.status.text).toBe('Models folder: /data/models');
    await folders.apply_models_folder(true);
    expect(server.to('POST /v1/ui/models-root').at(-1).body).toEqual({ path: '' });
    expect([folders.models_root, folders.models_root_is_default, browser.storage.has('mellorin.ui.modelsFolder')]).toEqual([DEFAULT, true, false]);
    packages.stop();
  });

  test('a refused change shows the message as an error and keeps the folder', async () => {
    const { studio } = await managed_studio({ 'POST /v1/ui/models-root': error_answer(409, 'a package download is running') });
    const { folders, page, packages } = studio;
    Object.assign(folders, { models_root: DEFAULT, models_folder_input: '/data/models' });
    packages.install_records = { busy: { id: 'busy', state: 'running' } };
    await folders.apply_models_folder(false);
    expect(page.status).toMatchObject({ text: 'a package download is running', kind: 'error' });
    expect(page.session_log[0]).toMatch(/Models folder change failed: a package download is running$/);
    expect([folders.models_root, folders.applying, Object.keys(packages.install_records)]).toEqual([DEFAULT, false, ['busy']]);
  });
});

describe('folder browser', () => {
  test('it opens at the field folder, shows a failure in the dialog, and Select fills the field only', async () => {
    const { studio, server } = await managed_studio({
      'POST /v1/ui/browse-directories': ({ path }) => (path === '/nowhere'
        ? error_answer(403, 'path is outside the models folder')
        : { current: path, parent: '/data', roots: ['/'], directories: [{ name: 'more', path: `${path}/more` }] })
    });
    const { folders } = studio;
    Object.assign(folders, { models_root: DEFAULT, models_folder_input: ' /data/models ' });
    await folders.browse_folder('');
    expect(server.to('POST /v1/ui/browse-directories')[0].body).toEqual({ path: '/data/models' });
    expect(folders.browser).toMatchObject({ open: true, loading: false, error: '' });
    await folders.browse_folder('/nowhere');
    expect(folders.browser).toMatchObject({ open: true, loading: false, error: 'path is outside the models folder' });
    await folders.browse_folder('/data/models/more');
    folders.select_browsed_folder();
    expect([folders.models_folder_input, folders.models_root, folders.browser.open]).toEqual(['/data/models/more', DEFAULT, false]);
  });
});
