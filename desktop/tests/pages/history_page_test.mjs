// The history page in headless Chromium with a fake bridge (page_harness.mjs): the cards drawn from
// `history_list`, the row commands and their notes, and when the list is reloaded. The clock is fixed at
// 2025-03-14 16:00 in Berlin (UTC+1) so that "today" is known.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, calls, callsOf, text, gate, answersReached, deliver } from './page_harness.mjs';

const now = new Date('2025-03-14T15:00:00Z');
const at = (iso) => new Date(iso).getTime();
const done = {
  id: '1741943100000', atMs: at('2025-03-14T09:05:00Z'), status: 'done', seconds: 42,
  text: 'first line\nsecond <b>bold</b> & "quoted"', delivered: 'pasted', hasAudio: true,
};
const transcribing = { id: 't', atMs: at('2025-03-14T08:00:00Z'), status: 'transcribing', seconds: 725, text: '',
  hasAudio: true };
const silent = { id: 's', atMs: at('2025-03-13T23:30:00Z'), status: 'done', seconds: 0, text: '',
  delivered: 'nothing', hasAudio: true };
const interrupted = { id: 'i', atMs: at('2025-03-02T17:30:00Z'), status: 'interrupted', seconds: 60, text: '',
  error: 'the app quit <early>', hasAudio: true };
const failed = { id: 'f', atMs: at('2025-03-13T22:59:00Z'), status: 'failed', seconds: 3, text: '',
  delivered: 'copied', hasAudio: false };
const recording = { id: 'r', atMs: at('2025-03-14T14:59:00Z'), status: 'recording', seconds: 0, text: '',
  hasAudio: false };

const GREEN = 'rgb(92, 201, 138)';
const AMBER = 'rgb(227, 165, 58)';
const TEAL = 'rgb(63, 185, 196)';
const EMPTY = 'No recordings yet. Press your dictation hotkey to start.';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

async function openHistory(answers) {
  const page = await openPage(browser, 'history.html', answers,
    { context: { locale: 'en-GB', timezoneId: 'Europe/Berlin' }, clockTime: now });
  await answersReached(page, 1);
  return page;
}

// The list answers in turn; the last one repeats.
function lists(...answers) {
  let served = 0;
  return () => answers[Math.min(served++, answers.length - 1)];
}

function cards(page) {
  return page.$$eval('.card', (all) => all.map((card) => {
    const badge = card.querySelector('.badge');
    const body = card.querySelector('.body');
    const saved = card.querySelector('.saved');
    return {
      badge: [badge.textContent, getComputedStyle(badge).textTransform, getComputedStyle(badge).color],
      meta: card.querySelector('.when').textContent,
      saved: saved ? saved.textContent : null,
      body: [body.textContent, getComputedStyle(body).color, getComputedStyle(body).fontStyle,
        body.children.length],
      buttons: [...card.querySelectorAll('button')].map((b) => b.textContent),
      note: card.querySelector('.note').textContent,
    };
  }));
}

const card = (page, index) => page.locator('.card').nth(index);
const note = (page, index) => card(page, index).locator('.note').textContent();
const press = (page, index, caption) => card(page, index).locator('button', { hasText: caption }).click();

test('every card shows its status, time, duration, delivery, body and buttons', async () => {
  const page = await openHistory({ history_list: [done, transcribing, silent, interrupted, failed, recording] });
  assert.equal(await page.title(), 'Halvane — History');
  assert.equal(await text(page, 'h1'), 'History');
  assert.equal(await text(page, 'header p'), 'Every dictation is kept until it has a transcript — retry anything.');
  const muted = await page.$eval('.placeholder', (b) => getComputedStyle(b).color);
  const text_ = await page.$eval('.body.text', (b) => getComputedStyle(b).color);
  const buttons = ['▶ Play', 'Copy', 'Retry', 'Save audio', 'Delete'];
  const expected = [
    { badge: ['done', 'uppercase', GREEN], meta: '10:05 · 42s · pasted', saved: '🎙 saved',
      body: [done.text, text_, 'normal', 0], buttons, note: '' },
    { badge: ['transcribing', 'uppercase', TEAL], meta: '09:00 · 12m 5s', saved: '🎙 saved',
      body: ['transcribing…', muted, 'italic', 0], buttons: ['▶ Play', 'Save audio', 'Delete'], note: '' },
    { badge: ['done', 'uppercase', GREEN], meta: '00:30', saved: '🎙 saved',
      body: ['(no speech)', muted, 'italic', 0], buttons: ['▶ Play', 'Retry', 'Save audio', 'Delete'], note: '' },
    { badge: ['interrupted', 'uppercase', AMBER], meta: 'Mar 2 18:30 · 1m 0s', saved: '🎙 saved',
      body: ['the app quit <early>', AMBER, 'normal', 0], buttons: ['▶ Play', 'Retry', 'Save audio', 'Delete'],
      note: '' },
    { badge: ['failed', 'uppercase', AMBER], meta: 'Mar 13 23:59 · 3s · copied', saved: null,
      body: ['failed', AMBER, 'normal', 0], buttons: ['Delete'], note: '' },
    { badge: ['recording', 'uppercase', TEAL], meta: '15:59', saved: null,
      body: ['recording…', muted, 'italic', 0], buttons: ['Delete'], note: '' },
  ];
  assert.deepEqual(await cards(page), expected);
  assert.equal(await page.$eval('.body.text', (b) => b.innerText), 'first line\nsecond <b>bold</b> & "quoted"',
    'line breaks are kept');
  await page.close();
});

test('an empty list shows the empty line, and Clear all then does nothing', async () => {
  const page = await openHistory({ history_list: [], history_clear: null });
  assert.equal(await text(page, '.empty'), EMPTY);
  assert.equal(await page.locator('.card').count(), 0);
  await page.click('#clear');
  assert.deepEqual((await calls(page)).map((c) => c.cmd), ['history_list']);
  await page.close();
});

// What the native side answers when history.json cannot be read or is not a history file.
test('a list that cannot be read says why in one line instead of the list or the empty line, until a read succeeds',
  async () => {
    const reasons = [
      '/home/u/.local/share/halvane/history.json: not a valid history file',
      '/home/u/.local/share/halvane/history.json: Permission denied',
      'history_list task: task 3 panicked with message "<b>boom</b>"',
    ];
    for (const reason of reasons) {
      const failure = { error: reason };
      const page = await openHistory({ history_list: lists(failure, failure, [done], failure), history_clear: null });
      const shown = () => page.$$eval('#list > *', (all) => all.map((e) => [e.className, e.textContent]));
      const line = [['error', 'The history could not be read: ' + reason]];
      assert.deepEqual(await shown(), line, reason);
      assert.equal(await page.$eval('#list .error', (p) => getComputedStyle(p).color), AMBER);
      assert.equal(await page.locator('#list b').count(), 0, 'the reason is text, not markup');
      await page.click('#clear');
      assert.deepEqual((await calls(page)).map((c) => c.cmd), ['history_list'], 'Clear all does nothing');
      await deliver(page, 'hv-history-changed', null);
      await answersReached(page, 2);
      assert.deepEqual(await shown(), line, 'a change that still cannot be read');
      await page.click('#refresh');
      await answersReached(page, 3);
      assert.deepEqual((await cards(page)).map((c) => c.badge[0]), ['done']);
      assert.equal(await page.locator('#list .error, .empty').count(), 0, 'a read that succeeds lists again');
      await page.click('#refresh');
      await answersReached(page, 4);
      assert.deepEqual(await shown(), line, 'the cards drawn before go');
      await page.close();
    }
  });

test('the list reloads every 3000 ms while an entry is recording or transcribing', async () => {
  const finished = { ...transcribing, status: 'done' };
  const page = await openHistory({ history_list: lists([recording], [transcribing], [finished]) });
  const listed = async () => (await callsOf(page, 'history_list')).length;
  await page.clock.runFor(3000);
  await answersReached(page, 2);
  assert.equal(await text(page, '.badge'), 'transcribing');
  await page.clock.runFor(3000);
  await answersReached(page, 3);
  assert.equal(await text(page, '.badge'), 'done');
  await page.clock.runFor(30000);
  assert.equal(await listed(), 3, 'no reload once nothing is in progress');
  await page.close();
});

test('a change of the history told by the program redraws the list, from empty to a new dictation', async () => {
  const page = await openHistory({ history_list: lists([], [recording], [done, failed]) });
  assert.equal(await text(page, '.empty'), EMPTY);
  await deliver(page, 'hv-history-changed', null);
  await answersReached(page, 2);
  assert.equal(await text(page, '.badge'), 'recording');
  await deliver(page, 'hv-history-changed', null);
  await answersReached(page, 3);
  assert.deepEqual(await page.$$eval('.badge', (all) => all.map((b) => b.textContent)), ['done', 'failed']);
  await page.close();
});

test('a card redrawn by a change keeps the keyboard focus on its button, or the one before a vanished one', async () => {
  const failedWithAudio = { ...failed, hasAudio: true };
  const page = await openHistory({
    history_list: lists([failedWithAudio, done], [{ ...failedWithAudio, error: 'again' }, done],
      [{ ...failedWithAudio, status: 'transcribing' }, done]),
  });
  const focused = () => page.evaluate(() => {
    const active = document.activeElement;
    return [[...document.querySelectorAll('.card')].indexOf(active.closest('.card')), active.textContent];
  });
  await card(page, 0).locator('button', { hasText: 'Delete' }).focus();
  await deliver(page, 'hv-history-changed', null);
  await answersReached(page, 2);
  assert.equal(await card(page, 0).locator('.body').textContent(), 'again');
  assert.deepEqual(await focused(), [0, 'Delete']);
  await card(page, 0).locator('button', { hasText: 'Retry' }).focus();
  await deliver(page, 'hv-history-changed', null);
  await answersReached(page, 3);
  assert.equal(await card(page, 0).locator('.badge').textContent(), 'transcribing');
  assert.deepEqual(await focused(), [0, '▶ Play'], 'Tab goes on from where Retry was');
  await page.close();
});

test('a reload keeps the player playing and the notes of unchanged cards', async () => {
  const finished = { ...transcribing, status: 'done', text: 'all done' };
  const page = await openHistory({
    history_list: lists([transcribing, done], [transcribing, done], [finished, done]),
    history_audio: { wavB64: 'UklGRiQAAABXQVZF', bytes: 12 },
    history_export: ({ name }) => ({ path: `/home/u/Downloads/${name}` }),
  });
  await press(page, 1, 'Play');
  await press(page, 1, 'Save audio');
  await answersReached(page, 3);
  await page.evaluate(() => { window.__player = document.getElementById('player'); });
  const saved = `saved → /home/u/Downloads/dictation-${done.id}.wav`;
  for (const [answers, badge] of [[4, 'transcribing'], [5, 'done']]) {
    await page.clock.runFor(3000);
    await answersReached(page, answers);
    assert.equal(await card(page, 0).locator('.badge').textContent(), badge);
    assert.equal(await note(page, 1), saved);
    assert.equal(await page.evaluate(() => document.getElementById('player') === window.__player), true,
      'the player is the same element');
    assert.equal(await page.$eval('#player', (p) => p.getAttribute('src')), 'data:audio/wav;base64,UklGRiQAAABXQVZF');
  }
  assert.equal(await card(page, 0).locator('.body').textContent(), 'all done');
  await page.close();
});

test('Refresh reloads, and an older answer never draws over a newer one', async () => {
  const slow = gate();
  let served = 0;
  const page = await openPage(browser, 'history.html', {
    history_list: () => (++served === 2 ? slow.promise : served === 1 ? [failed] : [done]),
  });
  await answersReached(page, 1);
  await page.click('#refresh');
  await page.click('#refresh');
  await answersReached(page, 2);
  assert.equal(await text(page, '.badge'), 'done');
  slow.open([recording]);
  await answersReached(page, 3);
  assert.equal(await text(page, '.badge'), 'done');
  await page.close();
});

test('Play puts the recording into the player as a data address; a failure goes into the note', async () => {
  const audio = gate();
  const page = await openHistory({
    history_list: [done, interrupted],
    history_audio: ({ id }) => (id === done.id ? audio.promise : { error: 'read 1.wav: No such file or directory' }),
  });
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  await press(page, 0, 'Play');
  assert.equal(await note(page, 0), 'loading…');
  audio.open({ wavB64: 'UklGRiQAAABXQVZF', bytes: 12 });
  await answersReached(page, 2);
  assert.equal(await page.$eval('#player', (p) => p.getAttribute('src')), 'data:audio/wav;base64,UklGRiQAAABXQVZF');
  assert.equal(await note(page, 0), '');
  await press(page, 1, 'Play');
  await answersReached(page, 3);
  assert.equal(await note(page, 1), 'read 1.wav: No such file or directory');
  assert.deepEqual((await callsOf(page, 'history_audio')).map((c) => c.args), [{ id: done.id }, { id: 'i' }]);
  assert.deepEqual(errors, [], 'a refused playback is ignored');
  await page.close();
});

test('Copy writes the transcript to the clipboard; a refusal goes into the note', async () => {
  const page = await openHistory({ history_list: [done, done] });
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: 'https://halvane.test' });
  await press(page, 0, 'Copy');
  await page.waitForFunction(() => document.querySelector('.note').textContent !== '');
  assert.equal(await note(page, 0), 'copied');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), done.text);
  await page.evaluate(() => {
    navigator.clipboard.writeText = () => Promise.reject(new DOMException('Write permission denied.'));
  });
  await press(page, 1, 'Copy');
  await page.waitForFunction(() => document.querySelectorAll('.note')[1].textContent !== '');
  assert.equal(await note(page, 1), 'Write permission denied.');
  await page.close();
});

test('Retry shows its outcome in the note, reloads, and is enabled again whatever the answer', async () => {
  const cases = [
    [{ ok: true, text: 'hello again' }, 'done ✓', { ...interrupted, status: 'done', text: 'hello again' }, ''],
    [{ ok: false, error: 'the audio for this entry is gone' }, 'failed: the audio for this entry is gone',
      { ...interrupted, status: 'failed', error: 'engine down' }, ''],
    // The entry comes back as it was, so its card is kept, note and all.
    [{ ok: false, error: 'engine down' }, 'failed: engine down', interrupted, 'failed: engine down'],
  ];
  for (const [answer, outcome, after, kept] of cases) {
    const retried = gate();
    const reloaded = gate();
    const page = await openHistory({
      history_list: lists([interrupted], reloaded.promise),
      history_retry: () => retried.promise,
    });
    await press(page, 0, 'Retry');
    assert.equal(await note(page, 0), 'transcribing…');
    assert.equal(await card(page, 0).locator('button', { hasText: 'Retry' }).isDisabled(), true);
    retried.open(answer);
    await answersReached(page, 2);
    assert.equal(await note(page, 0), outcome);
    reloaded.open([after]);
    await answersReached(page, 3);
    const [drawn] = await cards(page);
    assert.equal(drawn.badge[0], after.status);
    assert.equal(drawn.note, kept, 'a redrawn card discards the note');
    assert.equal(await card(page, 0).locator('button', { hasText: 'Retry' }).isEnabled(), true, outcome);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Retry', 'the focus is back');
    assert.deepEqual((await callsOf(page, 'history_retry')).map((c) => c.args), [{ id: 'i' }]);
    await page.close();
  }

  const page = await openHistory({ history_list: [interrupted], history_retry: { error: 'history_retry task: x' } });
  await press(page, 0, 'Retry');
  await answersReached(page, 2);
  assert.equal(await note(page, 0), 'history_retry task: x');
  assert.equal(await card(page, 0).locator('button', { hasText: 'Retry' }).isEnabled(), true);
  assert.equal((await callsOf(page, 'history_list')).length, 1, 'the list is left as it is');
  await page.close();
});

test('Save audio asks for dictation-<id>.wav and shows where it went', async () => {
  const page = await openHistory({
    history_list: [done, interrupted],
    history_export: ({ id, name }) => (id === done.id ? { path: `/home/u/Downloads/${name}` } : { error: 'disk full' }),
  });
  await press(page, 0, 'Save audio');
  await press(page, 1, 'Save audio');
  await answersReached(page, 3);
  assert.deepEqual((await callsOf(page, 'history_export')).map((c) => c.args), [
    { id: done.id, name: `dictation-${done.id}.wav` }, { id: 'i', name: 'dictation-i.wav' }]);
  assert.equal(await note(page, 0), `saved → /home/u/Downloads/dictation-${done.id}.wav`);
  assert.equal(await note(page, 1), 'disk full');
  await page.close();
});

test('Delete reloads after success and leaves the list with the error otherwise', async () => {
  const page = await openHistory({
    history_list: lists([done, failed], [failed]),
    history_delete: ({ id }) => (id === 'f' ? { error: 'could not write history.json' } : null),
  });
  await press(page, 1, 'Delete');
  await answersReached(page, 2);
  assert.equal(await note(page, 1), 'could not write history.json');
  assert.equal((await callsOf(page, 'history_list')).length, 1);
  await press(page, 0, 'Delete');
  await answersReached(page, 4);
  assert.deepEqual((await cards(page)).map((c) => c.badge[0]), ['failed']);
  assert.deepEqual((await callsOf(page, 'history_delete')).map((c) => c.args), [{ id: 'f' }, { id: done.id }]);
  await page.close();
});

test('Clear all clears and reloads, also when clearing fails', async () => {
  for (const cleared of [null, { error: 'could not write history.json' }]) {
    const page = await openHistory({ history_list: lists([done, failed], []), history_clear: cleared });
    await page.click('#clear');
    await answersReached(page, 3);
    assert.deepEqual((await calls(page)).map((c) => c.cmd), ['history_list', 'history_clear', 'history_list']);
    assert.equal(await text(page, '.empty'), EMPTY);
    await page.close();
  }
});
