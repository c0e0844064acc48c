import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { CONFIGURED_HEALTH, MANAGED_HEALTH, error_answer, stub_browser, stub_server } from '../../../tests/stub_browser.js';
import { Studio } from './studio.svelte.js';

// The browser's IndexedDB library, kept in memory.
const library = vi.hoisted(() => new Map());
vi.mock('../voice_library.js', () => ({
  list_voices: async () => [...library.values()].sort((a, b) => b.createdAt - a.createdAt),
  save_voice: async (record) => void library.set(record.id, record),
  delete_voice: async (id) => void library.delete(id)
}));
vi.mock('../audio.js', async (original) => ({ ...(await original()), convert_audio: vi.fn(async (file) => file) }));

beforeEach(() => {
  stub_browser();
  library.clear();
});
afterEach(() => vi.unstubAllGlobals());

const file = (name, text = 'RIFF') => new File([text], name, { type: name.endsWith('.txt') ? 'text/plain' : 'audio/wav' });

describe('voice lists from the server', () => {
  test('a configured model offers its own voices; a preset it no longer has is dropped; a failure empties the list', async () => {
    const server = stub_server({
      'GET /health': CONFIGURED_HEALTH,
      'GET /v1/models': { data: [{ id: 'my tts', family: 'pocket_tts', task: 'tts', mode: 'offline', loaded: false, path: '/m/p' }] },
      'GET /v1/audio/voices?model=my%20tts': { voices: ['alba', 'paul'] }
    });
    const studio = new Studio();
    await studio.models.refresh_server();
    const { voices } = studio;
    voices.voice_preset = 'marius';
    await voices.fetch_configured_voices();
    expect([voices.offered_presets, voices.voice_preset]).toEqual([['alba', 'paul'], '']);
    server.routes['GET /v1/audio/voices?model=my%20tts'] = error_answer(500, 'embeddings folder unreadable');
    await voices.fetch_configured_voices();
    expect(voices.configured_voices).toEqual([]);
    expect(studio.page.session_log[0]).toMatch(/Configured voices unavailable: embeddings folder unreadable$/);
  });

  test('a managed server offers only the four demo voices as quick starts', async () => {
    stub_server({ 'GET /health': MANAGED_HEALTH, 'GET /v1/models': { data: [] },
      'GET /v1/audio/voices': { voices: ['alba', 'demo_1_man', 'demo_3_woman', 'x'] } });
    const studio = new Studio();
    await studio.models.refresh_server();
    await studio.voices.fetch_quick_start_voices();
    expect(studio.voices.offered_presets).toEqual(['demo_1_man', 'demo_3_woman']);
  });
});

describe('reference voice and transcript', () => {
  test('another reference file drops the preset and the old transcript, with a warning', async () => {
    const studio = new Studio();
    const { voices, page } = studio;
    voices.choose_voice_preset('alba');
    voices.transcript = 'old words';
    voices.choose_voice_file(file('ada.wav'));
    expect([voices.voice_preset, voices.transcript, voices.voice_file.name]).toEqual(['', '', 'ada.wav']);
    expect(page.status).toMatchObject({ text: 'Reference voice changed. Choose or enter its matching transcript.', kind: 'warning' });
  });

  test.each([
    ['ada.txt', '\uFEFF  hello ada \n', 'hello ada', 'Loaded reference transcript from ada.txt.', 'plain'],
    ['bob.txt', 'hello bob', 'hello bob', 'Loaded bob.txt. Its name does not match ada.wav; verify that it is the correct transcript.', 'warning'],
    ['empty.txt', ' \n ', '', 'The selected reference text file is empty.', 'plain']
  ])('transcript file %s', async (name, content, transcript, status, kind) => {
    const studio = new Studio();
    const { voices, page } = studio;
    voices.choose_voice_file(file('ada.wav'));
    await voices.choose_transcript_file(file(name, content));
    expect(voices.transcript).toBe(transcript);
    expect(voices.transcript_file?.name ?? null).toBe(transcript ? name : null);
    expect(page.status).toMatchObject({ text: status, kind });
  });

  test('a saved voice comes back with its audio and transcript, and can be deleted', async () => {
    const studio = new Studio();
    const { voices, page } = studio;
    voices.choose_voice_file(file('ada take.wav'));
    voices.transcript = 'hello ada';
    await voices.save_current_voice();
    expect(page.status.text).toBe('Saved voice “ada take” in this browser.');
    const [saved] = voices.saved_voices;
    expect([saved.name, saved.transcript, voices.saved_voice_id]).toEqual(['ada take', 'hello ada', saved.id]);

    voices.choose_voice_preset('alba');
    expect([voices.voice_file, voices.transcript, voices.saved_voice_id]).toEqual([null, '', '']);
    voices.select_saved_voice(saved.id);
    expect([voices.voice_file.name, voices.transcript, voices.library_name]).toEqual(['ada take.wav', 'hello ada', 'ada take']);
    await voices.delete_saved_voice();
    expect([voices.saved_voices, voices.saved_voice_id, page.status.text]).toEqual([[], '', 'Deleted saved voice “ada take”.']);
  });
});
