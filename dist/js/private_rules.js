'use strict';
// The rules of private transcription on the page: how many speakers to ask
// for, and what the one line about the speaker models says.
(function (api) {
  if (typeof module === 'object' && module.exports) module.exports = api;
  else (window.Tervanholt = window.Tervanholt || {}).privateRules = api;
})((function () {
  const format = typeof module === 'object' ? require('./format.js') : window.Tervanholt.format;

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

  return { MAX_SPEAKERS: MAX_SPEAKERS, speakers: speakers, modelsLine: modelsLine };
})());
