// The page side of the native bridge, shared by every page: `halvane.invoke(command, args)` returns a
// promise of the command's JSON answer (rejected with its one-line error text), and `halvane.listen(event,
// fn)` subscribes to events that native code delivers with `halvane.deliverEvent`.
(function () {
  'use strict';
  const listeners = new Map();

  function errorText(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  }

  function invoke(command, args) {
    const handlers = window.webkit && window.webkit.messageHandlers;
    const bridge = handlers && handlers.halvane;
    if (!bridge) return Promise.reject('the native bridge is not available');
    const message = JSON.stringify({
      cmd: command,
      args: args || {},
      key: window.__halvaneBridgeKey,
      page: window.location.pathname,
    });
    return Promise.resolve(bridge.postMessage(message)).then(
      (text) => JSON.parse(text),
      (error) => { throw errorText(error); });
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

  window.halvane = { invoke, listen, deliverEvent, errorText };
})();
