// Drives the studio page in headless Chromium against the real servers that studio_end_to_end_test.py
// started: packages, loading, transcription from a file (with a name beyond Latin-1) and from the (fake)
// microphone, voice activity with the bundled models, speech, a server error, the models folder, the
// interface language and the session log. Screenshots go to $SCREENSHOTS.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { byte_text } from '../../src/lib/package_texts.js';

const url = process.env.STUDIO_URL;
const speech = process.env.SPEECH_WAV;
const shots = process.env.SCREENSHOTS;
const other_folder = process.env.OTHER_MODELS_FOLDER;
const SENSE = 'SenseVoice-Small (asr + streaming, community)';
const SLOW = { timeout: 120000 };

let browser;
let page;
const foreign_requests = [];
const page_errors = [];
const dialogs = [];

async function shot(name) {
  await page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: true });
}

async function run_and_wait() {
  await page.locator('.runbar button.primary').click();
  await page.waitForFunction(() => !document.querySelector('[data-testid=status]').classList.contains('busy'), null, SLOW);
  return page.getByTestId('status').textContent();
}

// Waits for the load to settle and names the status line when the model did not become resident.
async function wait_resident() {
  await page.waitForFunction(() => {
    const state = document.querySelector('[data-testid=model-state]').textContent;
    const status = document.querySelector('[data-testid=status]');
    return state === 'Resident' || status.classList.contains('error');
  }, null, SLOW);
  assert.equal(await page.getByTestId('model-state').textContent(), 'Resident', await page.getByTestId('status').textContent());
}

before(async () => {
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--use-fake-device-for-media-stream',
      '--use-fake-ui-for-media-stream', `--use-file-for-fake-audio-capture=${speech}`, '--autoplay-policy=no-user-gesture-required']
  });
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  await context.grantPermissions(['microphone'], { origin: url });
  page = await context.newPage();
  page.on('request', (request) => {
    const target = new URL(request.url());
    const own = [url, process.env.CONFIGURED_URL];
    if (!['data:', 'blob:'].includes(target.protocol) && !own.includes(target.origin)) foreign_requests.push(request.url());
  });
  page.on('pageerror', (error) => page_errors.push(error.message));
  page.on('dialog', (dialog) => {
    dialogs.push(dialog.message());
    dialog.accept();
  });
});

after(async () => {
  await browser?.close();
});

test('the page opens on Studio with the server health and the four families catalogue', async () => {
  await page.goto(url);
  assert.equal(await page.title(), 'mellorin · Rurira Zazaro');
  // Started without --backend: the build's only backend, not one it lacks.
  await page.getByTestId('server-pill').filter({ hasText: 'cpu' }).waitFor();
  await page.locator('#model:not([disabled])').waitFor(SLOW);
  // Nothing is installed yet: SenseVoice is offered but not downloaded; the bundled detectors are there.
  await page.getByRole('button', { name: /ASR \/ Transcription/ }).click();
  const sense = page.locator('#model option', { hasText: SENSE });
  assert.equal(await sense.textContent(), `${SENSE} — not downloaded`);
  assert.equal(await sense.isDisabled(), true);
  assert.match(await page.getByTestId('status').textContent(), /No installed models are available for ASR \/ Transcription/);
  await shot('studio-start');
});

test('the Models view installs the SenseVoice package from the repository', async () => {
  await page.getByRole('navigation', { name: 'Primary navigation' }).getByRole('button', { name: 'Models' }).click();
  const card = page.locator('article', { hasText: SENSE });
  await card.getByRole('button', { name: /GGUF Q8/ }).first().click();
  assert.match(dialogs.at(-1), new RegExp(`^Download ${SENSE.replace(/[()+]/g, '\\$&')} GGUF Q8( \\(.*\\))?\\?$`));
  await card.getByRole('button', { name: `Delete ${SENSE} GGUF Q8` }).waitFor(SLOW);
  await card.getByText(/Selected · .*MB/).waitFor(SLOW);
  await shot('models-installed');
});

test('Studio loads the installed model and transcribes an uploaded file', async () => {
  await page.getByRole('navigation', { name: 'Primary navigation' }).getByRole('button', { name: 'Studio' }).click();
  await page.getByRole('button', { name: /ASR \/ Transcription/ }).click();
  assert.equal(await page.locator('#model').inputValue(), 'sense-asr');
  await page.getByTestId('path-state').filter({ hasText: 'Path found' }).waitFor();
  await page.getByRole('group', { name: 'Model format' }).getByRole('button', { name: 'GGUF Q8' }).click();
  await wait_resident();
  assert.equal(await page.getByTestId('status').textContent(), `${SENSE} is resident and ready.`);

  // The hint is plain text; the estimate is the installed package's size and speaks of memory, not VRAM,
  // on a CPU server.
  assert.equal(await page.locator('.hint').textContent(),
    'SenseVoice-Small (community): multilingual ASR with event/emotion/language tags, optional ITN; offline and streaming modes.');
  const sizes = await page.evaluate(() => fetch('/v1/ui/models/package-sizes').then((r) => r.json()));
  const installed = sizes.data.find((d) => d.id === 'sensevoice_small_q8');
  assert.equal(installed.installed, true);
  assert.equal(await page.locator('.path-state .muted').textContent(), `${byte_text(installed.size_bytes)} estimated memory`);

  // A name beyond Latin-1 (the page ships Chinese and Russian) cannot go into a header as it is.
  const name = '语音 запись.wav';
  await page.locator('#source').setInputFiles({ name, mimeType: 'audio/wav', buffer: await readFile(speech) });
  assert.equal(await page.getByTestId('source-name').textContent(), name);
  const uploaded = page.waitForResponse((r) => new URL(r.url()).pathname === '/v1/ui/upload', SLOW);
  const status = await run_and_wait();
  assert.match(status, /^Complete in \d+\.\d\ds\.$/);
  const upload = await (await uploaded).json();
  assert.match(path.basename(upload.path), /^\d+-_+\.wav$/);
  const result = JSON.parse(await page.locator('#result-json').textContent());
  assert.equal(typeof result.text, 'string');
  assert.equal(typeof result.timing.wall_ms, 'number');
  // A finished transcript is not announced as empty output.
  assert.equal(await page.locator('.output .empty').count(), 0);
  await shot('studio-transcription');
});

test('a server refusal is shown as an error with the server message', async () => {
  await page.getByText('Additional options').click();
  await page.locator('#advanced').fill('{"audio_chunk_mode": "sideways"}');
  const status = await run_and_wait();
  assert.equal(await page.getByTestId('status').getAttribute('class').then((c) => c.includes('error')), true);
  assert.match(status, /audio_chunk_mode|sideways/);
  assert.equal(await page.locator('#result-json').count(), 0);
  await shot('studio-server-error');
  await page.locator('#advanced').fill('[]');
  assert.equal(await run_and_wait(), 'Advanced JSON is invalid: must be an object');
  await page.locator('#advanced').fill('{}');
  // The Studio's warning stays in the Studio.
  const navigation = page.getByRole('navigation', { name: 'Primary navigation' });
  await navigation.getByRole('button', { name: 'Models' }).click();
  assert.equal(await page.getByTestId('models-status').textContent(), 'Ready');
  await navigation.getByRole('button', { name: 'Studio' }).click();
  await page.getByRole('button', { name: /ASR \/ Transcription/ }).click();
});

test('the fake microphone records the source, which is transcribed', async () => {
  await page.getByRole('button', { name: 'Record microphone' }).click();
  await page.getByText('Recording microphone').waitFor();
  await page.waitForTimeout(2500);
  await page.getByRole('button', { name: 'Stop recording' }).click();
  await page.getByTestId('source-name').filter({ hasText: /^recording-\d+\.webm$/ }).waitFor();
  assert.equal(await page.getByTestId('status').textContent(), 'Source audio recording captured.');
  assert.match(await run_and_wait(), /^Complete in/);
  assert.equal(typeof JSON.parse(await page.locator('#result-json').textContent()).text, 'string');
});

test('live transcription reloads the model in streaming mode and transcribes four-second chunks', async () => {
  await page.getByRole('button', { name: 'Start live' }).click();
  await page.getByTestId('status').filter({ hasText: /^Listening… 1 chunk transcribed\.$/ }).waitFor(SLOW);
  await page.getByRole('button', { name: 'Stop live' }).click();
  assert.match(await page.getByTestId('status').textContent(), /^Live transcription stopped after \d+ chunks?\.$/);
  const models = await page.evaluate(() => fetch('/v1/models').then((r) => r.json()));
  assert.deepEqual(models.data.filter((m) => m.loaded).map((m) => [m.id, m.mode]), [['sense-asr', 'streaming']]);
});

test('voice activity on the bundled Silero unloads SenseVoice first and finds the speech', async () => {
  await page.getByRole('button', { name: /Audio analysis/ }).click();
  assert.equal(await page.locator('#model').inputValue(), 'silero-vad');
  await page.getByTestId('path-state').filter({ hasText: 'Path found' }).waitFor();
  // MarbleNet has no weights in this build: it says so rather than "Path missing".
  await page.locator('#model').selectOption('marblenet-vad');
  await page.getByTestId('path-state').filter({ hasText: 'Not bundled with this build' }).waitFor();
  await page.locator('#model').selectOption('silero-vad');
  await page.getByTestId('path-state').filter({ hasText: 'Path found' }).waitFor();
  await page.getByRole('button', { name: 'Load model' }).click();
  await wait_resident();
  await page.locator('#source').setInputFiles(speech);
  assert.equal(await page.getByTestId('source-name').textContent(), path.basename(speech));
  assert.match(await run_and_wait(), /^Complete in/);
  const result = JSON.parse(await page.locator('#result-json').textContent());
  assert.ok(Array.isArray(result.segments) && result.segments.length >= 1, JSON.stringify(result));
  assert.equal(typeof result.timing.wall_ms, 'number');
  await shot('studio-voice-activity');

  await page.getByRole('button', { name: 'Runtime' }).click();
  const log = await page.getByTestId('session-log').textContent();
  assert.match(log, new RegExp(`Unloading ${SENSE.replace(/[()+]/g, '\\$&')} before loading Silero VAD \\(vad, bundled\\)\\.`));
  await shot('runtime');
});

test('the models folder is browsed, changed and restored', async () => {
  await page.getByRole('navigation', { name: 'Primary navigation' }).getByRole('button', { name: 'Models' }).click();
  const default_folder = await page.locator('#models-folder').inputValue();
  await page.locator('#models-folder').fill(path.dirname(other_folder));
  await page.getByRole('button', { name: 'Browse' }).click();
  await page.getByTestId('folder-location').filter({ hasText: path.dirname(other_folder) }).waitFor();
  await page.getByRole('button', { name: `> ${path.basename(other_folder)}` }).click();
  await page.getByTestId('folder-location').filter({ hasText: other_folder }).waitFor();
  await shot('folder-browser');
  await page.getByRole('button', { name: 'Select this folder' }).click();
  assert.equal(await page.locator('#models-folder').inputValue(), other_folder);
  await page.getByRole('button', { name: 'Apply' }).click();
  await page.getByTestId('models-status').filter({ hasText: `Models folder: ${other_folder}` }).waitFor(SLOW);
  // The SenseVoice package lives in the default folder only.
  const card = page.locator('article', { hasText: SENSE });
  assert.equal(await card.getByRole('button', { name: `Delete ${SENSE} GGUF Q8` }).count(), 0);
  await page.getByRole('button', { name: 'Use default' }).click();
  await page.getByTestId('models-status').filter({ hasText: `Models folder: ${default_folder}` }).waitFor(SLOW);
  await card.getByRole('button', { name: `Delete ${SENSE} GGUF Q8` }).waitFor(SLOW);
});

test('the installed package is deleted from the Models view', async () => {
  const card = page.locator('article', { hasText: SENSE });
  await card.getByRole('button', { name: `Delete ${SENSE} GGUF Q8` }).click();
  assert.equal(dialogs.at(-1), `Delete ${SENSE} GGUF Q8?\n\nOnly this package precision will be removed.`);
  await card.getByRole('button', { name: `Delete ${SENSE} GGUF Q8` }).waitFor({ state: 'detached', timeout: 60000 });
  await shot('models-deleted');
});

test('a configured server: no Models view, its own models under catalogue names, run without loading', async () => {
  const configured = process.env.CONFIGURED_URL;
  await page.goto(configured);
  await page.locator('#model:not([disabled])').waitFor(SLOW);
  const navigation = page.getByRole('navigation', { name: 'Primary navigation' });
  assert.equal(await navigation.getByRole('button', { name: 'Models' }).count(), 0);
  // The stored choice (Silero, from the managed server's page on another origin) does not carry over.
  assert.equal(await page.locator('#model').inputValue(), 'stt');
  assert.equal(await page.locator('#model option[value=stt]').textContent(), `${SENSE} (stt)`);
  assert.equal(await page.locator('.rail .toggle').textContent(), 'Configured');
  // No package sizes here: the estimate is the catalogue's figure for SenseVoice.
  assert.equal(await page.locator('.path-state .muted').textContent(), '4 GB estimated memory');
  await page.getByRole('button', { name: /Audio analysis/ }).click();
  assert.equal(await page.locator('#model').inputValue(), 'vad');
  assert.equal(await page.locator('#model option[value=vad]').textContent(), 'Silero VAD (vad, bundled)');
  await page.locator('#source').setInputFiles(speech);
  assert.match(await run_and_wait(), /^Complete in/);
  assert.ok(JSON.parse(await page.locator('#result-json').textContent()).segments.length >= 1);
  await shot('studio-configured');
});

test('a configured server speaks with PocketTTS in a preset voice; the answer plays and downloads as a WAV', async () => {
  await page.getByRole('button', { name: /Text to speech/ }).click();
  assert.equal(await page.locator('#model').inputValue(), 'tts');
  assert.equal(await page.locator('#model option[value=tts]').textContent(), 'Pocket TTS (tts)');
  const voice = page.locator('#quick-start-voice');
  await voice.locator('option[value=alba]').waitFor({ state: 'attached' });
  assert.equal(await voice.locator('option[value=""]').textContent(), "The model's default voice");
  await voice.selectOption('alba');
  await page.locator('#text').fill('Hello there.');
  const sent = page.waitForRequest((r) => new URL(r.url()).pathname === '/v1/audio/speech', SLOW);
  assert.match(await run_and_wait(), /^Complete in/);
  assert.deepEqual((({ model, input, voice }) => ({ model, input, voice }))((await sent).postDataJSON()),
    { model: 'tts', input: 'Hello there.', voice: 'alba' });
  assert.equal(JSON.parse(await page.locator('#result-json').textContent()).chunks, 1);

  const playback = await page.locator('.track audio').evaluate((element) => new Promise((resolve, reject) => {
    element.addEventListener('error', () => reject(new Error(`audio error ${element.error?.code}`)));
    setTimeout(() => reject(new Error(`playback did not advance: ${element.currentTime} s, ready state ${element.readyState}`)), 10000);
    element.addEventListener('timeupdate', function advanced() {
      if (element.currentTime <= 0) return;
      element.removeEventListener('timeupdate', advanced);
      element.pause();
      resolve({ duration: element.duration, current: element.currentTime });
    });
    element.play().catch(reject);
  }));
  assert.ok(playback.duration > 0 && playback.current > 0, JSON.stringify(playback));
  // Scrolled back up from the run button so that the sticky top bar is drawn at the top of the full page.
  await page.evaluate(() => window.scrollTo(0, 0));
  await shot('studio-speech');

  const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('link', { name: 'Save WAV' }).click()]);
  assert.equal(download.suggestedFilename(), 'tts-output.wav');
  const wav = await readFile(await download.path());
  // PocketTTS's 24 kHz mono 16-bit PCM behind a 44-byte header, as long as what played.
  assert.equal(wav.toString('latin1', 0, 4) + wav.toString('latin1', 8, 16) + wav.toString('latin1', 36, 40), 'RIFFWAVEfmt data');
  assert.deepEqual([wav.readUInt16LE(20), wav.readUInt16LE(22), wav.readUInt32LE(24), wav.readUInt16LE(34)], [1, 1, 24000, 16]);
  assert.equal(wav.readUInt32LE(40), wav.length - 44);
  assert.ok(Math.abs(playback.duration - (wav.length - 44) / 48000) < 0.01, `${playback.duration} s played, ${wav.length} bytes saved`);
});

test('the speech result times its chunks in numbers and goes when another workflow is chosen', async () => {
  const { timings } = JSON.parse(await page.locator('#result-json').textContent());
  assert.deepEqual(timings.map((t) => [typeof t.wall_ms, typeof t.rtf]), [['number', 'number']]);
  assert.ok(timings[0].wall_ms > 0 && timings[0].rtf > 0, JSON.stringify(timings));
  await page.getByRole('button', { name: /ASR \/ Transcription/ }).click();
  assert.equal(await page.locator('#model').inputValue(), 'stt');
  await page.locator('.output .empty').waitFor();
  assert.deepEqual([await page.locator('.track').count(), await page.locator('#result-json').count()], [0, 0]);
});

test('Start live is offered only for a model the configuration puts in streaming mode', async () => {
  const start = page.getByRole('button', { name: 'Start live' });
  assert.equal(await start.isDisabled(), true);
  assert.equal(await page.getByTestId('live-hint').textContent(), 'Live transcription needs a model configured in streaming mode: '
    + 'give it "mode": "streaming" in the server\'s configuration file and restart the server.');
  await shot('studio-live-offline-model');
  // The same model listed in streaming mode, as such a configuration lists it.
  await page.route('**/v1/models', async (route) => {
    const response = await route.fetch();
    const listing = await response.json();
    listing.data = listing.data.map((m) => (m.id === 'stt' ? { ...m, mode: 'streaming' } : m));
    await route.fulfill({ response, json: listing });
  });
  await page.getByRole('navigation', { name: 'Primary navigation' }).getByRole('button', { name: 'Studio' }).click();
  await page.waitForFunction(() => ![...document.querySelectorAll('button')].find((b) => b.textContent === 'Start live')?.disabled);
  assert.equal(await page.getByTestId('live-hint').count(), 0);
  await page.unroute('**/v1/models');
});

test('the chosen interface language applies at once and is kept for the next visit', async () => {
  await page.getByRole('combobox', { name: 'Interface language' }).selectOption('pl');
  const navigation = page.getByRole('navigation', { name: 'Nawigacja główna' });
  await navigation.getByRole('button', { name: 'Działanie' }).waitFor();
  await page.reload();
  await navigation.getByRole('button', { name: 'Działanie' }).click();
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'pl');
  assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), 'Dziennik sesji');
  await shot('runtime-polish');
  // Status lines speak the interface language too; a configured server has no Models view to send people to.
  await navigation.getByRole('button', { name: 'Studio' }).click();
  await page.getByRole('button', { name: /Separacja źródeł/ }).click();
  assert.equal(await page.getByTestId('status').textContent(), 'Ten serwer nie ma skonfigurowanego modelu dla: Separacja źródeł.');
  await shot('studio-polish-no-model');
});

test('without an answer from the server the page still opens: offline pill, Models shown, no model choice', async () => {
  await page.route('**/health', (route) => route.abort());
  await page.reload();
  await page.getByTestId('server-pill').filter({ hasText: 'offline' }).waitFor();
  const navigation = page.getByRole('navigation', { name: 'Nawigacja główna' });
  assert.equal(await navigation.getByRole('button', { name: 'Modele' }).count(), 1);
  assert.equal(await page.locator('#model').isDisabled(), true);
  assert.equal(await page.getByTestId('status').textContent(), 'Failed to fetch');
  await page.unroute('**/health');
});

test('the page made no request to another origin and raised no script error', () => {
  assert.deepEqual(foreign_requests, []);
  assert.deepEqual(page_errors, []);
});
