'use strict';
// The rules of private transcription on the page: how many speakers to ask
// for, what the one line about the speaker models says, the line beside a
// running transcription, and what a run that ends without a transcript says.
(function (api) {
  if (typeof module === 'object' && module.exports) module.exports = api;
  else (window.Tervanholt = window.Tervanholt || {}).privateRules = api;
})((function () {
  const format = typeof module === 'object' ? require('./format.js') : window.Tervanholt.format;
  const wording = typeof module === 'object' ? require('./wording.js') : window.Tervanholt.wording;

  const MAX_SPEAKERS = 10;

  // Telling speakers apart needs the models: without them one speaker.
  function speakers(requested, status) {
    const n = Math.max(1, Math.min(MAX_SPEAKERS, parseInt(requested, 10) || 1));
    return status && status.modelsInstalled ? n : 1;
  }

  // The line shown while the models are not installed, or '' once they are.
  function modelsLine(status, locale) {
    if (!status || status.modelsInstalled) return '';
    const partial = (status.models || []).reduce(function (sum, m) { return sum + Number(m.partialBytes || 0); }, 0);
    let line = 'Speaker labels need the speaker models (' + format.bytes(status.modelsBytes, locale) + ' download';
    if (status.freeDiskBytes !== null && status.freeDiskBytes !== undefined) {
      line += ', ' + format.bytes(status.freeDiskBytes, locale) + ' free';
    }
    line += ')' + (partial > 0 ? '; ' + format.bytes(partial, locale) + ' already downloaded.' : '.');
    return line;
  }

  // The worker's stages as the line beside the progress bar says them.
  const STAGES = {
    decoding: 'Reading the recording…',
    preparing: 'Preparing to transcribe…',
    transcribing: 'Transcribing…',
    speakers: 'Telling the speakers apart…',
  };

  function progressLine(stage) {
    return Object.prototype.hasOwnProperty.call(STAGES, stage) ? STAGES[stage] : 'Transcribing…';
  }

  // What the row says when a run ends without a transcript: why, and that an
  // earlier transcript (`kept`) is still there. {plain, detail} as the page's
  // own sentences are.
  function runFailure(e, kept) {
    const cancelled = !!e && typeof e === 'object' && e.code === 'cancelled';
    const said = cancelled ? { text: 'The transcription was cancelled.', detail: '' } : wording.plain(e);
    return { plain: said.text + (kept ? ' The earlier transcript is kept.' : ''), detail: said.detail };
  }

  return { MAX_SPEAKERS: MAX_SPEAKERS, speakers: speakers, modelsLine: modelsLine, progressLine: progressLine, runFailure: runFailure };
})());
