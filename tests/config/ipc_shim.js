'use strict';
// Drives the page's transport shim (dist/js/ipc.js) the way the shell's
// native side does: requests arrive through __TERVANHOLT_NATIVE__.post, and
// answers, events and progress messages go back through receive().
// Usage: node ipc_shim.js PATH/TO/ipc.js ; exits 0 when every check holds.
const fs = require('fs');
const vm = require('vm');
const assert = require('assert');

const posted = [];
const window = {};
const context = vm.createContext({ window, atob: (s) => Buffer.from(s, 'base64').toString('latin1'), JSON, Promise,
  Map, Set, Array, Object, Uint8Array, String });
vm.runInContext(fs.readFileSync(process.argv[2], 'utf8'), context);
const ipc = window.__TERVANHOLT_IPC__;

function lastRequest() { return JSON.parse(posted[posted.length - 1]); }

(async () => {
  // Without a native side every call fails at once.
  await assert.rejects(ipc.invoke('get_status'), (e) => /not connected/.test(e));

  window.__TERVANHOLT_NATIVE__ = { post: (text) => posted.push(text) };

  // A result, an error text, an error object and raw bytes.
  const status = ipc.invoke('get_status');
  assert.deepStrictEqual(lastRequest(), { id: lastRequest().id, cmd: 'get_status', args: {} });
  ipc.receive({ id: lastRequest().id, ok: 'idle' });
  assert.strictEqual(await status, 'idle');

  const failing = ipc.invoke('retry_upload', { entryId: 'e1' });
  assert.deepStrictEqual(lastRequest().args, { entryId: 'e1' });
  ipc.receive(JSON.stringify({ id: lastRequest().id, err: 'Database error: locked' }));
  await assert.rejects(failing, (e) => e === 'Database error: locked');

  const coded = ipc.invoke('delete_speaker_models');
  ipc.receive({ id: lastRequest().id, err: { code: 'busy', message: 'Another private transcription is already running' } });
  await assert.rejects(coded, (e) => e.code === 'busy');

  const bytes = ipc.invoke('read_recording_file', { filePath: '/r.ogg' });
  ipc.receive({ id: lastRequest().id, bytes: Buffer.from([0x4f, 0x67, 0x67, 0x53]).toString('base64') });
  assert.deepStrictEqual(Array.from(await bytes), [0x4f, 0x67, 0x67, 0x53]);

  // The desktop hands raw bytes over as an ArrayBuffer of the page's own realm.
  const buffered = ipc.invoke('read_recording_file', { filePath: '/r.ogg' });
  const buffer = vm.runInContext('new Uint8Array([0x4f, 0x67, 0, 0xff]).buffer', context);
  ipc.receive({ id: lastRequest().id, bytes: buffer });
  assert.deepStrictEqual(Array.from(await buffered), [0x4f, 0x67, 0, 0xff]);

  const nothing = ipc.invoke('cancel_transcription');
  ipc.receive({ id: lastRequest().id, ok: null });
  assert.strictEqual(await nothing, null);

  // Answers out of order reach their own calls; an unknown id is ignored.
  const a = ipc.invoke('get_progress');
  const idA = lastRequest().id;
  const b = ipc.invoke('get_audio_level');
  const idB = lastRequest().id;
  ipc.receive({ id: 999999, ok: 'stray' });
  ipc.receive({ id: idB, ok: 'B' });
  ipc.receive({ id: idA, ok: 'A' });
  assert.deepStrictEqual(await Promise.all([a, b]), ['A', 'B']);

  // Events: registered through the event plugin, delivered by name.
  const seen = [];
  const listening = ipc.listen('upload:stats', (p) => seen.push(p));
  const listenRequest = lastRequest();
  assert.strictEqual(listenRequest.cmd, 'plugin:event|listen');
  assert.strictEqual(listenRequest.args.event, 'upload:stats');
  ipc.receive({ id: listenRequest.id, ok: 7 });
  const unlisten = await listening;
  ipc.receive({ event: 'upload:stats', payload: { stats: { total: 1 } } });
  ipc.receive({ event: 'menu-action', payload: 'zoom-in' });
  assert.deepStrictEqual(seen, [{ stats: { total: 1 } }]);
  const stopping = unlisten();
  assert.deepStrictEqual(lastRequest().args, { event: 'upload:stats', eventId: 7 });
  assert.strictEqual(lastRequest().cmd, 'plugin:event|unlisten');
  ipc.receive({ id: lastRequest().id, ok: null });
  await stopping;
  ipc.receive({ event: 'upload:stats', payload: { stats: { total: 2 } } });
  assert.strictEqual(seen.length, 1);

  // A refused listen leaves no listener behind.
  const refused = ipc.listen('deep-link-received', () => seen.push('x'));
  ipc.receive({ id: lastRequest().id, err: 'command plugin:event|listen not allowed for window oauth' });
  await assert.rejects(refused);
  ipc.receive({ event: 'deep-link-received', payload: 'tervanholt://x' });
  assert.strictEqual(seen.length, 1);

  // Progress channels: sent as {"channel": N}, messages in order, none after close().
  const messages = [];
  const channel = ipc.channel((m) => messages.push(m));
  const transcribing = ipc.invoke('transcribe_recording', { filePath: '/r.ogg', speakers: 2, locale: null, onProgress: channel });
  const request = lastRequest();
  assert.deepStrictEqual(request.args.onProgress, { channel: channel.channel });
  ipc.receive({ channel: channel.channel, message: { stage: 'decoding', fraction: 0.1 } });
  ipc.receive({ channel: channel.channel, message: { stage: 'speech', fraction: 0.5 } });
  ipc.receive({ channel: channel.channel + 1, message: 'other' });
  ipc.receive({ id: request.id, ok: { text: 'hi' } });
  assert.deepStrictEqual(await transcribing, { text: 'hi' });
  channel.close();
  ipc.receive({ channel: channel.channel, message: 'late' });
  assert.deepStrictEqual(messages, [{ stage: 'decoding', fraction: 0.1 }, { stage: 'speech', fraction: 0.5 }]);

  // A native side that throws fails the call, not the page.
  window.__TERVANHOLT_NATIVE__ = { post: () => { throw new Error('gone'); } };
  await assert.rejects(ipc.invoke('get_status'), (e) => /gone/.test(e));
  console.log('ok');
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
