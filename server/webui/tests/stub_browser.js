// What the studio's stores meet in a browser, for tests in node: a stand-in server behind fetch that
// records every request, local storage, the document, the navigator and the confirm dialog.
import { vi } from 'vitest';

export const MANAGED_HEALTH = { status: 'ok', backend: 'cpu', models: 0, ui: true, ui_management: true };
export const CONFIGURED_HEALTH = { status: 'ok', backend: 'cpu', models: 2, ui: true, ui_management: false };

export function json_answer(body, status = 200) {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
}

export function error_answer(status, message) {
  return json_answer({ error: { message, type: 'invalid_request_error' } }, status);
}

// routes: "METHOD /path" (the query is part of the path when the route names one) to an answer: a JSON
// value, a Response, or a function of (parsed body, path, init) giving either. A request without a
// route is answered 404. Each request lands in `requests` as { method, path, body, headers }.
export function stub_server(routes = {}) {
  const requests = [];
  const fetch = vi.fn(async (path, init = {}) => {
    const method = init.method ?? 'GET';
    let body = init.body;
    if (typeof body === 'string') {
      try {
        body = JSON.parse(body);
      } catch {
        // not JSON: kept as text
      }
    }
    requests.push({ method, path, body, headers: init.headers ?? {} });
    const route = routes[`${method} ${path}`] ?? routes[`${method} ${path.split('?')[0]}`];
    if (route === undefined) return error_answer(404, `no route for ${method} ${path}`);
    const answer = typeof route === 'function' ? await route(body, path, init) : route;
    return answer instanceof Response ? answer : json_answer(answer);
  });
  vi.stubGlobal('fetch', fetch);
  return {
    requests,
    routes,
    // The requests to one route, as "METHOD /path" without the query.
    to: (route) => requests.filter((r) => `${r.method} ${r.path.split('?')[0]}` === route)
  };
}

// Local storage, document, navigator and confirm; `answers` of confirm in turn (true when they run out).
export function stub_browser({ stored = {}, languages = ['en-US'], confirms = [] } = {}) {
  const storage = new Map(Object.entries(stored));
  const localStorage = {
    getItem: (key) => (storage.has(key) ? storage.get(key) : null),
    setItem: (key, value) => storage.set(key, String(value)),
    removeItem: (key) => storage.delete(key)
  };
  const document = { documentElement: { lang: 'en' }, getElementById: () => null, visibilityState: 'visible' };
  const questions = [];
  vi.stubGlobal('localStorage', localStorage);
  vi.stubGlobal('document', document);
  vi.stubGlobal('navigator', { languages });
  vi.stubGlobal('confirm', (question) => {
    questions.push(question);
    return confirms.length ? confirms.shift() : true;
  });
  return { storage, document, questions };
}

// A promise's follow-ups, and theirs, have run.
export async function settle() {
  for (let i = 0; i < 20; i++) await Promise.resolve();
}
