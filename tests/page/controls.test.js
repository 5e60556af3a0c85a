'use strict';
// The recording controls, the conditions shown beside a recording, upload
// rows, the speaker-model line and the questions asked before a loss.
const test = require('node:test');
const assert = require('node:assert');
const record = require('../../dist/js/record_rules.js');
const queue = require('../../dist/js/queue_rules.js');
const privacy = require('../../dist/js/private_rules.js');
const dialogs = require('../../dist/js/dialogs.js');

test('controls work only in the states they act on', () => {
  const before = record.controls(null, false);
  assert.deepStrictEqual([before.record.disabled, before.pause.disabled, before.stop.disabled, before.cancel.disabled],
    [true, true, true, true], 'nothing acts before the first status');
  const idle = record.controls('idle', false);
  assert.deepStrictEqual([idle.record.disabled, idle.stop.disabled, idle.cancel.disabled], [false, true, true]);
  const live = record.controls('recording', false);
  assert.deepStrictEqual([live.record.disabled, live.pause.label, live.stop.disabled, live.sources.disabled],
    [true, 'Pause', false, true]);
  const paused = record.controls('paused', false);
  assert.deepStrictEqual([paused.pause.label, paused.pause.command, paused.pause.disabled], ['Resume', 'resume_recording', false]);
  assert.strictEqual(record.controls('recording', true).stop.disabled, true, 'no second stop while one runs');
  assert.strictEqual(record.controls('requesting_permission', false).record.disabled, true);
});

test('without a sound server Record cannot start and says why', () => {
  const reason = 'No sound server (PulseAudio or PipeWire) is reachable: Connection refused';
  const none = { hasMicrophone: false, hasSystemAudio: false, limitations: [reason, 'System audio requires a PulseAudio or PipeWire sound server'] };
  const cases = [
    [none, reason],
    [Object.assign({}, none, { limitations: [] }), record.NO_SOUND_SERVER],
    [{ hasMicrophone: true, hasSystemAudio: false, limitations: ['System audio requires a PulseAudio or PipeWire sound server'] }, null],
    [{ hasMicrophone: true, hasSystemAudio: true, limitations: ['System audio requires a PulseAudio or PipeWire sound server'] }, null],
    [{}, null],
    [null, null],
  ];
  for (const [capabilities, absence] of cases) {
    assert.strictEqual(record.soundServerAbsence(capabilities), absence, JSON.stringify(capabilities));
  }
  assert.strictEqual(record.permissionsSayNoSoundServer({ microphone: 'unavailable', system_audio: 'unavailable' }), true);
  assert.strictEqual(record.permissionsSayNoSoundServer({ microphone: 'granted', system_audio: 'unavailable' }), false);
  assert.strictEqual(record.permissionsSayNoSoundServer(null), false);

  const idle = record.controls('idle', false, reason);
  assert.deepStrictEqual([idle.record.disabled, idle.record.why], [true, reason]);
  assert.deepStrictEqual(record.controls('idle', false, null).record, { disabled: false, why: null });
  // A take under way goes on (with silence): its controls stay, and its banner speaks.
  const live = record.controls('recording', false, reason);
  assert.deepStrictEqual([live.record.why, live.stop.disabled, live.pause.disabled], [null, false, false]);
});

test('shortcuts map to their controls and nothing else', () => {
  const key = (k, more) => Object.assign({ key: k, ctrlKey: true, altKey: false, shiftKey: false, metaKey: false }, more);
  assert.strictEqual(record.shortcutFor(key('r')), 'record');
  assert.strictEqual(record.shortcutFor(key('P')), 'pause');
  assert.strictEqual(record.shortcutFor(key('s')), 'stop');
  assert.strictEqual(record.shortcutFor(key('r', { ctrlKey: false })), null);
  assert.strictEqual(record.shortcutFor(key('r', { shiftKey: true })), null);
  assert.strictEqual(record.shortcutFor(key('n')), null, 'the menu keeps its own accelerators');
});

test('conditions beside a recording leave when they end', () => {
  let c = record.noConditions();
  c = record.withCaptureError(c, 'Microphone capture failed: RecordingFailed("Lost the connection to the sound server: x")');
  c = record.withCaptureError(c, 'Could not save recorded audio to disk: No space left on device (os error 28). It is kept in memory until it can be written.');
  c = record.withCaptureError(c, 'Microphone stream error: device removed');
  assert.deepStrictEqual([c.soundServerDown, c.keptInMemory, c.problems.length], [true, true, 1]);
  // Silence while the server is away keeps the banner; sound ends it.
  c = record.withPoll(c, 'recording', { level: 0, peak: 0 });
  assert.strictEqual(c.soundServerDown, true);
  c = record.withPoll(c, 'recording', { level: 12, peak: 40 });
  assert.strictEqual(c.soundServerDown, false);
  c = record.withSaved(c);
  assert.strictEqual(c.keptInMemory, false);
  // A stop ends everything.
  c = record.withCaptureError(c, 'Maximum recording length reached (240 min). Recording stopped to save your audio.');
  assert.strictEqual(c.tooLong, true);
  assert.deepStrictEqual(record.withPoll(c, 'stopped', null), record.noConditions());
});

test('the sound-server banner follows what the engine says about the server', () => {
  const lost = 'Microphone capture failed: RecordingFailed("Lost the connection to the sound server: x")';
  const quiet = { level: 0, peak: 0 };
  // [the take records the computer's sound, then polls of {serverAbsent, systemCapturing}, banner after each]
  const cases = [
    // The engine says the server is gone, then back: the banner goes with it,
    // in a silent room too.
    [false, [[true, false, true], [false, false, false]]],
    // With the computer's sound, the server alone is not enough: its capture must be back.
    [true, [[true, false, true], [false, false, true], [false, true, false]]],
    // The engine saw nothing (the server came back at once): silence keeps the banner.
    [false, [[false, false, true], [false, false, true]]],
    [true, [[false, true, true]]],
  ];
  for (const [system, polls] of cases) {
    let c = record.noConditions();
    if (system) c = record.withPoll(c, 'recording', quiet, { serverAbsent: false, systemCapturing: true });
    c = record.withCaptureError(c, lost);
    polls.forEach(([serverAbsent, systemCapturing, down], i) => {
      c = record.withPoll(c, 'recording', quiet, { serverAbsent, systemCapturing });
      assert.strictEqual(c.soundServerDown, down, JSON.stringify([system, polls, i]));
    });
  }
  // The engine's word alone raises it, before any capture error.
  assert.strictEqual(record.withPoll(record.noConditions(), 'paused', null, { serverAbsent: true }).soundServerDown, true);
});

test('upload rows name the recording and say when sign-in is needed', () => {
  const entry = { meetingId: 'm-1', userId: 'u-1', status: 'pending', retryCount: 0, errorCategory: null,
    filePath: '/r/recording_9.ogg', fileName: 'u-1/m-1.ogg' };
  assert.strictEqual(queue.entryName(entry, [{ meetingId: 'm-1', path: '/r/x.ogg', name: 'Weekly planning' }]), 'Weekly planning');
  assert.strictEqual(queue.entryName(entry, []), 'recording_9');
  // [entry changes, the page's token marks, state, problem shown]
  const refused = { errorCategory: 'auth_expired', errorMessage: 'Auth token not available' };
  const checking = { retryCount: 5, maxRetries: 5, errorCategory: 'retriable',
    errorMessage: 'Upload interrupted too many times; checking the backend' };
  const cases = [
    [{}, [], 'waiting', ''],
    [{}, [['u-1', 'wanted']], 'needs sign-in', ''],
    [{}, [['u-2', 'wanted']], 'waiting', ''],
    [refused, [], 'needs sign-in', 'Auth token not available'],
    [refused, [['u-1', 'wanted']], 'needs sign-in', 'Auth token not available'],
    // A token handed since the refusal: the entry waits for its next try.
    [Object.assign({ retryCount: 1 }, refused), [['u-1', 'given']], 'waiting to try again', ''],
    [Object.assign({ retryCount: 1 }, refused), [['u-2', 'given']], 'needs sign-in', 'Auth token not available'],
    [{ status: 'synced' }, [['u-1', 'wanted']], 'uploaded', ''],
    [{ status: 'failed', errorCategory: 'network', errorMessage: 'HTTP error: 503' }, [['u-1', 'given']], 'failed', 'HTTP error: 503'],
    // Out of tries after interruptions: the queue looks the file up at the backend.
    [checking, [], 'checking whether it was uploaded', ''],
    [Object.assign({}, checking, { status: 'uploading' }), [], 'checking whether it was uploaded', ''],
    [Object.assign({}, checking, { errorCategory: 'auth_expired' }), [], 'needs sign-in', ''],
    [Object.assign({}, checking, { errorCategory: 'auth_expired' }), [['u-1', 'given']], 'checking whether it was uploaded', ''],
    [checking, [['u-1', 'wanted']], 'needs sign-in', ''],
    // The backend did not have it: that is a failure.
    [{ status: 'failed', retryCount: 5, errorCategory: 'permanent', errorMessage: 'Upload interrupted too many times' }, [],
      'failed', 'Upload interrupted too many times'],
  ];
  for (const [changes, marks, state, problem] of cases) {
    const e = Object.assign({}, entry, changes);
    const tokens = new Map(marks);
    assert.strictEqual(queue.entryState(e, tokens), state, JSON.stringify([changes, marks]));
    assert.strictEqual(queue.entryProblem(e, tokens), problem, JSON.stringify([changes, marks]));
  }
});

test('an ended upload says why, and only what can still act on it is offered', () => {
  const base = { id: 'e-1', meetingId: 'm-1', userId: 'u-1', retryCount: 0, maxRetries: 5, errorCategory: null, errorMessage: null };
  const deleted = { status: 'cancelled', errorMessage: 'Meeting was deleted — upload cancelled' };
  // [entry changes, last progress message kept, problem, retry, cancel]
  const cases = [
    [{ status: 'cancelled' }, deleted, 'Meeting was deleted — upload cancelled', true, false],
    // Cancelled by the user: the last message was of another state.
    [{ status: 'cancelled' }, { status: 'uploading', errorMessage: null }, '', true, false],
    [{ status: 'cancelled' }, undefined, '', true, false],
    [{ status: 'failed', errorMessage: 'Upload validation rejected by server' }, { status: 'failed', errorMessage: 'Validation rejected' },
      'Upload validation rejected by server', true, true],
    [{ status: 'failed' }, { status: 'failed', errorMessage: 'File missing' }, 'File missing', true, true],
    // A message about a state the entry has left says nothing of it now.
    [{ status: 'pending' }, deleted, '', true, true],
    [{ status: 'uploading' }, undefined, '', false, true],
    // Uploaded: no Cancel, which would only mark a file that stays uploaded.
    [{ status: 'synced' }, { status: 'synced', errorMessage: null }, '', false, false],
  ];
  for (const [changes, progress, problem, retry, cancel] of cases) {
    const e = Object.assign({}, base, changes);
    const label = JSON.stringify([changes, progress]);
    assert.strictEqual(queue.entryProblem(e, new Map(), progress), problem, label);
    assert.deepStrictEqual(queue.entryActions(e), { retry, cancel }, label);
  }
  const wording = require('../../dist/js/wording.js');
  assert.strictEqual(wording.plain('Meeting was deleted — upload cancelled').text,
    'The meeting is no longer on the server, so the upload was cancelled.');
  assert.match(wording.plain('File missing').text, /^The recording's file is no longer on this computer/);
  assert.match(wording.plain('Upload validation rejected by server').text, /^The server did not accept this upload\.$/);
});

test('the last progress message of each entry is kept while the queue lists it', () => {
  const day = 24 * 3600 * 1000;
  const now = 10 * day;
  let kept = queue.keptProgress({}, { entryId: 'e-1', meetingId: 'm', status: 'uploading', errorMessage: null, retryCount: 0 }, null, now);
  kept = queue.keptProgress(kept, { entryId: 'e-1', meetingId: 'm', status: 'cancelled', errorMessage: 'Meeting was deleted — upload cancelled' },
    null, now + 1);
  assert.deepStrictEqual(kept, { 'e-1': { status: 'cancelled', errorMessage: 'Meeting was deleted — upload cancelled', at: now + 1 } });
  kept = queue.keptProgress(kept, { entryId: 'e-2', status: 'pending', errorMessage: 'Auth token required' }, null, now + 2);
  // [ids listed, when, kept ids]
  const cases = [
    [['e-1', 'e-2'], now + 3, ['e-1', 'e-2']],
    // A listing asked for before an entry existed does not drop its message.
    [['e-1'], now + 3, ['e-1', 'e-2']],
    [[], now + day, ['e-1', 'e-2']],
    [['e-2'], now + 1 + day + 1, ['e-2']],
    [[], now + 2 * day, []],
  ];
  for (const [listed, when, ids] of cases) {
    assert.deepStrictEqual(Object.keys(queue.keptProgress(kept, null, listed, when)).sort(), ids, JSON.stringify([listed, when]));
  }
  assert.deepStrictEqual(queue.keptProgress({ old: { status: 'failed' } }, null, [], now), {}, 'a message without a time is old');
});

test('an upload is queued only with a signed-in user\'s token, outside maintenance', () => {
  const cases = [
    [null, /^Sign in/],
    [{ userId: '', token: '', paused: false }, /^Sign in/],
    [{ userId: '', token: '', paused: true }, /^Sign in/],
    [{ userId: 'u-1', token: 'at', paused: true }, /maintenance/],
    [{ userId: 'u-1', token: '', paused: false }, /renewed/],  // restored, the refresh not back yet
    [{ userId: 'u-1', token: 'at', paused: false }, null],
  ];
  for (const [account, held] of cases) {
    const said = queue.uploadHeldBack(account);
    if (held === null) assert.strictEqual(said, null);
    else assert.match(said, held, JSON.stringify(account));
  }
});

test('one speaker until the speaker models are installed', () => {
  const missing = { modelsInstalled: false, modelsBytes: 46_250_196, freeDiskBytes: 12_000_000_000,
    models: [{ partialBytes: 0 }, { partialBytes: 0 }] };
  assert.strictEqual(privacy.speakers('3', missing), 1);
  assert.strictEqual(privacy.speakers('3', { modelsInstalled: true }), 3);
  assert.strictEqual(privacy.speakers('99', { modelsInstalled: true }), 10);
  assert.strictEqual(privacy.modelsLine(missing, 'en'), 'Speaker labels need the speaker models (46 MB download, 12 GB free).');
  assert.strictEqual(privacy.modelsLine(Object.assign({}, missing, { freeDiskBytes: null, models: [{ partialBytes: 5_000_000 }] }), 'en'),
    'Speaker labels need the speaker models (46 MB download); 5.0 MB already downloaded.');
  assert.strictEqual(privacy.modelsLine({ modelsInstalled: true }, 'en'), '');
});

test('a running transcription says its stage once, and a run without a transcript says what stays', () => {
  const stages = [
    ['decoding', 'Reading the recording…'],
    ['preparing', 'Preparing to transcribe…'],
    ['transcribing', 'Transcribing…'],
    ['speakers', 'Telling the speakers apart…'],
    ['', 'Transcribing…'],
    ['something new', 'Transcribing…'],
  ];
  for (const [stage, line] of stages) assert.strictEqual(privacy.progressLine(stage), line, stage);

  const refused = { code: 'locale_unsupported', message: "This computer can't transcribe de-DE on the device" };
  // [error, an earlier transcript, sentence, detail]
  const runs = [
    [refused, true, "This computer can't transcribe de-DE on the device. The earlier transcript is kept.",
      "This computer can't transcribe de-DE on the device [locale_unsupported]"],
    [refused, false, "This computer can't transcribe de-DE on the device.", "This computer can't transcribe de-DE on the device [locale_unsupported]"],
    [{ code: 'cancelled', message: 'Transcription cancelled' }, true, 'The transcription was cancelled. The earlier transcript is kept.', ''],
    [{ code: 'cancelled', message: 'Transcription cancelled' }, false, 'The transcription was cancelled.', ''],
    [{ code: 'engine_crashed', message: 'exit status: 1' }, true, 'The transcription stopped unexpectedly. Try again. The earlier transcript is kept.',
      'exit status: 1 [engine_crashed]'],
  ];
  const wording = require('../../dist/js/wording.js');
  for (const [e, kept, text, detail] of runs) {
    const said = privacy.runFailure(e, kept);
    assert.deepStrictEqual(wording.plain(said), { text, detail }, JSON.stringify([e, kept]));
  }
});

test('every question defaults to its safe answer and reads its answer strictly', () => {
  const questions = [dialogs.closeDuringRecording('recording'), dialogs.deleteRecording('Weekly planning', 65),
    dialogs.discardRecording(3), dialogs.discardRecovery('today', 120), dialogs.retentionChange([{ name: 'A', uploaded: false }], 'en')];
  for (const q of questions) {
    assert.strictEqual(q.default, q.cancel);
    assert.ok(q.buttons.some((b) => b.id === q.cancel));
    assert.deepStrictEqual(JSON.parse(dialogs.encode(q)), q);
    assert.strictEqual(dialogs.decode(null, q), q.cancel);
    assert.strictEqual(dialogs.decode('nonsense', q), q.cancel);
  }
  const close = dialogs.closeDuringRecording('recording');
  assert.deepStrictEqual(close.buttons.map((b) => b.label), ['Cancel', 'Keep for recovery', 'Stop and save']);
  assert.strictEqual(dialogs.decode('stop', close), 'stop');
  assert.strictEqual(dialogs.deleteRecording('Weekly planning', 65).message, 'Delete “Weekly planning” (1:05)?');
  // What loses something says so in its style; the safe answer never does.
  for (const q of questions.slice(1)) {
    assert.deepStrictEqual(q.buttons.map((b) => b.style || ''), ['', 'destructive'], q.message);
  }
  assert.ok(close.buttons.every((b) => !b.style), 'closing keeps or saves the recording either way');
});

test('a retention change says how many recordings lose their only copy, and names a few', () => {
  const up = (name) => ({ name, uploaded: true });
  const local = (name) => ({ name, uploaded: false });
  // [recordings, message, first line of the detail, names listed]
  const cases = [
    [[local('Weekly planning')], 'Delete 1 recording from this computer now?',
      '1 recording will be deleted. It was never uploaded: this computer has its only copy. Its minutes stay.',
      ['• Weekly planning (never uploaded)']],
    [[up('Standup'), local('Weekly planning')], 'Delete 2 recordings from this computer now?',
      '2 recordings will be deleted. 1 of them was never uploaded: this computer has its only copy. Their minutes stay.',
      ['• Standup', '• Weekly planning (never uploaded)']],
    [[up('A'), local('B'), local('C')], 'Delete 3 recordings from this computer now?',
      '3 recordings will be deleted. 2 of them were never uploaded: this computer has their only copies. Their minutes stay.',
      ['• A', '• B (never uploaded)', '• C (never uploaded)']],
    [[local('A'), local('B')], 'Delete 2 recordings from this computer now?',
      '2 recordings will be deleted. They were never uploaded: this computer has their only copies. Their minutes stay.',
      ['• A (never uploaded)', '• B (never uploaded)']],
    [[up('A')], 'Delete 1 recording from this computer now?', '1 recording will be deleted. It is uploaded. Its minutes stay.', ['• A']],
    // More than five: counted, not named.
    [['1', '2', '3', '4', '5', '6'].map(local), 'Delete 6 recordings from this computer now?',
      '6 recordings will be deleted. They were never uploaded: this computer has their only copies. Their minutes stay.', []],
    [['1', '2', '3', '4', '5'].map(up), 'Delete 5 recordings from this computer now?',
      '5 recordings will be deleted. They are all uploaded. Their minutes stay.', ['• 1', '• 2', '• 3', '• 4', '• 5']],
  ];
  for (const [recordings, message, first, names] of cases) {
    const q = dialogs.retentionChange(recordings, 'en');
    assert.strictEqual(q.message, message);
    assert.deepStrictEqual(q.detail.split('\n'), [first].concat(names));
    assert.deepStrictEqual(q.buttons, [{ id: 'cancel', label: 'Cancel' }, { id: 'delete', label: 'Delete', style: 'destructive' }]);
    assert.strictEqual(q.default, 'cancel');
  }
});

test('the offer to recover tells a take kept at quitting from one cut short', () => {
  const at = 1_700_000_000;
  const on = ' on ' + require('../../dist/js/format.js').dateTime(at, 'en');
  const cases = [
    [{ duration: 65, savedAt: at, keptBecause: null }, 'A recording of 1:05 was cut short' + on + '. Recover it to keep it, or discard it.'],
    [{ duration: 65, savedAt: at }, 'A recording of 1:05 was cut short' + on + '. Recover it to keep it, or discard it.'],
    [{ duration: 65, savedAt: at, keptBecause: 'app exit' }, 'A recording of 1:05 was kept when Tervanholt quit' + on +
      '. Recover it to keep it, or discard it.'],
    [{ duration: 5, savedAt: at, keptBecause: 'window closed' }, 'A recording of 0:05 was kept when the window was closed' + on +
      '. Recover it to keep it, or discard it.'],
    [{ duration: 5, savedAt: 0, keptBecause: 'app exit' }, 'A recording of 0:05 was kept when Tervanholt quit. Recover it to keep it, or discard it.'],
  ];
  for (const [info, line] of cases) assert.strictEqual(record.recoveryLine(info, 'en'), line, JSON.stringify(info));
});

test('zoom steps stop at their ends and the empty menu items say so', () => {
  const menu = require('../../dist/js/menu_rules.js');
  assert.strictEqual(menu.zoomAfter(1, 'zoom-in'), 1.1);
  assert.strictEqual(menu.zoomAfter(1, 'zoom-out'), 0.9);
  assert.strictEqual(menu.zoomAfter(2, 'zoom-in'), 2);
  assert.strictEqual(menu.zoomAfter(0.5, 'zoom-out'), 0.5);
  assert.strictEqual(menu.zoomAfter(1.3, 'zoom-out'), 1.25, 'an odd stored zoom falls onto the steps');
  assert.strictEqual(menu.zoomAfter(1.75, 'zoom-actual'), 1);
  assert.strictEqual(menu.zoomAfter('junk', 'close-window'), 1);
  for (const id of ['new-project', 'import-audio', 'documentation-unavailable']) assert.match(menu.notice(id), /\.$/);
  assert.strictEqual(menu.notice('zoom-in'), null);
});
