import { afterEach, describe, expect, test, vi } from 'vitest';
import { stub_browser } from '../../../tests/stub_browser.js';
import { PageStore } from './page.svelte.js';

afterEach(() => vi.unstubAllGlobals());

describe('page store', () => {
  test('the log keeps the newest 200 lines, newest first, each with its time', () => {
    const page = new PageStore();
    for (let i = 1; i <= 205; i++) page.log(`event ${i}`);
    expect(page.session_log).toHaveLength(200);
    expect(page.session_log[0]).toMatch(/\S {2}event 205$/);
    expect(page.session_log.at(-1)).toMatch(/ {2}event 6$/);
  });

  test('a status stays with the view it was given in; other views show Ready', () => {
    const page = new PageStore();
    page.set_status('Loading…', 'warning');
    expect(page.shown_status).toMatchObject({ text: 'Loading…', kind: 'warning' });
    page.view = 'models';
    expect(page.shown_status).toMatchObject({ text: 'Ready', kind: 'plain' });
    page.view = 'studio';
    expect(page.shown_status.text).toBe('Loading…');
  });

  test('an operation reports where it began, whichever view shows when its answer comes', () => {
    const page = new PageStore();
    page.view = 'models';
    const download = page.reporter();
    const run = page.reporter('studio');
    page.view = 'studio';
    download('Pocket TTS (tts) GGUF Q8 installation is running in the background.');
    expect(page.shown_status.text).toBe('Ready');
    run('Complete in 0.46s.');
    expect(page.shown_status.text).toBe('Complete in 0.46s.');
    page.view = 'models';
    expect(page.shown_status.text).toBe('Ready');
  });

  test.each([
    [{}, ['pl-PL', 'en-US'], 'pl'],
    [{}, ['pt-BR'], 'en'],
    [{ 'mellorin.ui.language': 'zh' }, ['pl-PL'], 'zh']
  ])('stored %j with browser languages %j opens in %s', (stored, languages, code) => {
    const { document } = stub_browser({ stored, languages });
    const page = new PageStore();
    page.restore_language();
    expect([page.language, document.documentElement.lang]).toEqual([code, code]);
  });

  test('a picked language is stored and translates at once', () => {
    const { storage, document } = stub_browser();
    const page = new PageStore();
    page.pick_language('pl-PL');
    expect([page.language, storage.get('mellorin.ui.language'), document.documentElement.lang]).toEqual(['pl', 'pl', 'pl']);
    expect(page.t('nav.runtime')).toBe('Działanie');
    expect(page.task_label('midi')).toBe('Audio to MIDI');
  });
});
