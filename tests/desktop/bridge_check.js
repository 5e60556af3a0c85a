'use strict';
// Runs the script the desktop shell puts into every page together with the
// page's transport (dist/js/ipc.js), against a script message handler with
// reply and a fetch() that behave as WebKit's do.
// Usage: node bridge_check.js BRIDGE.js IPC.js ; exits 0 when every check holds.
const fs = require('fs');
const vm = require('vm');
const assert = require('assert');

function page(withHandler) {
  const posted = [];
  const fetched = [];
  const window = {};
  if (withHandler) {
    window.webkit = { messageHandlers: { tervanholt: {
      postMessage: (text) => new Promise((resolve, reject) => posted.push({ text, resolve, reject })),
    } } };
  }
  const answers = new Map();  // url -> bytes, or a status number
  const context = vm.createContext({ window, JSON, Promise, Map, Set, Array, Object, Uint8Array, String, Error,
    atob: (s) => Buffer.from(s, 'base64').toString('latin1') });
  context.fetch = (url) => {
    fetched.push(url);
    const answer = answers.get(url);
    if (typeof answer === 'number') return Promise.resolve({ ok: false, status: answer });
    const buffer = vm.runInContext('(bytes) => new Uint8Array(bytes).buffer', context)(answer || []);
    return Promise.resolve({ ok: true, status: 200, arrayBuffer: () => Promise.resolve(buffer) });
  };
  vm.runInContext(fs.readFileSync(process.argv[2], 'utf8'), context);
  vm.runInContext(fs.readFileSync(process.argv[3], 'utf8'), context);
  return { window, posted, fetched, answers, ipc: window.__TERVANHOLT_IPC__ };
}

function request(p, i) { return JSON.parse(p.posted[i].text); }

(async () => {
  // Without the message handler (any window but the main one) nothing is provided.
  const bare = page(false);
  assert.strictEqual(bare.window.__TERVANHOLT_NATIVE__, undefined);
  await assert.rejects(bare.ipc.invoke('get_status'), (e) => /not connected/.test(e));

  const p = page(true);
  const native = p.window.__TERVANHOLT_NATIVE__;
  assert.strictEqual(typeof native.post, 'function');
  assert.throws(() => { p.window.__TERVANHOLT_NATIVE__ = { post: () => {} }; }, TypeError);
  assert.strictEqual(p.window.__TERVANHOLT_NATIVE__, native, 'the page cannot replace the bridge');

  // A result and an error object travel as JSON text in the reply.
  const status = p.ipc.invoke('get_status');
  assert.deepStrictEqual(request(p, 0), { id: request(p, 0).id, cmd: 'get_status', args: {} });
  p.posted[0].resolve(JSON.stringify({ id: request(p, 0).id, ok: 'idle' }));
  assert.strictEqual(await status, 'idle');

  const coded = p.ipc.invoke('delete_speaker_models');
  p.posted[1].resolve(JSON.stringify({ id: request(p, 1).id, err: { code: 'busy', message: 'm' } }));
  await assert.rejects(coded, (e) => e.code === 'busy');

  // Raw bytes: the reply names a one-time URL; the bytes arrive as a Uint8Array.
  const file = p.ipc.invoke('read_recording_file', { filePath: '/r.ogg' });
  p.answers.set('/__tervanholt_ipc__/bytes/abc', [0x4f, 0x67, 0, 0xff]);
  p.posted[2].resolve(JSON.stringify({ id: request(p, 2).id, bytesUrl: '/__tervanholt_ipc__/bytes/abc' }));
  assert.deepStrictEqual(Array.from(await file), [0x4f, 0x67, 0, 0xff]);
  assert.deepStrictEqual(p.fetched, ['/__tervanholt_ipc__/bytes/abc']);

  // Bytes that cannot be fetched (taken, expired) fail the call.
  const gone = p.ipc.invoke('read_recording_file', { filePath: '/r.ogg' });
  p.answers.set('/__tervanholt_ipc__/bytes/def', 404);
  p.posted[3].resolve(JSON.stringify({ id: request(p, 3).id, bytesUrl: '/__tervanholt_ipc__/bytes/def' }));
  await assert.rejects(gone, (e) => /could not be read: .*404/.test(e));

  // A message the native side refuses fails its call with the refusal.
  const refused = p.ipc.invoke('get_status');
  p.posted[4].reject(new Error('this page cannot call the program'));
  await assert.rejects(refused, (e) => e === 'this page cannot call the program');

  // Events and progress messages come in through the transport's receive().
  const seen = [];
  const listening = p.ipc.listen('menu-action', (x) => seen.push(x));
  p.posted[5].resolve(JSON.stringify({ id: request(p, 5).id, ok: 1 }));
  await listening;
  p.ipc.receive(JSON.stringify({ event: 'menu-action', payload: 'zoom-in' }));
  assert.deepStrictEqual(seen, ['zoom-in']);
  console.log('ok');
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
