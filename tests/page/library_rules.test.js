'use strict';
// The list of recordings against the disk, the processed mark and what a
// retention change would delete.
const test = require('node:test');
const assert = require('node:assert');
const rules = require('../../dist/js/library_rules.js');

const DIR = '/home/u/.local/share/Tervanholt/recordings/';
const unsaved = { path: DIR + 'recording_1.ogg', duration: 61, sizeBytes: 1000 };
const registered = { path: DIR + 'Weekly planning.ogg', meetingId: 'm-1', registered: true, duration: 5, sizeBytes: 10 };

test('each recording is checked where the program knows it', () => {
  assert.deepStrictEqual(rules.checkFor(unsaved), { command: 'read_recording_file', args: { filePath: unsaved.path } });
  assert.deepStrictEqual(rules.checkFor(registered), { command: 'get_meeting_local_recording', args: { meetingId: 'm-1' } });
  // A meeting id alone (neither registered nor queued) is not in the library yet.
  assert.strictEqual(rules.checkFor({ path: 'x.ogg', meetingId: 'm-2' }).command, 'read_recording_file');
});

test('a check marks a vanished recording missing and only then', () => {
  const cases = [
    // [item, outcome, missing, path, sizeBytes]
    [registered, { ok: { path: DIR + 'Renamed.ogg', sizeBytes: 77 } }, false, DIR + 'Renamed.ogg', 77],
    [registered, { ok: null }, true, registered.path, 10],
    [registered, { err: 'Database error: locked' }, undefined, registered.path, 10],
    [unsaved, { ok: new Uint8Array(42) }, false, unsaved.path, 42],
    [unsaved, { err: 'Failed to read recording file: No such file or directory (os error 2)' }, true, unsaved.path, 1000],
    [unsaved, { err: 'Failed to read recording file: Permission denied (os error 13)' }, undefined, unsaved.path, 1000],
    [Object.assign({}, unsaved, { missing: true }), { ok: new Uint8Array(5) }, false, unsaved.path, 5],
  ];
  for (const [item, outcome, missing, path, size] of cases) {
    const after = rules.afterCheck(item, outcome);
    assert.strictEqual(after.missing, missing, JSON.stringify(outcome));
    assert.strictEqual(after.path, path);
    assert.strictEqual(after.sizeBytes, size);
  }
  assert.notStrictEqual(rules.afterCheck(registered, { ok: null }), registered, 'the stored item is not changed in place');
});

test('reconciling says whether the list changed', () => {
  const gone = { err: 'Failed to read recording file: No such file or directory (os error 2)' };
  const same = rules.reconcile([unsaved, registered], [{ ok: new Uint8Array(1000) }, { ok: { path: registered.path, sizeBytes: 10 } }]);
  assert.strictEqual(same.changed, false);
  const changed = rules.reconcile([unsaved, registered], [gone, undefined]);
  assert.strictEqual(changed.changed, true);
  assert.deepStrictEqual(changed.list.map((i) => !!i.missing), [true, false]);
});

test('a recording is marked processed once its minutes are saved and its upload synced', () => {
  const base = { path: 'a.ogg', meetingId: 'm', minutesPath: '/m.md' };
  const cases = [
    [Object.assign({}, base, { registered: true }), true],
    [Object.assign({}, base, { registered: true, processed: true }), false],
    [Object.assign({}, base, { registered: true, minutesPath: undefined }), false],
    [Object.assign({}, base, { registered: true, missing: true }), false],
    [Object.assign({}, base, { queued: true }), false],
    [Object.assign({}, base, { queued: true, synced: true }), true],
    [Object.assign({}, base), false],
  ];
  for (const [item, due] of cases) assert.strictEqual(rules.processedDue(item), due, JSON.stringify(item));
});

test('a retention change counts the processed recordings it deletes now, and names them', () => {
  const now = 1_700_000_000;
  const day = 86400;
  const items = [
    { path: 'old.ogg', meetingId: 'a', registered: true, processed: true, registeredAt: now - 31 * day },
    { path: 'new.ogg', meetingId: 'b', registered: true, processed: true, registeredAt: now - 2 * day },
    { path: 'queued.ogg', meetingId: 'c', queued: true, processed: true, registeredAt: now - 40 * day },
    { path: 'up.ogg', meetingId: 'd', queued: true, synced: true, processed: true, registeredAt: now - 30 * day },
    { path: 'raw.ogg', meetingId: 'e', registered: true, registeredAt: now - 40 * day },
    { path: 'gone.ogg', meetingId: 'f', registered: true, processed: true, missing: true, registeredAt: now - 40 * day },
    { path: 'unsaved.ogg', processed: true },
  ];
  assert.strictEqual(rules.retentionDeletes(items, 'keep_until_deleted', now), 0);
  assert.strictEqual(rules.retentionDeletes(items, 'days30', now), 2);
  assert.strictEqual(rules.retentionDeletes(items, 'after_upload_and_transcription', now), 3);
  assert.deepStrictEqual(rules.retentionVictims(items, 'after_upload_and_transcription', now).map((i) => i.path),
    ['old.ogg', 'new.ogg', 'up.ogg']);
  assert.deepStrictEqual(rules.retentionVictims(items, 'days30', now).map((i) => i.path), ['old.ogg', 'up.ogg']);
  assert.deepStrictEqual(rules.retentionVictims(items, 'keep_until_deleted', now), []);
});

test('two takes of one minute are told apart by their names', () => {
  const format = require('../../dist/js/format.js');
  const minute = 1_700_000_040;  // 22:14:00 UTC
  // [file name, recorded at, name]
  const cases = [
    ['recording_1700000041.ogg', minute + 1, 'Recording of ' + format.dateTimeSeconds(minute + 1, 'en-GB')],
    ['recording_1700000047.ogg', minute + 7, 'Recording of ' + format.dateTimeSeconds(minute + 7, 'en-GB')],
    // The same second: the program numbered the file, the name follows it.
    ['recording_1700000047_1.ogg', minute + 7, 'Recording of ' + format.dateTimeSeconds(minute + 7, 'en-GB') + ' (2)'],
    ['recovered_1700000047_2.ogg', minute + 7, 'Recovered recording of ' + format.dateTimeSeconds(minute + 7, 'en-GB') + ' (3)'],
    // A number the program did not write stays the file's own.
    ['recording_1700000047_x.ogg', minute + 7, 'recording_1700000047_x'],
  ];
  const names = new Set();
  for (const [file, at, name] of cases) {
    const item = { path: DIR + file, recordedAt: at };
    assert.strictEqual(rules.displayName(item, 'en-GB'), name, file);
    assert.match(name, /\d:\d\d:0[17]\b|_x$/, 'the seconds are part of the name');
    names.add(rules.displayName(item, 'en-GB'));
    // The row says the time once, in the name.
    assert.strictEqual(rules.describe(item, 'en-GB').when, /_x$/.test(name) ? format.dateTime(at, 'en-GB') : '', file);
  }
  assert.strictEqual(names.size, cases.length);
});

test('a queued recording follows its newest upload entry, and offers Upload again after a failure or cancel', () => {
  const queued = { path: DIR + 'a.ogg', meetingId: 'm-1', queued: true, upload: 'pending' };
  const entry = (status, id) => ({ id: id || 'e-1', meetingId: 'm-1', status });
  // [item, entries (oldest first), upload, synced, newly synced, row's words, button]
  const cases = [
    [queued, [entry('uploading')], 'uploading', undefined, [], 'uploading', null],
    [queued, [entry('synced')], 'synced', true, [DIR + 'a.ogg'], 'uploaded', null],
    [queued, [entry('failed')], 'failed', undefined, [], 'upload failed', 'Upload again'],
    [queued, [entry('cancelled')], 'cancelled', undefined, [], 'upload cancelled', 'Upload again'],
    // Upload again made a new entry: the newest one speaks.
    [Object.assign({}, queued, { upload: 'cancelled' }), [entry('cancelled', 'e-1'), entry('pending', 'e-2')], 'pending', undefined, [],
      'queued for upload', null],
    // An uploaded recording stays uploaded when an old entry of it is cancelled.
    [Object.assign({}, queued, { upload: 'synced', synced: true }), [entry('cancelled')], 'cancelled', true, [], 'uploaded', null],
    // No entry (the queue forgot it): as it was.
    [queued, [], 'pending', undefined, [], 'queued for upload', null],
    // Not queued: entries of its meeting are not its own.
    [{ path: DIR + 'b.ogg', meetingId: 'm-1', registered: true }, [entry('failed')], undefined, undefined, [], 'in library', 'Upload'],
    [{ path: DIR + 'c.ogg' }, [], undefined, undefined, [], '', 'Upload'],
  ];
  for (const [item, entries, upload, synced, newlySynced, words, button] of cases) {
    const result = rules.afterEntries([item], entries);
    const after = result.list[0];
    const label = JSON.stringify([item, entries]);
    assert.strictEqual(after.upload, upload, label);
    assert.strictEqual(after.synced, synced, label);
    assert.deepStrictEqual(result.synced, newlySynced, label);
    assert.strictEqual(result.changed, after !== item, label);
    assert.strictEqual(rules.describe(after, 'en').status, words, label);
    assert.strictEqual(rules.uploadAction(after), button, label);
  }
  assert.strictEqual(rules.uploadAction(Object.assign({}, queued, { upload: 'failed', missing: true })), null, 'a lost file is not uploaded');
});

test('a row names the recording as the user knows it', () => {
  const row = rules.describe({ path: DIR + 'recording_1712.ogg', name: 'Weekly planning', duration: 3725, sizeBytes: 2_500_000,
    recordedAt: 1_700_000_000, registered: true, minutesPath: '/m.md' }, 'en-US');
  assert.strictEqual(row.name, 'Weekly planning');
  assert.strictEqual(row.length, '1:02:05');
  assert.strictEqual(row.size, '2.5 MB');
  assert.match(row.when, /2023/);
  assert.strictEqual(row.status, 'in library, minutes saved');
  assert.strictEqual(rules.describe({ path: DIR + 'Team sync.ogg', missing: true }, 'en').name, 'Team sync');
  // The program's timestamp names are never shown as such.
  assert.strictEqual(rules.displayName({ path: DIR + 'recording_1700000000.ogg', recordedAt: 1_700_000_000 }, 'en-GB'),
    'Recording of ' + require('../../dist/js/format.js').dateTimeSeconds(1_700_000_000, 'en-GB'));
  assert.match(rules.displayName({ path: DIR + 'recovered_1700000000.ogg', recordedAt: 1_700_000_000 }, 'en'), /^Recovered recording of /);
  assert.strictEqual(rules.displayName({ path: DIR + 'recording_17.ogg' }, 'en'), 'recording_17');
  const timed = rules.describe({ path: DIR + 'recording_1700000000.ogg', recordedAt: 1_700_000_000, duration: 2 }, 'en');
  assert.strictEqual(timed.when, '', 'the time is said once, in the name');
  assert.strictEqual(timed.length, '0:02');
  assert.match(rules.describe({ path: 'x.ogg', missing: true }, 'en').status, /^missing/);
});
