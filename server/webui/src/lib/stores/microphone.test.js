import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { CONFIGURED_HEALTH, MANAGED_HEALTH, error_answer, stub_browser, stub_server } from '../../../tests/stub_browser.js';
import { Studio } from './studio.svelte.js';

vi.mock('../audio.js', async (original) => ({ ...(await original()), convert_audio: vi.fn(async (file) => file) }));

// A media recorder that hands over one piece of audio when it stops.
class FakeRecorder {
  static isTypeSupported = (type) => type === 'audio/webm';
  state = 'inactive';
  constructor(stream, options) {
    this.mimeType = options?.mimeType ?? '';
  }
  start() {
    this.state = 'recording';
  }
  stop() {
    this.state = 'inactive';
    this.ondataavailable?.({ data: new Blob(['audio'], { type: this.mimeType }) });
    this.onstop?.();
  }
}

let microphone_tracks;
beforeEach(() => {
  stub_browser();
  microphone_tracks = [];
  vi.stubGlobal('MediaRecorder', FakeRecorder);
  const getUserMedia = vi.fn(async () => {
    const track = { stop: vi.fn() };
    microphone_tracks.push(track);
    return { getTracks: () => [track] };
  });
  vi.stubGlobal('navigator', { languages: ['en'], mediaDevices: { getUserMedia } });
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const STT = { id: 'stt', family: 'sense_asr', task: 'asr', path: '/m/sense.gguf' };

async function studio_on(health, listed, routes = {}) {
  let count = 0;
  const server = stub_server({
    'GET /health': health,
    'GET /v1/models': () => ({ data: listed }),
    'POST /v1/ui/path-status': { exists: true },
    'POST /v1/models/load': ({ id, mode }) => {
      listed = listed.map((m) => (m.id === id ? { ...m, mode, loaded: true } : m));
      return { id };
    },
    'POST /v1/ui/upload': (body, path, init) => ({ path: `/tmp/${init.headers['X-Mellorin-Filename']}` }),
    'POST /v1/audio/transcriptions': () => ({ text: ` piece ${++count} ` }),
    ...routes
  });
  const studio = new Studio();
  await studio.models.refresh_server();
  return { studio, server };
}

describe('recording', () => {
  test('a source recording becomes the source file and releases the microphone', async () => {
    const studio = new Studio();
    const { microphone, request, page } = studio;
    await microphone.start_recording('source');
    expect([microphone.recording, page.status.text]).toEqual(['source', 'Recording source audio…']);
    await microphone.start_recording('voice');
    expect(microphone.recording).toBe('source');
    microphone.stop_recording();
    expect(request.source_file.name).toMatch(/^recording-\d+\.webm$/);
    expect(request.source_file.type).toBe('audio/webm');
    expect([microphone.recording, page.status.text]).toEqual(['', 'Source audio recording captured.']);
    expect(microphone_tracks[0].stop).toHaveBeenCalled();
  });

  test('a voice recording replaces the chosen preset', async () => {
    const studio = new Studio();
    studio.voices.choose_voice_preset('alba');
    await studio.microphone.start_recording('voice');
    studio.microphone.stop_recording();
    expect([studio.voices.voice_preset, studio.voices.voice_file.name.endsWith('.webm')]).toEqual(['', true]);
    expect(studio.page.status.text).toBe('Voice reference recording captured.');
  });

  test('without a media recorder the browser is said to lack recording and live transcription', async () => {
    vi.stubGlobal('MediaRecorder', undefined);
    const studio = new Studio();
    await studio.microphone.start_recording('source');
    expect(studio.page.status.text).toBe('Microphone recording is not supported by this browser.');
    await studio.microphone.start_live();
    expect([studio.page.status.text, studio.microphone.live]).toEqual(['Live microphone transcription is not supported by this browser.', false]);
  });
});

describe('live transcription', () => {
  test('a model loaded offline is reloaded in streaming mode; four-second chunks are transcribed in order', async () => {
    vi.useFakeTimers();
    const { studio, server } = await studio_on(MANAGED_HEALTH, [
      { ...STT, id: 'sense-asr', mode: 'offline', loaded: true, path: '/srv/models/SenseVoice-Small-GGUF/sensevoice-small-q8-mellorin-v1.gguf' }
    ]);
    const { microphone, request, page } = studio;
    await studio.models.choose_model('sense-asr');
    request.transcript_output = 'an earlier result';
    await microphone.start_live();
    expect(server.to('POST /v1/models/load').map((r) => r.body.mode)).toEqual(['streaming']);
    expect([microphone.live, request.transcript_output, page.status.text])
      .toEqual([true, '', 'Listening… speech is transcribed in four-second native streaming requests.']);

    await vi.advanceTimersByTimeAsync(4000);
    expect(page.status.text).toBe('Listening… 1 chunk transcribed.');
    await vi.advanceTimersByTimeAsync(4000);
    expect([request.transcript_output, page.status.text]).toEqual(['piece 1 piece 2', 'Listening… 2 chunks transcribed.']);
    expect(server.to('POST /v1/ui/upload').map((r) => r.headers['X-Mellorin-Filename'])).toEqual(['live-0.wav', 'live-1.wav']);

    // The chunk under way when live stops is still transcribed.
    microphone.stop_live();
    expect([microphone.live, page.status.text]).toEqual([false, 'Live transcription stopped after 2 chunks.']);
    expect(microphone_tracks[0].stop).toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(4000);
    expect(request.transcript_output).toBe('piece 1 piece 2 piece 3');
    expect(server.to('POST /v1/audio/transcriptions')).toHaveLength(3);
    // Its count joins the stopped line: live transcription does not seem to listen on.
    expect(page.status.text).toBe('Live transcription stopped after 3 chunks.');
  });

  // A server that transcribes the first chunk and fails the next, as one that restarted does.
  test.each([
    ['while listening', false, 8000],
    ['on the chunk under way at Stop', true, 4000]
  ])('a failed chunk ends live transcription with an error, %s; the transcript so far stays', async (_, stop, failed_at) => {
    vi.useFakeTimers();
    let count = 0;
    const { studio, server } = await studio_on(MANAGED_HEALTH, [{ ...STT, id: 'sense-asr', mode: 'streaming', loaded: true }], {
      'POST /v1/audio/transcriptions': () => (++count === 1 ? { text: 'piece 1' } : error_answer(404, 'unknown model id: sense-asr'))
    });
    const { microphone, request, page } = studio;
    await studio.models.choose_model('sense-asr');
    await microphone.start_live();
    await vi.advanceTimersByTimeAsync(4000);
    if (stop) microphone.stop_live();
    await vi.advanceTimersByTimeAsync(failed_at - 4000);
    const failed = { text: 'Live transcription failed: unknown model id: sense-asr', kind: 'error' };
    expect([microphone.live, request.transcript_output, page.status]).toEqual([false, 'piece 1', expect.objectContaining(failed)]);
    expect(microphone_tracks[0].stop).toHaveBeenCalled();
    // Nothing more is sent, and nothing says it went well.
    await vi.advanceTimersByTimeAsync(12000);
    expect(server.to('POST /v1/audio/transcriptions')).toHaveLength(2);
    expect(page.status).toMatchObject(failed);
    expect(page.session_log[0]).toMatch(/Live transcription failed: unknown model id: sense-asr$/);
  });

  test('a Run while live transcription goes leaves its transcript alone', async () => {
    vi.useFakeTimers();
    const { studio, server } = await studio_on(MANAGED_HEALTH, [{ ...STT, id: 'sense-asr', mode: 'streaming', loaded: true }]);
    const { microphone, request } = studio;
    await studio.models.choose_model('sense-asr');
    await microphone.start_live();
    await vi.advanceTimersByTimeAsync(4000);
    request.source_file = new File(['RIFF'], 'speech.wav', { type: 'audio/wav' });
    await request.run_request();
    expect([request.running, request.transcript_output]).toEqual([false, 'piece 1']);
    expect(server.to('POST /v1/audio/transcriptions').map((r) => r.body.audio)).toEqual(['/tmp/live-0.wav']);
    microphone.stop_live();
  });

  test('a configured model must be registered in streaming mode', async () => {
    const { studio, server } = await studio_on(CONFIGURED_HEALTH, [{ ...STT, mode: 'offline', loaded: false }]);
    await studio.microphone.start_live();
    expect([studio.page.status.text, studio.microphone.live]).toEqual(['Configured model is not registered in streaming mode.', false]);
    expect(server.to('POST /v1/models/load')).toEqual([]);
    expect(microphone_tracks).toEqual([]);
  });
});
