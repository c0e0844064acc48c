// The widget page in headless Chromium with a fake bridge (page_harness.mjs): what the pill shows for each
// dictation state, its clock, the busy check that repairs a missed event, its buttons, and the drag that
// remembers the widget's position.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, callsOf, text, deliver, gate, answersReached } from './page_harness.mjs';

const widgetWindow = { viewport: { width: 340, height: 84 } };
const stillClock = { clockTime: new Date('2025-03-14T10:00:00Z') };
const quiet = {
  ui_toggle: { started: true }, open_history: null, open_settings: null, hide_widget: null,
  save_widget_position: null, dictation_phase: 'idle', start_dragging: null,
};

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const openWidget = (answers = quiet, options = {}) =>
  openPage(browser, 'widget.html', answers, { context: widgetWindow, ...options });

async function shown(page) {
  return page.evaluate(() => {
    const pill = document.getElementById('pill');
    return {
      classes: pill.className,
      main: pill.querySelector('.main').textContent,
      sub: pill.querySelector('.sub').textContent,
      markup: pill.querySelectorAll('.label *:not(.main):not(.sub):not(#clock)').length,
    };
  });
}

// The pill's own surface, beside the dot: a press there starts a window move, a press on a child does not.
async function pillSurface(page) {
  const box = await page.locator('#pill').boundingBox();
  return { x: box.x + 7, y: box.y + box.height / 2 };
}

test('each dictation state shows its label, with transcripts and messages as literal text', async () => {
  const page = await openWidget();
  assert.equal(await page.title(), 'Halvane');
  const cases = [
    [null, 'pill idle', 'Halvane', 'hotkey or click to dictate'],
    [{ phase: 'recording' }, 'pill recording', '0:00', 'recording — click to stop'],
    [{ phase: 'busy' }, 'pill busy', 'Transcribing…', 'text will be pasted at your cursor'],
    [{ phase: 'done', text: 'Hello there.', delivered: 'pasted' }, 'pill done', 'Hello there.', 'pasted ✓'],
    [{ phase: 'done', text: 'Hi', delivered: 'copied' }, 'pill done', 'Hi', 'copied — press Ctrl+V'],
    [{ phase: 'done', text: '', delivered: 'nothing' }, 'pill done', '(no speech)', 'heard nothing'],
    [{ phase: 'done', delivered: 'faxed' }, 'pill done', '(no speech)', 'heard nothing'],
    [{ phase: 'done', text: '<b>bold</b> & "quoted" &amp;', delivered: 'pasted' }, 'pill done',
      '<b>bold</b> & "quoted" &amp;', 'pasted ✓'],
    [{ phase: 'error', message: 'no microphone <img src=x onerror=alert(1)>' }, 'pill error',
      'no microphone <img src=x onerror=alert(1)>', 'try again'],
    [{ phase: 'idle' }, 'pill idle', 'Halvane', 'hotkey or click to dictate'],
  ];
  for (const [payload, classes, main, sub] of cases) {
    if (payload) await deliver(page, 'hv-state', payload);
    assert.deepEqual(await shown(page), { classes, main, sub, markup: 0 }, JSON.stringify(payload));
  }
  await deliver(page, 'hv-state', { phase: 'done', text: 'kept' });
  await deliver(page, 'hv-state', { phase: 'sleeping' });
  assert.equal((await shown(page)).main, 'kept', 'an unknown phase leaves the pill as it was');
  await page.close();
});

test('the pill carries the drag marker and three buttons that appear under the pointer', async () => {
  const page = await openWidget();
  assert.equal(await page.getAttribute('#pill', 'data-drag-region'), '');
  const buttons = await page.$$eval('#pill button', (all) => all.map((b) => [b.className, b.textContent, b.title]));
  assert.deepEqual(buttons, [
    ['gear', '☰', 'History — every recording is kept'],
    ['gear', '⚙', 'Settings'],
    ['gear close', '✕', 'Hide until next launch (drag to move; hotkey still works)'],
  ]);
  const opacity = () => page.$eval('.gear', (b) => getComputedStyle(b).opacity);
  assert.equal(await opacity(), '0');
  assert.equal(await page.$eval('.gear', (b) => getComputedStyle(b).transitionDuration), '0.14s');
  await page.hover('#pill');
  await page.waitForFunction(() => getComputedStyle(document.querySelector('.gear')).opacity === '1');
  await page.close();
});

test('a click on the pill toggles dictation; its buttons never do, and failures are ignored', async () => {
  const failing = Object.fromEntries(Object.keys(quiet).map((c) => [c, { error: `${c} failed` }]));
  const page = await openWidget(failing);
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  const table = [['.gear:nth-of-type(1)', 'open_history'], ['.gear:nth-of-type(2)', 'open_settings'],
    ['.gear.close', 'hide_widget']];
  for (const [selector, command] of table) {
    await page.hover('#pill');
    await page.click(selector);
    await page.waitForFunction((c) => window.__calls.some((call) => call.cmd === c), command);
  }
  assert.equal((await callsOf(page, 'ui_toggle')).length, 0);
  await page.click('#pill .label');
  await page.waitForFunction(() => window.__calls.some((call) => call.cmd === 'ui_toggle'));
  assert.deepEqual((await callsOf(page, 'ui_toggle')).map((c) => c.args), [{}]);
  assert.equal((await shown(page)).classes, 'pill idle', 'the pill keeps its state');
  assert.deepEqual(errors, []);
  await page.close();
});

test('the recording clock counts whole seconds and restarts with every recording', async () => {
  const page = await openWidget(quiet, stillClock);
  await page.locator('#pill').waitFor();
  const clock = () => text(page, '#clock');
  await deliver(page, 'hv-state', { phase: 'recording' });
  assert.equal(await page.getAttribute('#clock', 'class'), 'mono');
  await page.clock.runFor(7000);
  assert.equal(await clock(), '0:07');
  await deliver(page, 'hv-state', { phase: 'recording' });
  assert.equal(await clock(), '0:00');
  await page.clock.runFor(1000);
  assert.equal(await clock(), '0:01', 'the earlier recording\'s timer no longer writes');
  await page.clock.runFor(74000);
  assert.equal(await clock(), '1:15');
  await page.clock.runFor(3600000 - 75000);
  assert.equal(await clock(), '60:00');
  await page.clock.runFor(15 * 60000 + 3000);
  assert.equal(await clock(), '75:03', 'minutes are neither padded nor capped');
  await deliver(page, 'hv-state', { phase: 'busy' });
  await deliver(page, 'hv-state', { phase: 'recording' });
  await page.clock.runFor(1000);
  assert.equal(await clock(), '0:01');
  await page.close();
});

test('a busy pill asks for the phase and repairs a missed end event', async () => {
  const cases = [
    ['idle', 'pill idle'], ['recording', 'pill recording'], ['starting', 'pill recording'],
    ['busy', 'pill busy'], [{ error: 'no state' }, 'pill busy'],
  ];
  for (const [answer, classes] of cases) {
    const page = await openWidget({ ...quiet, dictation_phase: answer }, stillClock);
    await page.locator('#pill').waitFor();
    await page.clock.runFor(10000);
    assert.equal((await callsOf(page, 'dictation_phase')).length, 0, 'nothing is asked while not busy');
    await deliver(page, 'hv-state', { phase: 'busy' });
    await page.clock.runFor(2500);
    await answersReached(page, 1);
    const now = await shown(page);
    assert.equal(now.classes, classes, JSON.stringify(answer));
    if (classes === 'pill recording') assert.equal(now.main, '0:00');
    await page.close();
  }
});

test('an answer that arrives after a newer event does not replace it', async () => {
  const answered = gate();
  const asked = gate();
  const held = () => {
    asked.open();
    return answered.promise;
  };
  const page = await openWidget({ ...quiet, dictation_phase: held }, stillClock);
  await page.locator('#pill').waitFor();
  await deliver(page, 'hv-state', { phase: 'busy' });
  await page.clock.runFor(2500);
  await asked.promise;
  await deliver(page, 'hv-state', { phase: 'done', text: 'just in time', delivered: 'pasted' });
  answered.open('idle');
  await answersReached(page, 1);
  assert.equal((await shown(page)).main, 'just in time');
  await page.close();
});

test('a drag saves the last reported position once, on release', async () => {
  const page = await openWidget();
  const surface = await pillSurface(page);
  const saved = async () => (await callsOf(page, 'save_widget_position')).map((c) => c.args);

  await page.mouse.move(surface.x, surface.y);
  await page.mouse.down();
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'start_dragging'));
  assert.deepEqual((await callsOf(page, 'start_dragging'))[0], { group: 'window', cmd: 'start_dragging' });
  await deliver(page, 'window-moved', { x: 900, y: 640 });
  await deliver(page, 'window-moved', { x: 912, y: 655 });
  await page.mouse.up();
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'save_widget_position'));
  assert.deepEqual(await saved(), [{ x: 912, y: 655 }]);

  // Nothing without a move while pressed: a move before the press, a bare click, a move after release.
  await deliver(page, 'window-moved', { x: 1, y: 2 });
  await page.mouse.down();
  await page.mouse.up();
  await deliver(page, 'window-moved', { x: 3, y: 4 });
  await page.mouse.down();
  await page.mouse.up();
  // After a release that never reached the page, the next press starts afresh.
  await page.dispatchEvent('#pill .label', 'mousedown');
  await deliver(page, 'window-moved', { x: 5, y: 6 });
  await page.dispatchEvent('#pill .label', 'mousedown');
  await page.dispatchEvent('#pill .label', 'mouseup');
  assert.deepEqual(await saved(), [{ x: 912, y: 655 }]);
  await page.close();
});

test('presses on buttons or on the pill\'s children do not move the window', async () => {
  const page = await openWidget();
  await page.hover('#pill');
  const gear = await page.locator('.gear.close').boundingBox();
  await page.mouse.move(gear.x + gear.width / 2, gear.y + gear.height / 2);
  await page.mouse.down();
  await deliver(page, 'window-moved', { x: 10, y: 10 });
  await page.mouse.up();
  const label = await page.locator('#pill .label').boundingBox();
  await page.mouse.move(label.x + 5, label.y + 5);
  await page.mouse.down();
  await page.mouse.up();
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'ui_toggle'));
  assert.equal((await callsOf(page, 'start_dragging')).length, 0);
  assert.equal((await callsOf(page, 'save_widget_position')).length, 0);
  await page.close();
});

test('the end of a move reported by the shell counts as the release', async () => {
  const page = await openWidget();
  const surface = await pillSurface(page);
  await page.mouse.move(surface.x, surface.y);
  await page.mouse.down();
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'start_dragging'));
  await deliver(page, 'window-moved', { x: -20, y: 300 });
  await deliver(page, 'hv-state', { phase: 'recording' });
  await deliver(page, 'window-drag-ended', null);
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'save_widget_position'));
  await page.mouse.up();
  await deliver(page, 'window-drag-ended', null);
  assert.deepEqual((await callsOf(page, 'save_widget_position')).map((c) => c.args), [{ x: -20, y: 300 }]);
  assert.equal((await callsOf(page, 'ui_toggle')).length, 0, 'a move is not a click');
  await page.close();
});
