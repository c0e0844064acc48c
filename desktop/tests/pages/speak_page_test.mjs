// The speak popup's page in headless Chromium with a fake bridge (page_harness.mjs): voice and speed from
// the settings, speaking with the button or Ctrl+Enter, Escape, and the "hv-speak-open" event.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, callsOf, text, gate, answersReached, deliver } from './page_harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

async function openSpeak(answers = {}, options = {}) {
  const page = await openPage(browser, 'speak.html', {
    list_voices: ['alba', 'my_voice'], get_settings: { voice: 'my_voice', speakingRate: 1.25 }, hide_window: null,
    engine_status: { reachable: true }, ...answers,
  }, options);
  await answersReached(page, 3);
  return page;
}
const focused = (page) => page.evaluate(() => document.activeElement && document.activeElement.id);

test('load picks the settings voice and speed, and focuses the text', async () => {
  const cases = [
    [{}, 'my_voice', '1.25', '1.25×'],
    [{ get_settings: { voice: 'george', speakingRate: 0.8 } }, 'alba', '0.8', '0.80×'],
    [{ get_settings: { error: 'no settings' } }, 'alba', '1', '1.0×'],
    [{ list_voices: { error: 'list_voices task: gone' }, get_settings: { error: 'x' } }, '', '1', '1.0×'],
  ];
  for (const [answers, voice, speed, label] of cases) {
    const page = await openSpeak(answers);
    assert.equal(await page.title(), 'Speak');
    assert.equal(await page.getAttribute('#text', 'placeholder'),
      'Paste or type text to speak…  (Ctrl+Enter to speak, Esc to close)');
    assert.equal(await page.$eval('#voice', (s) => s.value), voice, JSON.stringify(answers));
    assert.equal(await page.$eval('#speed', (s) => s.value), speed);
    assert.equal(await text(page, '#speed-label'), label);
    assert.equal(await focused(page), 'text');
    await page.close();
  }
  const page = await openSpeak();
  assert.deepEqual(await page.$$eval('#voice option', (all) => all.map((o) => o.textContent)), ['Alba', 'My Voice']);
  await page.close();
});

test('Ctrl+Enter speaks once while a request runs; blank text asks for some', async () => {
  const spoken = gate();
  const page = await openSpeak({ synthesize: () => spoken.promise });
  await page.keyboard.press('Control+Enter');
  assert.equal(await text(page, '#note'), 'enter some text');
  await page.fill('#text', '   ');
  await page.click('#speak');
  assert.equal(await text(page, '#note'), 'enter some text');
  await page.fill('#text', ' hello ');
  await page.locator('#speed').fill('1.5');
  assert.equal(await text(page, '#speed-label'), '1.50×');
  await page.focus('#text');
  await page.keyboard.press('Control+Enter');
  assert.equal(await text(page, '#note'), 'synthesizing…');
  assert.equal(await page.locator('#speak').isDisabled(), true);
  await page.keyboard.press('Control+Enter');
  assert.equal(await page.inputValue('#text'), ' hello ', 'the line break is suppressed');
  spoken.open({ bytes: 44, ms: 2345, wavB64: 'UklGRg==' });
  await page.waitForFunction(() => document.getElementById('note').textContent.startsWith('done'));
  assert.equal(await text(page, '#note'), 'done in 2.3s');
  assert.equal(await page.$eval('#player', (p) => p.getAttribute('src')), 'data:audio/wav;base64,UklGRg==');
  assert.equal(await page.locator('#speak').isDisabled(), false);
  assert.deepEqual((await callsOf(page, 'synthesize')).map((c) => c.args), [{ text: 'hello', voice: 'my_voice', speed: 1.5 }]);
  await page.close();
});

test('a failed speech shows its text and Speak works again', async () => {
  const page = await openSpeak({ synthesize: { error: 'speech HTTP 503 Service Unavailable: busy' } });
  await page.fill('#text', 'hi');
  await page.click('#speak');
  await page.waitForFunction(() => document.getElementById('note').textContent.startsWith('speech'));
  assert.equal(await text(page, '#note'), 'speech HTTP 503 Service Unavailable: busy');
  assert.equal(await page.locator('#speak').isDisabled(), false);
  await page.close();
});

test('Escape hides the popup, and reopening selects the old text', async () => {
  const page = await openSpeak({ hide_window: { error: 'ignored' } });
  await page.fill('#text', 'kept text');
  await page.keyboard.press('Escape');
  await answersReached(page, 4);
  assert.deepEqual((await callsOf(page, 'hide_window')).map((c) => c.args), [{ label: 'speak' }]);
  await page.evaluate(() => document.activeElement.blur());
  await deliver(page, 'hv-speak-open', null);
  assert.equal(await focused(page), 'text');
  assert.deepEqual(await page.$eval('#text', (t) => [t.selectionStart, t.selectionEnd]), [0, 9]);
  await page.close();
});

// On a first run the popup is loaded before the voices are downloaded: it must not keep offering only the
// fallback voice until the app restarts.
test('the voices are read again at every opening and once the engine becomes ready, keeping the choice', async () => {
  let voices = ['alba'];
  let ready = false;
  const page = await openSpeak({ list_voices: () => voices, engine_status: () => ({ reachable: ready }) },
    { clockTime: new Date('2025-03-14T15:00:00Z') });
  const offered = () => page.$$eval('#voice option', (all) => all.map((o) => o.value));
  assert.deepEqual(await offered(), ['alba']);

  voices = ['alba', 'anna', 'paul'];
  ready = true;
  await page.clock.runFor(5000);
  await answersReached(page, 5);
  assert.deepEqual(await offered(), ['alba', 'anna', 'paul'], 'reloaded when the engine answered');
  await page.selectOption('#voice', 'paul');
  await page.clock.runFor(20000);
  assert.equal((await callsOf(page, 'engine_status')).length, 2, 'the watch ends once the engine is ready');

  voices = ['alba', 'my_voice', 'paul'];
  await deliver(page, 'hv-speak-open', null);
  await answersReached(page, 6);
  assert.deepEqual(await offered(), ['alba', 'my_voice', 'paul'], 'reloaded at the opening');
  assert.equal(await page.$eval('#voice', (s) => s.value), 'paul');
  await page.close();
});
