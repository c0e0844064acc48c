// The library page in headless Chromium with a fake bridge (page_harness.mjs): the cards and their formats,
// the filter, the card commands and their notes, and the storage section (choices, R2 form, test, save,
// migration). The clock is fixed at 2025-03-14 16:00 in Berlin (UTC+1) so that "today" is known.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, callsOf, text, gate, answersReached, deliver } from './page_harness.mjs';

const now = new Date('2025-03-14T15:00:00Z');
const at = (iso) => new Date(iso).getTime();
const podcast = {
  id: '1-0', kind: 'podcast', title: 'Q&A: part 1? <img src=x onerror="window.__owned=1">', atMs: at('2025-03-14T09:05:00Z'),
  seconds: 90, bytes: 1000000, voices: ['alba', 'paul'], backend: 'r2', key: 'audio/1-0.wav', text: 'A: hi',
};
const voiceover = {
  id: '2-1', kind: 'voiceover', title: '???', atMs: at('2025-03-02T17:30:00Z'), seconds: 42, bytes: 999999,
  voices: ['jane'], backend: 'disk', key: 'audio/2-1.wav',
};
const tiny = {
  id: '3-2', kind: 'voiceover', title: '日本', atMs: at('2025-03-14T14:59:00Z'), seconds: 0, bytes: 500, voices: [],
  backend: 'disk', key: 'audio/3-2.wav',
};
const fields = (set) => ['accountId', 'bucket', 'accessKeyId', 'secretAccessKey'].map((name, i) => ({
  name, label: ['Account ID', 'Bucket', 'Access Key ID', 'Secret Access Key'][i], set,
}));
const diskStatus = {
  backend: 'disk', location: '/home/u/.config/halvane/library', r2Configured: false, accountId: '', bucket: '',
  r2Fields: fields(false), secretKeyPlace: 'key-file',
};
const r2Status = {
  backend: 'r2', location: 'shows at https://acc.r2.cloudflarestorage.com', r2Configured: true,
  accountId: ' acc "x" ', bucket: 'shows', r2Fields: fields(true), secretKeyPlace: 'secret-service',
};
const EMPTY = 'No saved audio yet. Generate a voiceover or podcast, then choose Save to Library.';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

async function openLibrary(answers) {
  const page = await openPage(browser, 'library.html', answers,
    { context: { locale: 'en-GB', timezoneId: 'Europe/Berlin' }, clockTime: now });
  await answersReached(page, 2);
  return page;
}

// Answers in turn; the last one repeats.
function inTurn(...answers) {
  let served = 0;
  return () => {
    const answer = answers[Math.min(served++, answers.length - 1)];
    return typeof answer === 'function' ? answer() : answer;
  };
}

const card = (page, index) => page.locator('.card').nth(index);
const note = (page, index) => card(page, index).locator('.note').textContent();
const press = (page, index, caption) => card(page, index).locator('button', { hasText: caption }).click();
const openStorage = (page) => page.click('#storage-toggle');

test('cards show kind, escaped title, store, time, duration, size and voices', async () => {
  const page = await openLibrary({ library_list: [podcast, voiceover, tiny], storage_status: diskStatus });
  assert.equal(await page.title(), 'Halvane — Library');
  assert.equal(await text(page, 'header p'), "Podcasts and voiceovers you've kept.");
  const drawn = await page.$$eval('.card', (all) => all.map((c) => [
    c.querySelector('.badge').textContent, c.querySelector('.title').textContent,
    c.querySelector('.store').textContent, c.querySelector('.store').title, c.querySelector('.meta').textContent,
    [...c.querySelectorAll('button')].map((b) => b.textContent), c.querySelector('.player').hidden]));
  const buttons = ['▶ Play', 'Save to disk', 'Delete'];
  assert.deepEqual(drawn, [
    ['Podcast', podcast.title, 'R2', 'stored on Cloudflare R2', '10:05 · 1m 30s · 1.0 MB · alba, paul', buttons, true],
    ['Voiceover', '???', 'Local', 'stored on local disk', 'Mar 2 18:30 · 42s · 977 KB · jane', buttons, true],
    ['Voiceover', '日本', 'Local', 'stored on local disk', '15:59 · 1 KB', buttons, true],
  ]);
  assert.equal(await page.evaluate(() => window.__owned), undefined, 'a title never becomes markup');
  assert.equal(await page.locator('.card img').count(), 0);
  const colours = await page.$$eval('.badge', (all) => all.map((b) => getComputedStyle(b).color));
  assert.deepEqual(colours.slice(0, 2), ['rgb(185, 140, 240)', 'rgb(63, 185, 196)']);
  const surfaces = await page.evaluate(() => [document.body, document.querySelector('.card')]
    .map((e) => getComputedStyle(e).backgroundColor));
  assert.deepEqual(surfaces, ['rgb(14, 17, 22)', 'rgb(23, 27, 34)'], 'the dark palette of the other windows');
  await page.close();
});

test('the filter picks a kind, says when nothing matches, and an empty library says how to fill it', async () => {
  const page = await openLibrary({ library_list: [voiceover], storage_status: diskStatus });
  await page.click('[data-filter="podcast"]');
  assert.equal(await text(page, '.empty'), 'Nothing in this filter.');
  assert.equal(await text(page, '.filters .active'), 'Podcasts');
  await page.click('[data-filter="voiceover"]');
  assert.equal(await page.locator('.card').count(), 1);
  await page.close();

  const empty = await openLibrary({ library_list: [], storage_status: { error: 'no status' } });
  assert.equal(await empty.$eval('.empty', (p) => p.textContent), EMPTY);
  assert.equal(await empty.$eval('.empty b', (b) => b.textContent), 'Save to Library');
  assert.equal(await text(empty, '#storage-toggle'), 'Storage: …');
  assert.equal(await empty.locator('#storage').count(), 0, 'no status, no storage section');
  await empty.close();
});

// What the native side answers when library.json cannot be read or is not a library file.
test('a list that cannot be read says why in one line instead of the empty state, until a read succeeds',
  async () => {
    const reasons = [
      '/home/u/.local/share/halvane/library.json: not a valid library file',
      '/home/u/.local/share/halvane/library.json: Permission denied',
      'library_list task: task 3 panicked with message "<b>boom</b>"',
    ];
    for (const reason of reasons) {
      const page = await openLibrary({
        library_list: inTurn({ error: reason }, { error: reason }, [voiceover]), storage_status: diskStatus,
      });
      assert.deepEqual(await page.$$eval('#list > *', (all) => all.map((e) => [e.className, e.textContent])),
        [['error', 'The library could not be read: ' + reason]], reason);
      assert.equal(await page.locator('.empty, .card, #list b').count(), 0, 'neither the empty state nor markup');
      await page.click('[data-filter="podcast"]');
      assert.equal(await text(page, '#list'), 'The library could not be read: ' + reason, 'a filter keeps it');
      await page.click('#refresh');
      await answersReached(page, 4);
      assert.equal(await text(page, '#list .error'), 'The library could not be read: ' + reason);
      await page.click('[data-filter="all"]');
      await page.click('#refresh');
      await answersReached(page, 6);
      assert.deepEqual([await page.locator('#list .error').count(), await page.locator('.card').count()], [0, 1]);
      await page.close();
    }
  });

test('Play loads the audio into the card\'s player; Save to disk sends a cleaned name; failures go into the note',
  async () => {
    const audio = gate();
    const exported = [];
    const page = await openLibrary({
      library_list: [{ ...podcast, title: 'Q&A: part 1?' }, voiceover, tiny, { ...tiny, id: '4', title: '' },
        { ...tiny, id: '5', title: 'Intro: part 1/2' }, { ...tiny, id: '6', title: 'a'.repeat(70) }],
      storage_status: diskStatus,
      library_play: ({ id }) => (id === podcast.id ? audio.promise : { error: 'read audio/2-1.wav: No such file or directory' }),
      library_export: ({ name }) => { exported.push(name); return { path: '/home/u/Downloads/' + name }; },
    });
    await press(page, 0, 'Play');
    assert.equal(await note(page, 0), 'loading…');
    assert.equal(await card(page, 0).locator('button', { hasText: 'Play' }).isDisabled(), true);
    audio.open({ bytes: 12, wavB64: 'UklGRiQAAABXQVZF' });
    await answersReached(page, 3);
    assert.equal(await card(page, 0).locator('audio').getAttribute('src'), 'data:audio/wav;base64,UklGRiQAAABXQVZF');
    assert.equal(await card(page, 0).locator('.player').isHidden(), false);
    assert.equal(await note(page, 0), '');
    await press(page, 1, 'Play');
    await answersReached(page, 4);
    assert.equal(await note(page, 1), 'read audio/2-1.wav: No such file or directory');
    assert.equal(await card(page, 1).locator('button', { hasText: 'Play' }).isDisabled(), false);

    for (let i = 0; i < 6; ++i) await press(page, i, 'Save to disk');
    await answersReached(page, 10);
    assert.deepEqual(exported, ['Q_A_ part 1_.wav', '___.wav', '__.wav', 'voiceover.wav', 'Intro_ part 1_2.wav',
      'a'.repeat(60) + '.wav']);
    assert.equal(await note(page, 4), 'saved → /home/u/Downloads/Intro_ part 1_2.wav');
    await page.close();
  });

// A WAV of `seconds` of silence, 8 kHz 16-bit mono, long enough to be playing across the redraws.
function silence(seconds) {
  const data = 8000 * 2 * seconds;
  const head = Buffer.alloc(44);
  head.write('RIFF', 0);
  head.writeUInt32LE(36 + data, 4);
  head.write('WAVEfmt ', 8);
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(1, 20);
  head.writeUInt16LE(1, 22);
  head.writeUInt32LE(8000, 24);
  head.writeUInt32LE(16000, 28);
  head.writeUInt16LE(2, 32);
  head.writeUInt16LE(16, 34);
  head.write('data', 36);
  head.writeUInt32LE(data, 40);
  return Buffer.concat([head, Buffer.alloc(data)]).toString('base64');
}

// The page is drawn whole on every redraw; the player of an item must come through with its item.
test('a playing item keeps playing with its controls across every redraw while it is in the list', async () => {
  const wavB64 = silence(20);
  const loaded = gate();
  const page = await openLibrary({
    // Another window saves `tiny`, which comes first; then `voiceover` is deleted; then `podcast` is gone.
    library_list: inTurn([podcast, voiceover], [podcast, voiceover], [tiny, podcast, voiceover],
      [tiny, podcast, voiceover], [tiny, podcast], [tiny]),
    storage_status: diskStatus,
    library_play: ({ id }) => (id === podcast.id ? loaded.promise : { bytes: 1, wavB64 }),
    library_delete: null,
  });
  await press(page, 0, 'Play');
  // A reload while the audio is still loading: the player goes into the card drawn now.
  await page.click('#refresh');
  await answersReached(page, 4);
  loaded.open({ bytes: 1, wavB64 });
  await answersReached(page, 5);
  await page.waitForFunction(() => {
    const audio = document.querySelector('.card audio');
    return audio && !audio.paused && audio.currentTime > 0;
  });
  await page.evaluate(() => { document.querySelector('.card audio').__first = true; });
  const playing = async (index) => page.evaluate((i) => {
    const card = document.querySelectorAll('.card')[i];
    const audio = card.querySelector('audio');
    return { first: audio?.__first === true, paused: audio?.paused, controls: audio?.controls,
      hidden: card.querySelector('.player').hidden, players: document.querySelectorAll('audio').length };
  }, index);
  const kept = { first: true, paused: false, controls: true, hidden: false, players: 1 };

  const redraws = [
    ['a filter click', () => page.click('[data-filter="podcast"]'), 0, 0],
    ['the filter back', () => page.click('[data-filter="all"]'), 0, 0],
    ['a save in another window', () => deliver(page, 'hv-library-changed', null), 2, 1],
    ['the window shown again', () => page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' });
      document.dispatchEvent(new Event('visibilitychange'));
    }), 2, 1],
    ['the delete of another item', () => press(page, 2, 'Delete'), 3, 1],
  ];
  let answered = 5;
  for (const [what, redraw, reads, at] of redraws) {
    await redraw();
    answered += reads;
    await answersReached(page, answered);
    assert.deepEqual(await playing(at), kept, what);
  }
  assert.deepEqual(await page.$$eval('.card .title', (all) => all.map((t) => t.textContent)), [tiny.title, podcast.title]);
  assert.equal(await card(page, 0).locator('.player').isHidden(), true, 'the other card has no player');

  await page.click('#refresh');
  await answersReached(page, answered + 2);
  assert.equal(await page.locator('audio').count(), 0, 'an item gone from the list takes its player with it');
  await page.close();
});

test('Delete disables its button and reloads; a failed delete keeps the card and enables the button', async () => {
  const deleted = gate();
  const page = await openLibrary({
    library_list: inTurn([podcast, voiceover], [voiceover]),
    storage_status: diskStatus,
    library_delete: ({ id }) => (id === podcast.id ? deleted.promise : { error: '/x/library.json.tmp: No space left on device' }),
  });
  await press(page, 0, 'Delete');
  assert.equal(await card(page, 0).locator('button', { hasText: 'Delete' }).isDisabled(), true);
  deleted.open(null);
  await answersReached(page, 5);
  assert.equal(await page.locator('.card').count(), 1);
  await press(page, 0, 'Delete');
  await answersReached(page, 6);
  assert.equal(await note(page, 0), '/x/library.json.tmp: No space left on device');
  assert.equal(await card(page, 0).locator('button', { hasText: 'Delete' }).isDisabled(), false);
  assert.equal(await page.locator('.card').count(), 1);
  await page.close();
});

test('the storage section shows the choice, the stored fields and never a secret', async () => {
  const page = await openLibrary({ library_list: [], storage_status: r2Status });
  assert.equal(await text(page, '#storage-toggle'), 'Storage: R2 · shows');
  assert.equal(await page.locator('#storage').isHidden(), true);
  await openStorage(page);
  assert.equal(await page.getAttribute('#storage-toggle', 'aria-expanded'), 'true');
  assert.equal(await text(page, '#storage h2'), 'File storage');
  assert.deepEqual(await page.$$eval('.choice', (all) => all.map((c) => [c.textContent, c.classList.contains('active')])),
    [['Local diskon this machine', false], ['Cloudflare R2shows', true]]);
  const inputs = await page.$$eval('.form input', (all) => all.map((i) => [i.id, i.type, i.value, i.placeholder]));
  assert.deepEqual(inputs, [
    ['r2-account', 'text', ' acc "x" ', 'the part before .r2.cloudflarestorage.com'],
    ['r2-bucket', 'text', 'shows', 'bucket name'],
    ['r2-access', 'password', '', 'saved — leave blank to keep'],
    ['r2-secret', 'password', '', 'saved — leave blank to keep'],
  ]);
  assert.equal(await text(page, '#migrate'), 'Move existing files to R2');
  assert.equal(await text(page, '#migrate-note'), 'Files stay where they were saved until you move them.');
  assert.match(await text(page, '#key-place'), /Secret Service keyring/);
  await page.close();
});

test('R2 cannot be chosen before credentials are saved; choosing a store redraws with its status', async () => {
  const page = await openLibrary({
    library_list: [], storage_status: diskStatus,
    storage_use_r2: ({ useR2 }) => (useR2 ? r2Status : { error: 'storage.json: Read-only file system' }),
  });
  await openStorage(page);
  assert.deepEqual(await page.$$eval('.choice span', (all) => all.map((s) => s.textContent)),
    ['/home/u/.config/halvane/library', 'not configured']);
  assert.match(await text(page, '#key-place'), /private key file/);
  await page.click('[data-choice="r2"]');
  assert.equal(await text(page, '#r2-note'), 'Fill in and save your R2 credentials first.');
  assert.deepEqual(await callsOf(page, 'storage_use_r2'), []);
  await page.click('[data-choice="disk"]');
  await answersReached(page, 3);
  assert.equal(await text(page, '#r2-note'), 'storage.json: Read-only file system');
  await page.close();

  const configured = await openLibrary({
    library_list: [], storage_status: { ...diskStatus, r2Configured: true, bucket: '' }, storage_use_r2: r2Status,
  });
  await openStorage(configured);
  assert.equal(await text(configured, '[data-choice="r2"] span'), 'configured');
  await configured.click('[data-choice="r2"]');
  await answersReached(configured, 3);
  assert.deepEqual((await callsOf(configured, 'storage_use_r2')).map((c) => c.args), [{ useR2: true }]);
  assert.equal(await text(configured, '#storage-toggle'), 'Storage: R2 · shows');
  assert.equal(await configured.locator('#storage').isHidden(), false, 'the section stays open');
  await configured.close();
});

test('Test and Save & use R2 send the fields, show their progress and outcome, and enable the buttons again',
  async () => {
    const tested = gate();
    const hint = 'could not write to R2: HTTP 403 Forbidden: SignatureDoesNotMatch\n\nR2 returns 403 when…';
    const page = await openLibrary({
      library_list: [], storage_status: diskStatus,
      storage_test_r2: inTurn(() => tested.promise, { error: hint }),
      storage_configure_r2: inTurn({ error: 'bucket is required' }, r2Status),
    });
    await openStorage(page);
    await page.fill('#r2-account', '  acc  ');
    await page.fill('#r2-bucket', ' shows ');
    await page.fill('#r2-access', ' AK ');
    await page.fill('#r2-secret', ' s3 ');
    await page.click('#r2-test');
    assert.equal(await text(page, '#r2-note'), 'testing…');
    assert.equal(await page.isDisabled('#r2-test'), true);
    tested.open({ message: 'shows — read and write both work', ok: true });
    await answersReached(page, 3);
    assert.equal(await text(page, '#r2-note'), '✓ shows — read and write both work');
    assert.equal(await page.isDisabled('#r2-test'), false);
    const cfg = { accountId: 'acc', bucket: 'shows', accessKeyId: ' AK ', secretAccessKey: ' s3 ' };
    assert.deepEqual((await callsOf(page, 'storage_test_r2'))[0].args, { cfg });
    await page.click('#r2-test');
    await answersReached(page, 4);
    assert.equal(await page.$eval('#r2-note', (n) => n.textContent), hint);

    await page.click('#r2-save');
    await answersReached(page, 5);
    assert.equal(await text(page, '#r2-note'), 'bucket is required');
    assert.equal(await page.isDisabled('#r2-save'), false);
    await page.click('#r2-save');
    await answersReached(page, 6);
    assert.deepEqual((await callsOf(page, 'storage_configure_r2'))[1].args, { cfg, useR2: true });
    assert.equal(await text(page, '#storage-toggle'), 'Storage: R2 · shows');
    assert.equal(await page.inputValue('#r2-secret'), '', 'the redraw shows no secret');
    await page.close();
  });

test('the migration outcome stays in its note after the reload, and the button is enabled in every case',
  async () => {
    const cases = [
      [{ backend: 'r2', failed: ['audio/1.wav: HTTP 503 Service Unavailable (after 3 retries)', 'x: y'], moved: 3 },
        'moved 3, 2 failed: audio/1.wav: HTTP 503 Service Unavailable (after 3 retries)', 2],
      [{ backend: 'disk', failed: [], moved: 1 }, 'moved 1 file(s) to disk', 2],
      [{ error: 'storage_migrate: <gone>' }, 'storage_migrate: <gone>', 0],
    ];
    for (const [answer, shown, reloads] of cases) {
      const moved = gate();
      const page = await openLibrary({
        library_list: [voiceover], storage_status: diskStatus, storage_migrate: () => moved.promise,
      });
      await openStorage(page);
      await page.click('#migrate');
      assert.equal(await text(page, '#migrate-note'), 'moving…');
      assert.equal(await page.isDisabled('#migrate'), true);
      moved.open(answer);
      await answersReached(page, 3 + reloads);
      await page.waitForFunction(() => !document.getElementById('migrate').disabled);
      assert.equal(await text(page, '#migrate-note'), shown);
      assert.equal((await callsOf(page, 'library_list')).length, 1 + reloads / 2);
      await page.close();
    }
  });

// A redraw draws the storage section from the page's state; a command still running must stay shown as such.
test('a redraw while Test, Save & use R2 or the migration runs keeps its button disabled and its note',
  async () => {
    const commands = [
      ['#r2-test', 'storage_test_r2', 'testing…', { message: 'shows — read and write both work', ok: true },
        '#r2-note', '✓ shows — read and write both work'],
      ['#r2-save', 'storage_configure_r2', 'saving…', diskStatus, '#r2-note', ''],
      ['#migrate', 'storage_migrate', 'moving…', { backend: 'disk', failed: [], moved: 1 }, '#migrate-note',
        'moved 1 file(s) to disk'],
    ];
    for (const [button, command, runningText, answer, noteAt, outcome] of commands) {
      const ran = gate();
      const page = await openLibrary({
        library_list: [voiceover], storage_status: diskStatus, [command]: () => ran.promise,
      });
      await openStorage(page);
      await page.click(button);
      let answered = 2;
      const redraws = [
        ['a filter click', () => page.click('[data-filter="podcast"]'), 0],
        ['the refresh button', () => page.click('#refresh'), 2],
        ['the window shown again', () => page.evaluate(() => {
          Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' });
          document.dispatchEvent(new Event('visibilitychange'));
        }), 2],
        ['a save in another window', () => deliver(page, 'hv-library-changed', null), 2],
      ];
      for (const [what, redraw, reads] of redraws) {
        await redraw();
        answered += reads;
        await answersReached(page, answered);
        assert.deepEqual([await text(page, noteAt), await page.isDisabled(button)], [runningText, true],
          `${command} after ${what}`);
      }
      await page.evaluate((selector) => document.querySelector(selector).click(), button);
      assert.equal((await callsOf(page, command)).length, 1, `${command} is not sent again`);
      ran.open(answer);
      await page.waitForFunction((selector) => !document.querySelector(selector).disabled, button);
      await page.waitForFunction(([selector, shown]) => document.querySelector(selector).textContent === shown,
        [noteAt, outcome]);
      await page.close();
    }
  });

test('what is typed into the storage fields survives every redraw until it is saved', async () => {
  const page = await openLibrary({
    library_list: inTurn([podcast, voiceover], [voiceover]), storage_status: diskStatus, library_delete: null,
    storage_use_r2: diskStatus, storage_configure_r2: r2Status,
  });
  await openStorage(page);
  const typed = [['#r2-account', 'acc'], ['#r2-bucket', 'sh"<ows'], ['#r2-access', 'AK'], ['#r2-secret', 's3cr"et']];
  for (const [field, value] of typed) await page.fill(field, value);
  const shown = () => page.$$eval('.form input', (all) => all.map((i) => i.value));
  const expected = typed.map(([, value]) => value);

  const redraws = [
    ['a filter click', () => page.click('[data-filter="podcast"]')],
    ['closing and opening the storage section', async () => { await openStorage(page); await openStorage(page); }],
    ['choosing a store', async () => { await page.click('[data-choice="disk"]'); await answersReached(page, 3); }],
    ['a delete and its reload', async () => {
      await page.click('[data-filter="all"]');
      await press(page, 0, 'Delete');
      await answersReached(page, 6);
    }],
  ];
  for (const [what, redraw] of redraws) {
    await redraw();
    assert.deepEqual(await shown(), expected, what);
  }
  assert.equal(await page.locator('.card').count(), 1, 'the delete did redraw the list');

  await page.click('#r2-save');
  await answersReached(page, 7);
  assert.deepEqual((await callsOf(page, 'storage_configure_r2'))[0].args.cfg,
    { accountId: 'acc', bucket: 'sh"<ows', accessKeyId: 'AK', secretAccessKey: 's3cr"et' });
  assert.deepEqual(await shown(), [' acc "x" ', 'shows', '', ''], 'once saved, the fields show the stored values');
  await page.close();
});

// The window is hidden rather than closed, and saves happen in other windows.
test('the list is read again when the window is shown and when the library changed', async () => {
  const page = await openLibrary({ library_list: inTurn([], [tiny], [voiceover, tiny]), storage_status: diskStatus });
  assert.equal(await text(page, '#list'), EMPTY);
  await deliver(page, 'hv-library-changed', null);
  await answersReached(page, 4);
  assert.equal(await page.locator('.card').count(), 1, 'reloaded after a save elsewhere');

  await page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  assert.equal((await callsOf(page, 'library_list')).length, 2, 'hiding reads nothing');
  await page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await answersReached(page, 6);
  assert.equal(await page.locator('.card').count(), 2, 'reloaded when shown');
  await page.close();
});
