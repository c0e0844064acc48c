// The main window's page in headless Chromium with a fake bridge (page_harness.mjs): status and models,
// the Speak, Transcribe and Podcast panels with their commands and notes, script splitting, and the decoding
// of a chosen audio file to 16 kHz mono in the page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, calls, callsOf, text, gate, answersReached } from './page_harness.mjs';

const GREEN = 'rgb(92, 201, 138)';
const AMBER = 'rgb(227, 165, 58)';
const RED = 'rgb(255, 122, 122)';
const BASE = 'http://127.0.0.1:8080';
const models = { object: 'list', data: [
  { id: 'stt', family: 'sense_asr', task: 'asr', loaded: true },
  { id: 'tts', family: 'pocket_tts', task: 'tts', loaded: false },
] };
const running = { base: BASE, models, reachable: true };
const wav = { bytes: 480044, ms: 1234, wavB64: 'UklGRg==' };

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

// Answers in turn; the last one repeats.
function inTurn(...answers) {
  let served = 0;
  return () => answers[Math.min(served++, answers.length - 1)];
}

// A page whose bridge answers the status commands as given and the rest from `answers`.
async function openMain(answers = {}, { status = running, provisioning = '', voices = ['alba', 'my_voice', 'paul'] } = {}) {
  const page = await openPage(browser, 'index.html', {
    engine_status: status, engine_url: BASE, provisioning_status: provisioning, list_voices: voices, ...answers,
  }, { clockTime: new Date('2025-03-14T15:00:00Z') });
  await page.waitForFunction(() => window.__answered >= 3);
  return page;
}
const tab = (page, name) => page.click(`.tabs button[data-tab="${name}"]`);
const disabled = (page, selector) => page.locator(selector).isDisabled();
const colour = (page, selector) => page.$eval(selector, (e) => getComputedStyle(e).backgroundColor);
const lines = (page) => page.$$eval('#lines .line', (rows) => rows.map((row) =>
  row.querySelector('.speaker').textContent + ': ' + row.querySelector('textarea').value));

test('a running engine shows its models, the API address and fills the three voice pickers', async () => {
  const page = await openMain();
  await answersReached(page, 4);
  assert.equal(await page.title(), 'Halvane');
  assert.equal(await text(page, '#status-text'), 'running');
  assert.equal(await colour(page, '#dot'), GREEN);
  assert.equal(await page.locator('#banner').isHidden(), true);
  assert.deepEqual(await page.$$eval('.model', (all) => all.map((m) => [m.querySelector('b').textContent, m.textContent])),
    [['stt', 'stt sense_asr · asr · loaded'], ['tts', 'tts pocket_tts · tts']]);
  assert.equal(await text(page, '#api-base'), BASE);
  // The card gives the address; it offers no command for a language-model tool server, since none comes
  // with the installation.
  const elsewhere = page.locator('.card', { hasText: 'Use it elsewhere' });
  assert.equal(await elsewhere.locator('code.base').textContent(), BASE);
  assert.match(await elsewhere.textContent(), /No MCP server for language-model clients comes with this installation\./);
  assert.equal(await page.locator('#mcp-command').count(), 0);
  assert.doesNotMatch(await page.locator('#root').textContent(), /mcp\/server\.mjs/);
  assert.equal(await page.locator('#bin-warning').isHidden(), true);
  const pickers = await page.$$eval('select', (all) => all.map((s) => [s.id, s.value,
    [...s.options].map((o) => `${o.value}=${o.textContent}`).join(',')]));
  const options = 'alba=Alba,my_voice=My Voice,paul=Paul';
  assert.deepEqual(pickers, [['speak-voice', 'alba', options], ['host-a', 'alba', options], ['host-b', 'my_voice', options]]);
  for (const button of ['#speak-generate', '#podcast-generate']) assert.equal(await disabled(page, button), false);
  assert.equal(await disabled(page, '#transcribe'), true, 'no audio chosen yet');
  await page.close();
});

test('the panels carry their fixed hints and placeholders word for word', async () => {
  const page = await openMain();
  const shown = (selector) => page.$eval(selector, (e) => (e.placeholder || e.textContent).replace(/\s+/g, ' '));
  const cases = [
    ['#speak-text', 'Type or paste text to read aloud…'],
    ['#panel-speak .hint', 'Synthesized entirely on your machine. Longer text takes proportionally longer.'],
    ['#transcript', 'Transcript appears here…'],
    ['#panel-transcribe .hint', 'Record from your mic or pick an audio file. Audio is resampled to 16 kHz mono and ' +
      'transcribed locally — nothing is uploaded.'],
    ['#script-text', 'Paste notes or an article to split into a back-and-forth — or paste a labeled dialogue ' +
      '(Alex: … / Sam: …) and it maps straight to the two voices. Then ▶ preview any line.'],
    ['#panel-podcast .hint', 'A local two-voice reading of your script — no account, nothing uploaded. Have an LLM ' +
      'write the dialogue with every line labelled Alex: or Sam: and paste it here. Save finished shows to the Library.'],
  ];
  for (const [selector, expected] of cases) assert.equal(await shown(selector), expected, selector);
  await page.close();
});

test('a stopped engine without its binary, and one being set up, show their states and disable the tools', async () => {
  const cases = [
    { status: { base: BASE, binPresent: false, reachable: false }, provisioning: '', dot: RED, said: 'not running',
      warning: true, hint: true, banner: null },
    { status: { base: BASE, binPresent: true, reachable: false }, provisioning: '', dot: RED, said: 'not running',
      warning: false, hint: true, banner: null },
    { status: { error: 'engine_status task: gone' }, provisioning: 'Downloading voice…', dot: AMBER,
      said: 'setting up', warning: false, hint: false, banner: 'Downloading voice…' },
  ];
  for (const c of cases) {
    const page = await openMain({}, { status: c.status, provisioning: c.provisioning });
    assert.equal(await text(page, '#status-text'), c.said);
    assert.equal(await colour(page, '#dot'), c.dot);
    assert.equal(await page.locator('#bin-warning').isVisible(), c.warning);
    assert.equal(await text(page, '#bin-warning'), 'Engine binary not found — run scripts/setup (or set HALVANE_BIN).');
    assert.equal(await page.locator('#engine-hint').isVisible(), c.hint);
    assert.equal(await text(page, '#engine-hint'), 'The panels above need the engine running.');
    assert.equal(await page.locator('#banner').isVisible(), c.banner !== null);
    if (c.banner) assert.equal(await text(page, '#banner'), c.banner);
    assert.equal(await text(page, '#models'), '—');
    for (const button of ['#speak-generate', '#podcast-generate', '#transcribe']) {
      assert.equal(await disabled(page, button), true, button);
    }
    assert.equal((await callsOf(page, 'list_voices')).length, 0, 'no voices while the engine is down');
    await page.close();
  }
});

test('the status refreshes every 5 s and reloads the voices when provisioning has finished', async () => {
  const statuses = [{ status: running, provisioning: 'Downloading voice…', voices: ['alba'] },
    { status: running, provisioning: 'Downloading voice…', voices: ['alba'] },
    { status: running, provisioning: '', voices: ['alba', 'paul'] }];
  let round = 0;
  const page = await openMain({
    engine_status: () => statuses[Math.min(round, 2)].status,
    provisioning_status: () => statuses[Math.min(round++, 2)].provisioning,
    list_voices: () => statuses[Math.min(round - 1, 2)].voices,
  });
  await answersReached(page, 4);
  assert.deepEqual((await callsOf(page, 'list_voices')).length, 1);
  await page.clock.runFor(5000);
  await answersReached(page, 7);
  assert.deepEqual((await callsOf(page, 'list_voices')).length, 1, 'voices are loaded and setup goes on');
  await page.clock.runFor(5000);
  await answersReached(page, 11);
  assert.deepEqual((await callsOf(page, 'list_voices')).length, 2);
  assert.deepEqual(await page.$eval('#host-b', (s) => [s.value, s.options.length]), ['alba', 2],
    'a choice keeps its value when the new list holds it');
  assert.equal(await page.locator('#banner').isHidden(), true);
  await page.close();
});

test('Speak: Generate plays the answer, and Download and Save to Library hand the audio on', async () => {
  const spoken = gate();
  let saves = 0;
  const page = await openMain({
    synthesize: () => spoken.promise,
    save_audio: ({ name }) => ({ path: '/home/u/Downloads/' + name }),
    library_save: () => (++saves === 1 ? { error: 'could not store the file: disk full' } : { id: '1-0' }),
  });
  await tab(page, 'speak');
  await page.click('#speak-generate');
  assert.equal(await text(page, '#speak-note'), 'enter some text first');
  await page.fill('#speak-text', '  Hello there  ');
  await page.selectOption('#speak-voice', 'paul');
  await page.locator('#speak-speed').fill('1.25');
  assert.equal(await text(page, '#speak-speed-label'), '1.25×');
  await page.click('#speak-generate');
  assert.equal(await text(page, '#speak-note'), 'synthesizing…');
  assert.equal(await disabled(page, '#speak-generate'), true);
  spoken.open(wav);
  await page.waitForFunction(() => document.getElementById('speak-note').textContent.startsWith('done'));
  assert.equal(await text(page, '#speak-note'), 'done in 1.2s · 469 KB');
  assert.equal(await disabled(page, '#speak-generate'), false);
  assert.equal(await page.$eval('#speak-player', (p) => [p.hidden, p.getAttribute('src')].join(' ')),
    'false data:audio/wav;base64,UklGRg==');
  await page.click('#speak-download');
  await page.waitForFunction(() => document.getElementById('speak-note').textContent.startsWith('saved'));
  assert.equal(await text(page, '#speak-note'), `saved → /home/u/Downloads/voiceover-${Date.parse('2025-03-14T15:00:00Z')}.wav`);
  await page.click('#speak-save');
  await page.waitForFunction(() => document.getElementById('speak-note').textContent.startsWith('could'));
  assert.equal(await disabled(page, '#speak-save'), false, 'a failed save can be tried again');
  await page.click('#speak-save');
  await page.waitForFunction(() => document.getElementById('speak-note').textContent === 'saved to Library ✓');
  assert.equal(await disabled(page, '#speak-save'), true);
  const sent = (await calls(page)).filter((c) => ['synthesize', 'library_save'].includes(c.cmd));
  assert.deepEqual(sent[0].args, { text: 'Hello there', voice: 'paul', speed: 1.25 });
  assert.deepEqual(sent[2].args, { wavB64: 'UklGRg==', kind: 'voiceover', title: 'Hello there', seconds: 10,
    text: 'Hello there', voices: ['paul'] });
  await page.close();
});

test('Speak: a failure is shown and Generate works again', async () => {
  const page = await openMain({ synthesize: { error: 'speech request: Connection refused' } });
  await tab(page, 'speak');
  await page.fill('#speak-text', 'x');
  await page.click('#speak-generate');
  await page.waitForFunction(() => document.getElementById('speak-note').textContent.startsWith('speech'));
  assert.equal(await text(page, '#speak-note'), 'speech request: Connection refused');
  assert.equal(await disabled(page, '#speak-generate'), false);
  assert.equal(await disabled(page, '#speak-save'), true);
  assert.equal(await page.locator('#speak-player').isHidden(), true);
  await page.close();
});

test('Split into dialogue maps labelled lines to two voices and prose to alternating turns', async () => {
  const page = await openMain();
  await tab(page, 'podcast');
  const cases = [
    ['Alex: hi\nSam: hello\nAlex: bye', ['A: hi', 'B: hello', 'A: bye'], '3 lines'],
    ['Host: a\nand more of it\nGuest: b', ['A: a and more of it', 'B: b'], '2 lines'],
    ['- Dr. Mo — first\r\n* Kim – second\n  Dr. mo - third\nLee: fourth', ['A: first', 'B: second', 'A: third', 'B: fourth'],
      '4 lines'],
    ['Alex: one\nwords\nmore words\nyet more', ['A: Alex: one words more words yet more'], '1 lines'],
    ['One.   Two!\nThree', ['A: One.', 'B: Two!', 'A: Three'], '3 lines'],
    ['First  paragraph\nstill.\n \nSecond one', ['A: First paragraph still.', 'B: Second one'], '2 lines'],
    ['...', ['A: ...'], '1 lines'],
  ];
  for (const [script, expected, note] of cases) {
    await page.fill('#script-text', script);
    await page.click('#split');
    assert.deepEqual(await lines(page), expected, script);
    assert.equal(await text(page, '#podcast-note'), note);
  }
  await page.fill('#script-text', ' \n ');
  await page.click('#split');
  assert.equal(await text(page, '#podcast-note'), 'paste some text to split first');
  assert.deepEqual(await lines(page), ['A: ...'], 'the script is kept');
  await page.close();
});

test('script lines: add, toggle, edit, move, remove, clear, and a preview in the host voice', async () => {
  const preview = gate();
  const page = await openMain({ synthesize: () => preview.promise });
  await tab(page, 'podcast');
  await page.click('#add-line');
  await page.click('#add-line');
  await page.click('#add-line');
  assert.deepEqual(await lines(page), ['A: ', 'B: ', 'A: ']);
  const row = (i) => page.locator('#lines .line').nth(i);
  await row(0).locator('textarea').fill('first');
  await row(1).locator('textarea').fill('second');
  await row(2).locator('.speaker').click();
  assert.deepEqual(await lines(page), ['A: first', 'B: second', 'B: ']);
  assert.equal(await row(1).locator('.speaker').evaluate((b) => getComputedStyle(b).color), 'rgb(185, 140, 240)');
  await row(0).locator('[title="Move down"]').click();
  await row(0).locator('[title="Move up"]').click();
  await row(2).locator('[title="Move down"]').click();
  assert.deepEqual(await lines(page), ['B: second', 'A: first', 'B: ']);
  await row(2).locator('[title="Preview this line in its voice"]').click();
  await row(0).locator('[title="Preview this line in its voice"]').click();
  assert.equal(await row(0).locator('[data-action="preview"]').textContent(), '…');
  await row(1).locator('[title="Preview this line in its voice"]').click();
  preview.open(wav);
  await answersReached(page, 5);
  await page.waitForFunction(() => document.querySelector('[data-action="preview"]').textContent === '▶');
  assert.deepEqual((await callsOf(page, 'synthesize')).map((c) => c.args),
    [{ text: 'second', voice: 'my_voice', speed: 1 }], 'blank lines and a second preview are not spoken');
  assert.equal(await page.$eval('#preview-player', (p) => p.getAttribute('src')), 'data:audio/wav;base64,UklGRg==');
  assert.equal(await page.$eval('#podcast-player', (p) => p.getAttribute('src')), null, 'its own player');
  await row(2).locator('[title="Remove line"]').click();
  assert.deepEqual(await lines(page), ['B: second', 'A: first']);
  await page.click('#clear-lines');
  assert.deepEqual(await lines(page), []);
  await page.close();
});

test('Generate podcast sends the non-empty lines with the host voices and gap, then saves to the library', async () => {
  const rendered = gate();
  const page = await openMain({ render_podcast: () => rendered.promise, library_save: { id: '1-0' } });
  await tab(page, 'podcast');
  await page.click('#podcast-generate');
  assert.equal(await text(page, '#podcast-note'), 'add some lines first (or Split text above)');
  await page.fill('#script-text', 'Alex: Welcome to the show\nSam: Thanks\nAlex:  ok ');
  await page.click('#split');
  await page.click('#add-line');
  await page.locator('#gap').fill('500');
  assert.equal(await text(page, '#gap-label'), '0.50s');
  await page.selectOption('#host-b', 'paul');
  await page.click('#podcast-generate');
  assert.equal(await text(page, '#podcast-note'), 'rendering 3 lines…');
  assert.equal(await disabled(page, '#podcast-generate'), true);
  rendered.open({ bytes: 3355443, ms: 25000, wavB64: 'UklGRg==' });
  await page.waitForFunction(() => document.getElementById('podcast-note').textContent.startsWith('done'));
  assert.equal(await text(page, '#podcast-note'), 'done in 25.0s · 3.2 MB');
  assert.equal(await disabled(page, '#podcast-generate'), false);
  await page.click('#podcast-save');
  await page.waitForFunction(() => document.getElementById('podcast-note').textContent === 'saved to Library ✓');
  const [render] = await callsOf(page, 'render_podcast');
  assert.deepEqual(render.args, { turns: [{ voice: 'alba', text: 'Welcome to the show' }, { voice: 'paul', text: 'Thanks' },
    { voice: 'alba', text: 'ok' }], gapMs: 500, speed: 1 });
  const [save] = await callsOf(page, 'library_save');
  assert.deepEqual(save.args, { wavB64: 'UklGRg==', kind: 'podcast', title: 'Welcome to the show', seconds: 70,
    voices: ['alba', 'paul'], text: 'A: Welcome to the show\nB: Thanks\nA: ok' });
  await page.close();
});

test('Generate podcast speaks a pasted labelled dialogue as it is, each name on its host, without Split', async () => {
  const page = await openMain({ render_podcast: wav });
  await tab(page, 'podcast');
  await page.selectOption('#host-b', 'paul');
  await page.fill('#script-text', 'Alex: Welcome to the show\nSam: Thanks for having me\nand more\nAlex: Bye');
  await page.click('#podcast-generate');
  await page.waitForFunction(() => document.getElementById('podcast-note').textContent.startsWith('done'));
  const expected = [{ voice: 'alba', text: 'Welcome to the show' }, { voice: 'paul', text: 'Thanks for having me and more' },
    { voice: 'alba', text: 'Bye' }];
  assert.deepEqual((await callsOf(page, 'render_podcast'))[0].args.turns, expected);
  assert.deepEqual(await lines(page), ['A: Welcome to the show', 'B: Thanks for having me and more', 'A: Bye']);
  // The lines, once there, are the script: a changed text does not replace them.
  await page.fill('#script-text', 'Zed: something else\nYan: entirely');
  await page.click('#podcast-generate');
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'render_podcast').length === 2);
  assert.deepEqual((await callsOf(page, 'render_podcast'))[1].args.turns, expected);
  // Prose is not guessed at: it still needs Split or lines of its own.
  await page.click('#clear-lines');
  await page.fill('#script-text', 'Just some notes. Nobody speaks here.');
  await page.click('#podcast-generate');
  assert.equal(await text(page, '#podcast-note'), 'add some lines first (or Split text above)');
  assert.equal((await callsOf(page, 'render_podcast')).length, 2);
  await page.close();
});

test('Transcribe: recording, a transcript, an empty transcript, Copy, and failures', async () => {
  const recording = 'UklGRiQAAABXQVZF';
  let transcripts = 0;
  const page = await openMain({
    record_start: null,
    record_stop: { bytes: 12, wavB64: recording },
    transcribe: () => [{ ms: 2500, text: 'hello world' }, { ms: 100, text: '' }, { error: 'transcription HTTP 500' }][transcripts++],
  });
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: 'https://halvane.test' });
  await tab(page, 'transcribe');
  await page.click('#record');
  await page.waitForFunction(() => document.getElementById('record').textContent === '■ Stop');
  assert.equal(await text(page, '#transcribe-note'), 'recording… click Stop when done');
  await page.click('#record');
  await page.waitForFunction(() => document.getElementById('record').textContent === '● Record');
  assert.equal(await text(page, '#source-label'), 'recording ready');
  assert.equal(await text(page, '#transcribe-note'), '');
  const done = (t) => page.waitForFunction((expected) => document.getElementById('transcribe-note').textContent === expected, t);
  await page.click('#transcribe');
  await done('done in 2.5s');
  assert.equal(await page.inputValue('#transcript'), 'hello world');
  await page.click('#copy');
  await done('copied');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'hello world');
  await page.click('#transcribe');
  await done('done in 0.1s');
  assert.equal(await page.inputValue('#transcript'), '(no speech detected)');
  assert.equal(await disabled(page, '#copy'), true);
  await page.click('#transcribe');
  await done('transcription HTTP 500');
  assert.equal(await disabled(page, '#transcribe'), false);
  assert.deepEqual((await callsOf(page, 'transcribe')).map((c) => c.args), Array(3).fill({ wavB64: recording }));
  await page.close();
});

test('Transcribe: a failed recording resets the button', async () => {
  const page = await openMain({ record_start: { error: 'no microphone' } });
  await tab(page, 'transcribe');
  await page.click('#record');
  await page.waitForFunction(() => document.getElementById('transcribe-note').textContent === 'no microphone');
  assert.equal(await text(page, '#record'), '● Record');
  assert.equal(await disabled(page, '#record'), false);
  await page.close();
});

// While a dictation holds the recorder, record_stop is refused and the tab's capture keeps running: the tab
// must stay on Stop, so that the capture can still be ended and the next Record is not "already recording".
test('Transcribe: a refused stop keeps the tab recording until a stop goes through', async () => {
  const refused = 'a dictation is in progress — finish it first';
  const page = await openMain({
    record_start: null,
    record_stop: inTurn({ error: refused }, { error: 'the recording was too short — no audio was captured' },
      { bytes: 12, wavB64: 'UklGRg==' }),
  });
  await tab(page, 'transcribe');
  const cases = [
    ['record_start', 'recording… click Stop when done', '■ Stop'],
    ['record_stop', refused, '■ Stop'],
    ['record_stop', 'the recording was too short — no audio was captured', '● Record'],
    ['record_start', 'recording… click Stop when done', '■ Stop'],
    ['record_stop', '', '● Record'],
  ];
  for (const [command, note, button] of cases) {
    const before = (await callsOf(page, command)).length;
    await page.click('#record');
    await page.waitForFunction(() => !document.getElementById('record').disabled);
    assert.equal((await callsOf(page, command)).length, before + 1, command);
    assert.equal(await text(page, '#transcribe-note'), note);
    assert.equal(await text(page, '#record'), button, note);
  }
  assert.equal(await text(page, '#source-label'), 'recording ready');
  await page.close();
});

// Save to Library files the audio under the request that made it, not under what the fields say later.
test('Save to Library keeps the text, voices and script of the request that made the audio', async () => {
  const page = await openMain({ synthesize: wav, render_podcast: wav, library_save: { id: '1-0' } });
  await tab(page, 'speak');
  await page.fill('#speak-text', 'First words');
  await page.selectOption('#speak-voice', 'paul');
  await page.click('#speak-generate');
  await page.waitForFunction(() => document.getElementById('speak-note').textContent.startsWith('done'));
  await page.fill('#speak-text', 'Edited afterwards');
  await page.selectOption('#speak-voice', 'alba');
  await page.click('#speak-save');
  await page.waitForFunction(() => document.getElementById('speak-note').textContent === 'saved to Library ✓');

  await tab(page, 'podcast');
  await page.fill('#script-text', 'Alex: Hello there\nSam: Hi');
  await page.click('#split');
  await page.selectOption('#host-b', 'paul');
  await page.click('#podcast-generate');
  await page.waitForFunction(() => document.getElementById('podcast-note').textContent.startsWith('done'));
  await page.fill('#lines .line:first-child textarea', 'Changed line');
  await page.click('#add-line');
  await page.selectOption('#host-a', 'my_voice');
  await page.click('#podcast-save');
  await page.waitForFunction(() => document.getElementById('podcast-note').textContent === 'saved to Library ✓');

  const saves = (await callsOf(page, 'library_save')).map((c) => c.args);
  assert.deepEqual(saves, [
    { wavB64: 'UklGRg==', kind: 'voiceover', title: 'First words', seconds: 10, text: 'First words', voices: ['paul'] },
    { wavB64: 'UklGRg==', kind: 'podcast', title: 'Hello there', seconds: 10, voices: ['alba', 'paul'],
      text: 'A: Hello there\nB: Hi' },
  ]);
  await page.close();
});

test('an error of several lines keeps its lines in the note', async () => {
  const hint = 'speech HTTP 500 Internal Server Error: model failed\nsecond line of the answer';
  const page = await openMain({ synthesize: { error: hint } });
  await tab(page, 'speak');
  await page.fill('#speak-text', 'x');
  await page.click('#speak-generate');
  await page.waitForFunction(() => document.getElementById('speak-note').textContent.startsWith('speech'));
  assert.equal(await page.$eval('#speak-note', (n) => n.innerText), hint);
  await page.close();
});

// A stereo 16-bit PCM WAV: the left channel a 440 Hz tone, the right one silent.
function stereoWav(rate, seconds) {
  const frames = rate * seconds;
  const buffer = Buffer.alloc(44 + frames * 4);
  buffer.write('RIFF', 0);
  buffer.writeUInt32LE(36 + frames * 4, 4);
  buffer.write('WAVEfmt ', 8);
  buffer.writeUInt32LE(16, 16);
  buffer.writeUInt16LE(1, 20);
  buffer.writeUInt16LE(2, 22);
  buffer.writeUInt32LE(rate, 24);
  buffer.writeUInt32LE(rate * 4, 28);
  buffer.writeUInt16LE(4, 32);
  buffer.writeUInt16LE(16, 34);
  buffer.write('data', 36);
  buffer.writeUInt32LE(frames * 4, 40);
  for (let i = 0; i < frames; i++) buffer.writeInt16LE(Math.round(16000 * Math.sin(2 * Math.PI * 440 * i / rate)), 44 + i * 4);
  return buffer;
}

test('a chosen stereo 44.1 kHz file is sent as a mono 16 kHz WAV; an undecodable one is refused', async () => {
  const page = await openMain({ transcribe: { ms: 10, text: 'ok' } });
  await tab(page, 'transcribe');
  await page.setInputFiles('#file-input', { name: 'talk.wav', mimeType: 'audio/wav', buffer: stereoWav(44100, 2) });
  await page.waitForFunction(() => document.getElementById('source-label').textContent === 'talk.wav');
  await page.click('#transcribe');
  await page.waitForFunction(() => document.getElementById('transcribe-note').textContent === 'done in 0.0s');
  const [call] = await callsOf(page, 'transcribe');
  const sent = Buffer.from(call.args.wavB64, 'base64');
  assert.equal(sent.length, 64044);
  assert.deepEqual([sent.toString('latin1', 0, 4), sent.readUInt32LE(4), sent.toString('latin1', 8, 16),
    sent.readUInt16LE(20), sent.readUInt16LE(22), sent.readUInt32LE(24), sent.readUInt32LE(28), sent.readUInt16LE(32),
    sent.readUInt16LE(34), sent.toString('latin1', 36, 40), sent.readUInt32LE(40)],
  ['RIFF', 64036, 'WAVEfmt ', 1, 1, 16000, 32000, 2, 16, 'data', 64000]);
  // The left channel's tone, mixed down with the silent right channel: half its amplitude.
  let peak = 0;
  for (let i = 44; i < sent.length; i += 2) peak = Math.max(peak, Math.abs(sent.readInt16LE(i)));
  assert.ok(peak > 7000 && peak < 9000, `peak ${peak}`);

  await page.setInputFiles('#file-input', { name: 'notes.txt', mimeType: 'audio/wav', buffer: Buffer.from('not audio') });
  await page.waitForFunction(() => document.getElementById('transcribe-note').textContent.startsWith("couldn't"));
  assert.match(await text(page, '#transcribe-note'), /^couldn't read that audio: ./);
  assert.equal(await text(page, '#source-label'), '');
  assert.equal(await disabled(page, '#transcribe'), true);
  await page.close();
});

test('Transcribe: new audio empties the last transcript, a failed file shows only its failure, a late answer is dropped', async () => {
  const late = gate();
  const page = await openMain({
    record_start: null,
    record_stop: { bytes: 12, wavB64: 'UklGRiQAAABXQVZF' },
    transcribe: inTurn({ ms: 10, text: 'the first file' }, { ms: 10, text: 'the recording' }, late.promise),
  });
  await tab(page, 'transcribe');
  const noteIs = (t) => page.waitForFunction((expected) => document.getElementById('transcribe-note').textContent === expected, t);
  const labelIs = (t) => page.waitForFunction((expected) => document.getElementById('source-label').textContent === expected, t);
  const transcriptIsEmpty = async (what) => {
    assert.equal(await page.inputValue('#transcript'), '', what);
    assert.equal(await disabled(page, '#copy'), true, what);
  };
  const choose = (name, buffer) => page.setInputFiles('#file-input', { name, mimeType: 'audio/wav', buffer });

  await choose('first.wav', stereoWav(16000, 1));
  await labelIs('first.wav');
  await page.click('#transcribe');
  await noteIs('done in 0.0s');
  assert.equal(await page.inputValue('#transcript'), 'the first file');

  await page.click('#record');
  await page.waitForFunction(() => document.getElementById('record').textContent === '■ Stop');
  await page.click('#record');
  await labelIs('recording ready');
  await transcriptIsEmpty('a recording replaces the file');
  await page.click('#transcribe');
  await noteIs('done in 0.0s');
  assert.equal(await page.inputValue('#transcript'), 'the recording');

  await choose('second.wav', stereoWav(16000, 1));
  await labelIs('second.wav');
  await transcriptIsEmpty('a chosen file replaces the recording');

  // The second file's transcription is still on its way when an undecodable file is chosen.
  await page.click('#transcribe');
  await noteIs('transcribing…');
  await choose('notes.txt', Buffer.from('not audio'));
  await page.waitForFunction(() => document.getElementById('transcribe-note').textContent.startsWith("couldn't"));
  late.open({ ms: 10, text: 'the second file' });
  await answersReached(page, (await calls(page)).length);
  await transcriptIsEmpty('a failed file leaves no transcript');
  assert.match(await text(page, '#transcribe-note'), /^couldn't read that audio: ./);
  assert.equal(await text(page, '#source-label'), '');
  assert.equal(await page.locator('#transcribe-player').isHidden(), true);
  assert.equal(await disabled(page, '#transcribe'), true);
  await page.close();
});

test('the header buttons open the library and settings and ignore failures; Restart engine reports', async () => {
  const page = await openMain({ open_library: { error: 'no window' }, open_settings: null,
    restart_engine: { error: 'engine config not found: /x/server.json — run setup' } });
  assert.equal(await page.getAttribute('#open-library', 'title'), 'Library — saved podcasts & voiceovers');
  assert.equal(await page.getAttribute('#open-settings', 'title'), 'Settings — shortcuts, voices, dictation');
  await page.click('#open-library');
  await page.click('#open-settings');
  await page.click('#restart');
  await page.waitForFunction(() => document.getElementById('status-note').textContent.startsWith('engine'));
  assert.equal(await text(page, '#status-note'), 'engine config not found: /x/server.json — run setup');
  const names = (await calls(page)).map((c) => c.cmd);
  assert.deepEqual(names.filter((n) => n.startsWith('open_') || n === 'restart_engine'),
    ['open_library', 'open_settings', 'restart_engine']);
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'engine_status').length === 2);
  await page.close();
});

test('Restart engine is disabled from the click until the status after the restart is shown', async () => {
  const restarted = gate();
  const shown = gate();
  let reads = 0;
  const page = await openMain({ restart_engine: () => restarted.promise },
    { status: () => (++reads === 2 ? shown.promise : running) });
  const clickRestart = () => page.evaluate(() => document.getElementById('restart').click());
  await clickRestart();
  assert.equal(await disabled(page, '#restart'), true);
  await clickRestart();
  restarted.open(null);
  await page.waitForFunction(() => document.getElementById('status-note').textContent === 'restarted');
  assert.equal(await disabled(page, '#restart'), true, 'the status is still being read');
  await clickRestart();
  shown.open(running);
  await page.waitForFunction(() => !document.getElementById('restart').disabled);
  assert.equal((await callsOf(page, 'restart_engine')).length, 1, 'the engine was restarted once');
  await page.close();
});
