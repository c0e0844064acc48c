// Runs a desktop page in headless Chromium, served from desktop/frontend over an https origin (a secure
// context, as in the desktop's web view), with a fake bridge that records every command and answers from a
// table the test sets.
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const frontend = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../frontend');
const origin = 'https://halvane.test';
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

// Opens `file` with a fake bridge. `answers` maps a command to a value, or to {error: text} (an object with
// no other member) for a failure; a function receives the arguments and the calls so far and may return a
// promise. Options: `context`, options of the page's browser context (locale, time zone, ...); `clockTime`,
// the time at which a fake clock stands still until the test runs it. Every call is recorded in
// `window.__calls` as {cmd, args}, or {group, cmd} for the shell's own commands; `window.__answered` counts
// the answers handed back (the page's own reaction runs in the same task).
export async function openPage(browser, file, answers, { context = {}, clockTime } = {}) {
  const page = await browser.newPage(context);
  if (clockTime !== undefined) {
    // Paused before the page loads: its timers fire only when the test runs the clock.
    await page.clock.install({ time: new Date(new Date(clockTime).getTime() - 60000) });
    await page.clock.pauseAt(clockTime);
  }
  await page.route(`${origin}/**`, async (route) => {
    const name = new URL(route.request().url()).pathname;
    try {
      const body = await readFile(path.join(frontend, name));
      await route.fulfill({ status: 200, contentType: types[path.extname(name)], body });
    } catch {
      await route.fulfill({ status: 404, body: '' });
    }
  });
  await page.exposeFunction('__answer', async (command, args, calls) => {
    const answer = answers[command];
    const value = await (typeof answer === 'function' ? answer(args, calls) : answer);
    if (value === undefined) return { error: `Command ${command} not found` };
    const failure = value !== null && typeof value === 'object' && Object.keys(value).join() === 'error';
    return failure ? value : { value };
  });
  await page.addInitScript(() => {
    window.__calls = [];
    window.__answered = 0;
    window.__halvaneBridgeKey = 'k';
    window.webkit = { messageHandlers: { halvane: { postMessage: async (text) => {
      const { cmd, args, group } = JSON.parse(text);
      window.__calls.push(group === undefined ? { cmd, args } : { group, cmd });
      const outcome = await window.__answer(cmd, args, window.__calls);
      window.__answered += 1;
      if (outcome.error !== undefined) throw outcome.error;
      return JSON.stringify(outcome.value);
    } } } };
  });
  await page.goto(`${origin}/${file}`);
  return page;
}

export const calls = (page) => page.evaluate(() => window.__calls);
export const callsOf = async (page, command) => (await calls(page)).filter((c) => c.cmd === command);
// Waits until `count` answers have reached the page and the page has reacted to them.
export const answersReached = (page, count) => page.waitForFunction((n) => window.__answered >= n, count);
export const text = (page, selector) => page.locator(selector).textContent();

// Delivers a native event to the page, as the shell does.
export const deliver = (page, event, payload) =>
  page.evaluate(([e, p]) => window.halvane.deliverEvent(e, p), [event, payload]);

// A promise that the test releases: lets a fake command answer at the moment the test chooses.
export function gate() {
  let open;
  const promise = new Promise((resolve) => { open = resolve; });
  return { promise, open };
}
