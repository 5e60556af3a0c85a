'use strict';
// What the page tells the user when something fails: one plain sentence, and
// the system's exact text kept as the detail the user can open.
(function (api) {
  if (typeof module === 'object' && module.exports) module.exports = api;
  else (window.Tervanholt = window.Tervanholt || {}).wording = api;
})((function () {
  const format = typeof module === 'object' ? require('./format.js') : window.Tervanholt.format;

  // The free space a recording must find before it starts.
  const RECORDING_FREE_BYTES = 2 * 1024 * 1024 * 1024;

  // The system's text, as exactly as it came.
  function systemText(e) {
    if (e === null || e === undefined) return '';
    if (typeof e === 'string') return e;
    if (typeof e === 'object' && typeof e.message === 'string') return e.code ? e.message + ' [' + e.code + ']' : e.message;
    return String(e);
  }

  const SOUND_SERVER_LOST = /Lost the connection to the sound server|Connection refused|Connection terminated|sound server/i;

  // Texts of the recording, library and upload commands, first match wins.
  // `context.folder` names the recordings folder where a sentence needs it.
  const RULES = [
    [/^Storage is full$/, function (m, c) {
      return 'Recording needs at least ' + format.bytes(RECORDING_FREE_BYTES, c.locale) + ' of free space' +
        (c.folder ? ' in ' + c.folder : ' on the disk that holds the recordings folder') + '. Free some space and try again.';
    }],
    [/\(os error 28\)|No space left on device/, 'The disk is full. Free some space and try again.'],
    [/^Permission denied for microphone/, 'Tervanholt is not allowed to use the microphone.'],
    [/^Permission denied for system audio/, 'Tervanholt is not allowed to record the computer\'s sound.'],
    [/^System audio capture is not available/, 'The computer\'s sound cannot be recorded here. Record the microphone only.'],
    [/^No audio input device found/, 'No microphone was found. Connect one and try again.'],
    // The sound server and the devices as the capture finds them; a take
    // goes on through each of these, with silence for what it cannot hear.
    [/^No sound server \(PulseAudio or PipeWire\) is reachable/,
      'No sound server is running (PulseAudio or PipeWire), so nothing can be recorded. Recording works again once it is back.'],
    [/^Microphone stream error: the input device is no longer available/,
      'The microphone was disconnected. The recording takes in silence for it until it is back.'],
    [/^System audio stream error: the output device is no longer available/,
      'The speakers were disconnected. The computer\'s sound is now recorded from the current output.'],
    [/No default audio input device found/,
      'No microphone was found. The recording takes in silence for it until one is connected.'],
    [/No default audio output device found/,
      'No speakers or other sound output were found, so the computer\'s sound is not recorded until one is connected.'],
    [/^Audio device is busy/, 'The microphone is busy or unavailable.'],
    [/^Already recording/, 'A recording is already running.'],
    [/^Recording not active/, 'No recording is running.'],
    [/^File size exceeds limit/, 'The recording is too large for one file. It is kept and can be recovered at the next start.'],
    [/Maximum recording (duration exceeded|length reached)/, 'The recording reached its length limit and stopped taking in sound.'],
    [SOUND_SERVER_LOST, 'The sound server stopped.'],
    [/Could not save recorded audio to disk/, 'Recorded sound could not be written to disk. It is kept in memory until it can be.'],
    [/This recording is still running/, 'This recording is still running.'],
    [/No recovery data found/, 'Nothing of this recording could be recovered.'],
    [/^Failed to read recording file: .*\(os error 2\)$|^File not found: /, 'The recording file is missing. It was moved or deleted outside Tervanholt.'],
    [/^Access denied/, 'Tervanholt only works with files in its recordings folder.'],
    [/^Recordings directory unavailable|^Could not open the recordings folder/, 'The recordings folder cannot be opened.'],
    [/This meeting's recording (isn't|is no longer) on this computer/, 'This recording is no longer on this computer.'],
    [/This recording belongs to a meeting and is kept/, 'This recording is kept in the library and cannot be discarded.'],
    [/^Could not show the recording/, 'The file manager could not be opened.'],
    // The upload queue's own words for an entry it gave up or cancelled.
    [/^Meeting was deleted/, 'The meeting is no longer on the server, so the upload was cancelled.'],
    [/^Audio file no longer exists on disk$|^File missing$/,
      'The recording\'s file is no longer on this computer, so it could not be uploaded.'],
    [/^Upload validation rejected by server$|^Validation rejected$/,
      'The server did not accept this upload.'],
    [/^Upload interrupted too many times$/, 'The upload was interrupted too many times and the server does not have it. Retry to send it again.'],
    [/^Auth expired$/, 'Your sign-in has expired. Sign in again to go on uploading.'],
    [/^Auth token not available$/, 'Uploading waits for you to sign in.'],
    [/^HTTP error: /, 'The server could not be reached. Check the connection; the upload is tried again later.'],
    [/^Duplicate: /, 'This meeting was already uploaded.'],
    [/^Database error: /, 'Tervanholt\'s library database could not be used.'],
    [/^IO error: |^Failed to (read|delete) recording file/, 'A file could not be read or written.'],
    [/not found|not managed/, 'This part of Tervanholt is not available right now.'],
    [/not connected/, 'This page is not connected to Tervanholt.'],
  ];

  // Texts of the private transcription and the speaker models, by code.
  function transcribeText(e, c) {
    const detail = String(e.message || '');
    switch (e.code) {
      case 'unavailable': return 'Speech recognition is not available on this computer.';
      case 'locale_unsupported':
        // The program's sentence names the language and is plain already.
        return /^This computer can't transcribe \S+ on the device$/.test(detail) ? detail + '.' :
          'This language cannot be transcribed on this computer.';
      case 'decode': return 'The recording could not be read.';
      case 'not_a_recording': return 'Only recordings made by Tervanholt can be transcribed on this computer.';
      case 'model_missing': return 'Telling speakers apart needs the speaker models. Download them, or transcribe as one speaker.';
      case 'engine': return 'The transcription failed.';
      case 'engine_crashed': return 'The transcription stopped unexpectedly. Try again.';
      case 'busy': return 'Another transcription or model download is already running.';
      case 'cancelled': return 'Cancelled.';
      case 'insufficient_disk': {
        const n = detail.match(/(\d+) bytes needed, (\d+) free/);
        return n ? 'Not enough free space: ' + format.bytes(Number(n[1]), c.locale) + ' needed, ' +
          format.bytes(Number(n[2]), c.locale) + ' free.' : 'Not enough free disk space.';
      }
      case 'download':
        if (/no SHA-256 digest/.test(detail)) return 'This build of Tervanholt cannot check the speaker models, so it does not download them.';
        if (/interrupted|timed? ?out|timeout/i.test(detail)) return 'The download was interrupted. Try again to go on where it stopped.';
        if (/resolve|connect|network|unreachable|TLS|SSL|certificate/i.test(detail)) return 'The download server could not be reached. Check the connection and try again.';
        if (/server answered/i.test(detail)) return 'The download server refused the request. Try again later.';
        return 'The download failed. Try again.';
      case 'hash_mismatch': return 'The downloaded file was damaged, so it was deleted. Try again.';
      case 'io': return /\(os error 28\)|No space left/.test(detail) ? 'The disk is full. Free some space and try again.' : 'A file could not be read or written.';
      default: return null;
    }
  }

  // {text, detail}: the plain sentence and the system's exact text ('' when
  // the plain sentence already is that text).
  function plain(e, context) {
    const c = context || {};
    // The page's own sentences (said()) are plain already.
    if (e && typeof e === 'object' && typeof e.plain === 'string') return { text: e.plain, detail: e.detail || '' };
    const raw = systemText(e);
    let text = null;
    if (e && typeof e === 'object' && typeof e.code === 'string') text = transcribeText(e, c);
    for (let i = 0; text === null && i < RULES.length; i++) {
      const m = raw.match(RULES[i][0]);
      if (m) text = typeof RULES[i][1] === 'function' ? RULES[i][1](m, c) : RULES[i][1];
    }
    if (text === null) text = raw === '' ? 'Something went wrong.' : 'Something went wrong. The details say what.';
    return { text: text, detail: raw === text ? '' : raw };
  }

  // True when a capture error says the sound server is out of reach.
  function soundServerLost(text) { return SOUND_SERVER_LOST.test(String(text || '')); }

  // A sentence of the page itself, to throw where a command's error would go;
  // `cause`, when given, is the system's text behind it, kept as the detail.
  function said(text, cause) {
    const detail = cause === undefined ? '' : systemText(cause);
    return { plain: String(text), detail: detail === String(text) ? '' : detail };
  }

  return { plain: plain, said: said, soundServerLost: soundServerLost, RECORDING_FREE_BYTES: RECORDING_FREE_BYTES };
})());
