// The page's client of its own server: same origin, absolute paths, no time-outs.

export async function read_error_message(response) {
  let body = '';
  try {
    body = await response.text();
  } catch {
    body = '';
  }
  try {
    const parsed = JSON.parse(body);
    const message = parsed?.error?.message ?? parsed?.message;
    if (typeof message === 'string' && message !== '') return message;
  } catch {
    // not JSON: the body text itself
  }
  if (body.trim() !== '') return body;
  return `${response.status} ${response.statusText || reason_phrase(response.status)}`.trim();
}

const REASONS = {
  400: 'Bad Request', 403: 'Forbidden', 404: 'Not Found', 405: 'Method Not Allowed', 409: 'Conflict',
  413: 'Payload Too Large', 500: 'Internal Server Error', 502: 'Bad Gateway', 503: 'Service Unavailable'
};

function reason_phrase(status) {
  return REASONS[status] ?? '';
}

export async function request_json(path, options = {}, signal) {
  const headers = { ...(options.headers ?? {}) };
  const body = options.body;
  const is_form = typeof FormData !== 'undefined' && body instanceof FormData;
  const has_type = Object.keys(headers).some((k) => k.toLowerCase() === 'content-type');
  if (body !== undefined && !is_form && !has_type) headers['Content-Type'] = 'application/json';
  const response = await fetch(path, { method: options.method ?? 'GET', headers, body, signal });
  if (!response.ok) throw new Error(await read_error_message(response));
  return response.json();
}

export function post_json(path, payload, signal) {
  return request_json(path, { method: 'POST', body: JSON.stringify(payload) }, signal);
}

// A timing header's decimal text as a number; absent or unreadable gives undefined.
function header_number(response, name) {
  const text = response.headers.get(name);
  const value = text === null || text.trim() === '' ? NaN : Number(text);
  return Number.isFinite(value) ? value : undefined;
}

export async function request_speech(payload, signal) {
  const response = await fetch('/v1/audio/speech', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(payload),
    signal
  });
  if (!response.ok) throw new Error(await read_error_message(response));
  return {
    blob: await response.blob(),
    wall_ms: header_number(response, 'X-Mellorin-Wall-Ms'),
    rtf: header_number(response, 'X-Mellorin-RTF')
  };
}
