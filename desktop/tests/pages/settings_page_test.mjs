// The settings page in headless Chromium with a fake bridge (page_harness.mjs).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, calls, callsOf, text } from './page_harness.mjs';

const defaults = {
  dictationShortcut: '<Control>space', speakShortcut: '<Control><Shift>space', autoPaste: true,
  pasteCombo: 'ctrl-v', restoreClipboard: true, widgetCorner: 'bottom-right', widgetMargin: 24,
  doneLingerMs: 6000, soundCues: true, sttModel: 'stt', ttsModel: 'tts', voice: 'alba', speakingRate: 1.0,
  port: 7424,
};

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const openSettings = (answers) => openPage(browser, 'settings.html', answers);
const note = (page) => text(page, '#note');
const standard = (overrides = {}) => ({
  get_settings: { ...defaults, ...overrides },
  get_autostart: false,
  list_voices: ['alba', 'my_voice', 'paul'],
  set_settings: { note: '', ok: true },
  reset_settings: { note: '', settings: defaults },
  reset_widget_position: null,
  set_autostart: null,
  hide_window: null,
});

test('load shows the record, readable chips and voice names', async () => {
  const page = await openSettings(standard({ doneLingerMs: 4000, voice: 'charles', speakingRate: 1.25 }));
  await page.locator('#page').waitFor();
  assert.equal(await text(page, '#dictation-chip'), 'Ctrl + Space');
  assert.equal(await text(page, '#speak-chip'), 'Ctrl + Shift + Space');
  assert.equal(await page.inputValue('#linger'), '6000', 'a linger that is not offered shows 6 s');
  assert.equal(await page.inputValue('#voice'), 'alba', 'a voice not in the list shows the first voice');
  assert.deepEqual(await page.locator('#voice option').allTextContents(), ['Alba', 'My Voice', 'Paul']);
  assert.equal(await text(page, '#rate-label'), '1.25×');
  assert.match(await text(page, '#placement-hint'), /^Drag the pill anywhere on screen/);
  await page.close();
});

test('a failed get_settings leaves the page blank; other load failures are absorbed', async () => {
  const blank = await openSettings({ ...standard(), get_settings: { error: 'nope' } });
  await blank.waitForTimeout(300);
  assert.equal(await blank.locator('#page').isHidden(), true);
  await blank.close();
  const absorbed = await openSettings({ ...standard(), get_autostart: { error: 'x' }, list_voices: { error: 'y' } });
  await absorbed.locator('#page').waitFor();
  assert.equal(await absorbed.isChecked('#autostart'), false);
  assert.equal(await absorbed.locator('#voice option').count(), 0);
  await absorbed.close();
});

test('hotkey capture builds accelerators from held modifiers and a key', async () => {
  const page = await openSettings(standard());
  await page.locator('#page').waitFor();
  await page.click('#dictation-change');
  assert.equal(await text(page, '#dictation-change'), 'Press keys…');
  await page.click('#speak-change');
  assert.equal(await text(page, '#speak-change'), 'Change', 'a second capture does not start');
  await page.keyboard.press('Shift');
  await page.keyboard.press('k');
  assert.equal(await text(page, '#dictation-change'), 'Press keys…', 'modifier alone or bare key keeps waiting');
  await page.keyboard.press('Control+Alt+A');
  assert.equal(await text(page, '#dictation-chip'), 'Ctrl + Alt + A');
  assert.equal(await text(page, '#dictation-change'), 'Change');

  await page.click('#speak-change');
  await page.keyboard.press('Escape');
  assert.equal(await text(page, '#speak-chip'), 'Ctrl + Shift + Space', 'Escape keeps the old accelerator');
  await page.click('#speak-change');
  await page.keyboard.press('Control+Shift+Space');
  await page.click('#dictation-change');
  await page.keyboard.press('Alt+F9');

  await page.click('#save');
  await page.waitForFunction(() => document.getElementById('note').textContent === 'saved ✓');
  const sent = (await calls(page)).find((c) => c.cmd === 'set_settings').args.newSettings;
  assert.equal(sent.dictationShortcut, '<Alt>F9');
  assert.equal(sent.speakShortcut, '<Control><Shift>space');
  await page.close();
});

test('save sends the controls and keeps a widget position dragged meanwhile', async () => {
  let reads = 0;
  const page = await openSettings({
    ...standard(),
    get_settings: () => (++reads === 1 ? { ...defaults, doneLingerMs: 4000 } : { ...defaults, widgetX: 40, widgetY: -7 }),
  });
  await page.locator('#page').waitFor();
  await page.uncheck('#sound-cues');
  await page.selectOption('#corner', 'top-left');
  await page.selectOption('#paste-combo', 'ctrl-shift-v');
  await page.click('#save');
  await page.waitForFunction(() => document.getElementById('note').textContent === 'saved ✓');
  const sent = (await calls(page)).find((c) => c.cmd === 'set_settings').args.newSettings;
  assert.deepEqual(sent, {
    ...defaults, widgetX: 40, widgetY: -7, soundCues: false, widgetCorner: 'top-left', pasteCombo: 'ctrl-shift-v',
    doneLingerMs: 6000, voice: 'alba',
  });
  assert.equal(await page.isEnabled('#save'), true);
  await page.close();
});

// On a first run the voices are still downloading when the window loads; it is hidden, not closed, so it
// reads them again when shown.
test('a stored voice missing from the list is kept by Save, and the list is read again when the window is shown',
  async () => {
    let voices = ['alba'];
    const page = await openSettings({ ...standard({ voice: 'paul' }), list_voices: () => voices });
    await page.locator('#page').waitFor();
    const shown = () => page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    const picker = () => page.$$eval('#voice option', (all) => [all.map((o) => o.value), all[0].parentNode.value]);
    const saved = async (count) => {
      await page.click('#save');
      await page.waitForFunction((n) => window.__calls.filter((c) => c.cmd === 'set_settings').length === n &&
        document.getElementById('note').textContent === 'saved ✓', count);
      return (await callsOf(page, 'set_settings'))[count - 1].args.newSettings.voice;
    };
    assert.deepEqual(await picker(), [['alba'], 'alba']);
    assert.equal(await saved(1), 'paul', 'the stored voice is not replaced by the one shown');

    voices = ['alba', 'paul'];
    await shown();
    await page.waitForFunction(() => document.querySelectorAll('#voice option').length === 2);
    assert.deepEqual(await picker(), [['alba', 'paul'], 'paul']);

    await page.selectOption('#voice', 'alba');
    voices = ['alba', 'my_voice', 'paul'];
    await shown();
    await page.waitForFunction(() => document.querySelectorAll('#voice option').length === 3);
    assert.deepEqual(await picker(), [['alba', 'my_voice', 'paul'], 'alba'], 'the choice survives the new list');
    assert.equal(await saved(2), 'alba', 'a voice the user chose is saved');
    assert.equal((await callsOf(page, 'list_voices')).length, 3);
    await page.close();
  });

test('a stored rate between the slider steps or beyond its range is saved unchanged until the slider moves',
  async () => {
    for (const stored of [1.23, 3]) {
      const page = await openSettings(standard({ speakingRate: stored }));
      await page.locator('#page').waitFor();
      const savedRate = async (count) => {
        await page.click('#save');
        await page.waitForFunction((n) => window.__calls.filter((c) => c.cmd === 'set_settings').length === n &&
          document.getElementById('note').textContent === 'saved ✓', count);
        return (await callsOf(page, 'set_settings'))[count - 1].args.newSettings.speakingRate;
      };
      assert.equal(await page.textContent('#rate-label'), stored.toFixed(2) + '×');
      await page.click('#sound-cues');
      assert.equal(await savedRate(1), stored, 'saving another setting keeps the rate');
      await page.$eval('#rate', (slider) => {
        slider.value = '1.5';
        slider.dispatchEvent(new Event('input'));
      });
      assert.equal(await savedRate(2), 1.5, 'a rate the user set is saved');
      await page.close();
    }
  });

test('two quick clicks on Save send the settings once', async () => {
  const page = await openSettings(standard());
  await page.locator('#page').waitFor();
  await page.evaluate(() => {
    const save = document.getElementById('save');
    save.click();
    save.click();
  });
  await page.waitForFunction(() => document.getElementById('note').textContent === 'saved ✓');
  await page.waitForTimeout(100);
  assert.equal((await callsOf(page, 'set_settings')).length, 1);
  assert.equal((await callsOf(page, 'get_settings')).length, 2, 'one read at load, one for the save');
  assert.equal(await page.isEnabled('#save'), true);
  await page.close();
});

test('save outcomes are written into the note', async () => {
  const withNote = await openSettings({ ...standard(), set_settings: { note: 'disk full', ok: true } });
  await withNote.locator('#page').waitFor();
  await withNote.click('#save');
  await withNote.waitForFunction(() => document.getElementById('note').textContent.startsWith('saved'));
  assert.equal(await note(withNote), 'saved — disk full');
  await withNote.close();

  const refused = await openSettings({ ...standard(), set_settings: { error: "'space' has no modifier." } });
  await refused.locator('#page').waitFor();
  await refused.click('#save');
  await refused.waitForFunction(() => document.getElementById('note').textContent !== 'saving…');
  assert.equal(await note(refused), "'space' has no modifier.");
  assert.equal(await refused.isEnabled('#save'), true);
  await refused.close();
});

test('reset, reset to corner, launch at login and close', async () => {
  const page = await openSettings({
    ...standard({ widgetX: 5, widgetY: 6 }),
    get_autostart: true,
    reset_settings: { note: 'Control+Space is currently taken', settings: defaults },
    set_autostart: { error: 'cannot write the entry' },
  });
  await page.locator('#page').waitFor();
  assert.match(await text(page, '#placement-hint'), /^Custom position saved \(5, 6\)\./);
  await page.click('#reset-corner');
  await page.waitForFunction(() => document.getElementById('placement-hint').textContent.startsWith('Back'));
  assert.equal(await text(page, '#placement-hint'), 'Back at its corner. Drag the pill anywhere to set a new default.');

  await page.click('#autostart');
  await page.waitForFunction(() => document.getElementById('note').textContent === 'cannot write the entry');
  assert.equal(await page.isChecked('#autostart'), true, 'the box returns to its former state');

  await page.click('#reset-defaults');
  await page.waitForFunction(() => document.getElementById('note').textContent.startsWith('reset'));
  assert.equal(await note(page), 'reset — Control+Space is currently taken');
  assert.equal(await page.isChecked('#autostart'), true, 'reset does not change launch at login');

  await page.click('#close');
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'hide_window'));
  assert.deepEqual((await calls(page)).find((c) => c.cmd === 'hide_window').args, { label: 'settings' });
  await page.close();
});
