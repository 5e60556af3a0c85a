'use strict';
// Wording: sizes, counts and dates in the user's locale, and errors in one
// plain sentence with the system's exact text kept as the detail.
const test = require('node:test');
const assert = require('node:assert');
const format = require('../../dist/js/format.js');
const wording = require('../../dist/js/wording.js');

test('counts, sizes and dates follow the locale', () => {
  assert.strictEqual(format.count(1, 'file', 'files', 'en'), '1 file');
  assert.strictEqual(format.count(0, 'file', 'files', 'en'), '0 files');
  assert.strictEqual(format.count(2, 'file', 'files', 'en'), '2 files');
  assert.strictEqual(format.count(1234, 'file', 'files', 'de-DE'), '1.234 files');
  assert.strictEqual(format.bytes(1, 'en'), '1 byte');
  assert.strictEqual(format.bytes(999, 'en'), '999 bytes');
  assert.strictEqual(format.bytes(46_250_196, 'en'), '46 MB');
  assert.strictEqual(format.bytes(2_500_000, 'de-DE'), '2,5 MB');
  assert.strictEqual(format.bytes(null, 'en'), '?');
  assert.strictEqual(format.dateTime(0, 'en'), '');
  assert.strictEqual(format.dateTime(1_700_000_000, 'en-GB', 'UTC'), '14 Nov 2023, 22:13');
  assert.strictEqual(format.duration(59.9), '0:59');
  // A bare environment's locale is no language tag: the default locale stands in.
  for (const tag of ['C', 'C.UTF-8', '', undefined]) {
    assert.strictEqual(format.count(2, 'file', 'files', tag), '2 files');
    assert.notStrictEqual(format.dateTime(1_700_000_000, tag), '');
    assert.match(format.bytes(2_500_000, tag), /^2.5 MB$/);
  }
  assert.strictEqual(format.stem('/r/recording_1.ogg'), 'recording_1');
  assert.strictEqual(format.stem('/r/.ogg'), '.ogg');
});

test('system texts become plain sentences and stay available as the detail', () => {
  const cases = [
    ['Storage is full', /^Recording needs at least 2\.1 GB of free space in \/data\/recordings\. /],
    ['Recording error: Failed to write chunk: No space left on device (os error 28)', /^The disk is full\./],
    ['Microphone capture failed: RecordingFailed("Lost the connection to the sound server: Connection terminated")', /^The sound server stopped\.$/],
    ['Failed to read recording file: No such file or directory (os error 2)', /^The recording file is missing\./],
    ['HTTP error: error sending request for url (https://x.example/rest/v1/meetings)', /^The server could not be reached\./],
    ['Access denied: path is outside the recordings directory', /recordings folder/],
    ['Already recording', /^A recording is already running\.$/],
    ['Auth expired', /sign-in has expired/],
    ['Auth token not available', /^Uploading waits for you to sign in\.$/],
    ['Tervanholt is not connected: open this page in the program', /not connected/],
    ['something nobody foresaw', /^Something went wrong\./],
  ];
  for (const [raw, sentence] of cases) {
    const said = wording.plain(raw, { folder: '/data/recordings', locale: 'en' });
    assert.match(said.text, sentence, raw);
    assert.strictEqual(said.detail, raw, 'the exact text stays one click away');
    assert.doesNotMatch(said.text, /os error|RecordingFailed|HTTP error/);
  }
  assert.match(wording.plain('Storage is full', {}).text, /on the disk that holds the recordings folder/);
  // The page's own sentences pass as they are, with nothing behind them.
  assert.deepStrictEqual(wording.plain(wording.said('Sign in to upload recordings.')), { text: 'Sign in to upload recordings.', detail: '' });
  // A sentence of the page's own may keep the system's text behind it.
  assert.deepStrictEqual(wording.plain(wording.said('Sign-in is not available.', { message: 'HTTP 404' })),
    { text: 'Sign-in is not available.', detail: 'HTTP 404' });
  assert.deepStrictEqual(wording.plain(wording.said('Sign-in was cancelled.', '')), { text: 'Sign-in was cancelled.', detail: '' });
});

test('the sound server and device texts of the capture say what happens to the take', () => {
  const record = require('../../dist/js/record_rules.js');
  // [the native text, its sentence, whether it is the sound server's loss]
  const cases = [
    ['No sound server (PulseAudio or PipeWire) is reachable: Connection refused',
      /^No sound server is running \(PulseAudio or PipeWire\), so nothing can be recorded\. Recording works again once it is back\.$/, true],
    ['Microphone stream error: the input device is no longer available (No such entity)',
      /^The microphone was disconnected\. The recording takes in silence for it until it is back\.$/, false],
    ['System audio stream error: the output device is no longer available (No such entity)',
      /^The speakers were disconnected\. The computer's sound is now recorded from the current output\.$/, false],
    ['Microphone capture failed: InitializationError("No default audio input device found")',
      /^No microphone was found\. The recording takes in silence for it until one is connected\.$/, false],
    ['System audio capture failed: InitializationError("No default audio output device found")',
      /^No speakers or other sound output were found/, false],
    // A stream that broke otherwise is still the server's.
    ['Microphone stream error: Connection terminated', /^The sound server stopped\.$/, true],
    ['System audio capture failed: InitializationError("Cannot connect to the sound server: Connection refused")',
      /^The sound server stopped\.$/, true],
  ];
  for (const [raw, sentence, serverLost] of cases) {
    const said = wording.plain(raw, { locale: 'en' });
    assert.match(said.text, sentence, raw);
    assert.strictEqual(said.detail, raw);
    assert.strictEqual(wording.soundServerLost(raw), serverLost, raw);
    // A device's loss is listed with the take's problems; the server's is its banner.
    const c = record.withCaptureError(record.noConditions(), raw);
    assert.deepStrictEqual([c.soundServerDown, c.problems], serverLost ? [true, []] : [false, [raw]], raw);
  }
  assert.match(wording.plain('Upload interrupted too many times').text, /^The upload was interrupted too many times .* Retry/);
});

test('transcription failures are worded by their code', () => {
  const cases = [
    [{ code: 'insufficient_disk', message: 'Not enough free disk space: 50875216 bytes needed, 1000 free' },
      'Not enough free space: 51 MB needed, 1.0 kB free.'],
    [{ code: 'download', message: 'Download failed: the download was interrupted' }, /interrupted\. Try again to go on/],
    [{ code: 'download', message: 'Download failed: Could not resolve host: huggingface.example' }, /could not be reached/],
    [{ code: 'download', message: 'Download failed: server answered 416 Range Not Satisfiable' }, /refused/],
    [{ code: 'hash_mismatch', message: 'The downloaded file did not match its checksum, so it was deleted' }, /damaged/],
    [{ code: 'model_missing', message: 'The speaker models are not downloaded yet' }, /speaker models/],
    [{ code: 'cancelled', message: 'Cancelled' }, 'Cancelled.'],
    [{ code: 'locale_unsupported', message: "This computer can't transcribe fr-FR on the device" },
      "This computer can't transcribe fr-FR on the device."],
    [{ code: 'download', message: 'Download failed: this build has no SHA-256 digest for the model segmentation' },
      /cannot check the speaker models/],
  ];
  for (const [error, sentence] of cases) {
    const said = wording.plain(error, { locale: 'en' });
    if (typeof sentence === 'string') assert.strictEqual(said.text, sentence);
    else assert.match(said.text, sentence);
    assert.strictEqual(said.detail, error.message + ' [' + error.code + ']');
  }
});
