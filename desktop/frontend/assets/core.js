// The page side of the native bridge, shared by every page: `halvane.invoke(command, args)` returns a
// promise of the command's JSON answer (rejected with its one-line error text), and `halvane.listen(event,
// fn)` subscribes to events that native code delivers with `halvane.deliverEvent`. The shell reports moves
// of the page's own window as "window-moved" ({x, y}: its top-left corner in physical pixels), and an
// element marked `data-drag-region` moves the window while the left button is held on it. The texts the
// pages build markup from go through `halvane.escapeText`; lists show times and lengths with `timeText` and
// `durationText`.
(function () {
  'use strict';
  const listeners = new Map();
  const ENTITIES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' };

  const escapeText = (value) => String(value).replace(/[&<>"]/g, (c) => ENTITIES[c]);

  // The time of day for today, with the month and day for any other day.
  function timeText(atMs) {
    const at = new Date(atMs);
    const time = at.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
    if (at.toDateString() === new Date().toDateString()) return time;
    return `${at.toLocaleDateString([], { month: 'short' })} ${at.getDate()} ${time}`;
  }

  function durationText(seconds) {
    return seconds < 60 ? `${seconds}s` : `${Math.floor(seconds / 60)}m ${seconds % 60}s`;
  }

  function errorText(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  }

  function post(request) {
    const handlers = window.webkit && window.webkit.messageHandlers;
    const bridge = handlers && handlers.halvane;
    if (!bridge) return Promise.reject('the native bridge is not available');
    const message = JSON.stringify(Object.assign(request, {
      key: window.__halvaneBridgeKey,
      page: window.location.pathname,
    }));
    return Promise.resolve(bridge.postMessage(message)).then(
      (text) => JSON.parse(text),
      (error) => { throw errorText(error); });
  }

  function invoke(command, args) {
    return post({ cmd: command, args: args || {} });
  }

  function listen(event, handler) {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(handler);
    return () => listeners.get(event).delete(handler);
  }

  function deliverEvent(event, payload) {
    for (const handler of listeners.get(event) || []) {
      try {
        handler({ event, payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  // Only a press on the marked element itself counts, not on its children. The shell swallows the release
  // that ends a window move, so it reports the end and the release is given back to the page here.
  let dragTarget = null;
  document.addEventListener('mousedown', (event) => {
    const target = event.target;
    if (event.button !== 0 || !(target instanceof Element) || !target.hasAttribute('data-drag-region')) return;
    dragTarget = target;
    post({ group: 'window', cmd: 'start_dragging' }).catch(() => {});
  });
  window.addEventListener('mouseup', () => { dragTarget = null; }, true);
  listen('window-drag-ended', () => {
    if (!dragTarget) return;
    const target = dragTarget.isConnected ? dragTarget : document;
    dragTarget = null;
    target.dispatchEvent(new MouseEvent('mouseup', { bubbles: true, cancelable: true, button: 0 }));
  });

  window.halvane = { invoke, listen, deliverEvent, errorText, escapeText, timeText, durationText };
})();
