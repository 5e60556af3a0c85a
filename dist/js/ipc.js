'use strict';
/*
 * window.__TERVANHOLT_IPC__: the page's one transport to the program.
 *
 * The native side (the shell's web view) provides, before the page's own
 * scripts run, in a script carrying the page's nonce:
 *
 *   window.__TERVANHOLT_NATIVE__ = { post(text) { ... } }
 *
 *   post() takes one request as JSON text:
 *     {"id": N, "cmd": NAME, "args": {...}}
 *   N is a number unique within the page. The calling window is the web view
 *   that posted the request; the page never names it.
 *
 * The native side hands everything back by calling
 *
 *   window.__TERVANHOLT_IPC__.receive(message)
 *
 *   with one object (or its JSON text), exactly one of:
 *     {"id": N, "ok": VALUE}          the command's result
 *     {"id": N, "err": VALUE}         the command's error: a text, or an
 *                                     object {code, message}
 *     {"id": N, "bytes": B}           a result that is raw bytes: B is an
 *                                     ArrayBuffer, or its base64 text
 *     {"event": NAME, "payload": V}   an application-wide event
 *     {"channel": N, "message": V}    one message on progress channel N
 *   Every request gets exactly one of the first three. These are the lines
 *   of the headless front's protocol, one object per call.
 *
 * What the page uses:
 *   invoke(cmd, args) -> Promise: resolves with the result (a Uint8Array for
 *     raw bytes), rejects with the error value. Names "plugin:{area}|{command}"
 *     reach the shell and its plugins.
 *   listen(event, callback) -> Promise of a function that stops listening.
 *     The page registers through "plugin:event|listen"; every application
 *     event reaches receive(), and callback(payload) runs for each one of
 *     that name.
 *   channel(callback) -> a progress channel: pass it as a command's progress
 *     argument (it is sent as {"channel": N}); callback(message) runs for each
 *     message, in order. close() stops delivery.
 */
(function () {
  const pending = new Map();
  const listeners = new Map();
  const channels = new Map();
  let nextId = 1;
  let nextChannel = 1;
  let nextHandler = 1;

  function native() {
    const n = window.__TERVANHOLT_NATIVE__;
    return n && typeof n.post === 'function' ? n : null;
  }

  function decodeBase64(text) {
    const raw = atob(text);
    const bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    return bytes;
  }

  function invoke(cmd, args) {
    const n = native();
    if (!n) return Promise.reject('Tervanholt is not connected: open this page in the program');
    const id = nextId++;
    return new Promise(function (resolve, reject) {
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        n.post(JSON.stringify({ id: id, cmd: cmd, args: args || {} }));
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  }

  function receive(message) {
    const m = typeof message === 'string' ? JSON.parse(message) : message;
    if (!m || typeof m !== 'object') return;
    if ('id' in m && m.id !== null) {
      const call = pending.get(m.id);
      if (!call) return;
      pending.delete(m.id);
      if ('err' in m) call.reject(m.err);
      else if ('bytes' in m) call.resolve(m.bytes instanceof ArrayBuffer ? new Uint8Array(m.bytes) : decodeBase64(m.bytes));
      else call.resolve(m.ok === undefined ? null : m.ok);
    } else if ('event' in m) {
      const set = listeners.get(m.event);
      if (set) for (const entry of Array.from(set)) entry.callback(m.payload);
    } else if ('channel' in m) {
      const callback = channels.get(m.channel);
      if (callback) callback(m.message);
    }
  }

  async function listen(event, callback) {
    const handler = nextHandler++;
    const entry = { callback: callback, eventId: null };
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(entry);
    try {
      entry.eventId = await invoke('plugin:event|listen', { event: event, handler: handler });
    } catch (e) {
      listeners.get(event).delete(entry);
      throw e;
    }
    return function unlisten() {
      const set = listeners.get(event);
      if (!set || !set.delete(entry)) return Promise.resolve(null);
      return invoke('plugin:event|unlisten', { event: event, eventId: entry.eventId });
    };
  }

  function channel(callback) {
    const id = nextChannel++;
    channels.set(id, callback);
    return {
      channel: id,
      close: function () { channels.delete(id); },
      toJSON: function () { return { channel: id }; },
    };
  }

  window.__TERVANHOLT_IPC__ = Object.freeze({ invoke: invoke, listen: listen, channel: channel, receive: receive });
})();
