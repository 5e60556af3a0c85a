'use strict';
// The rules of the recording controls: which buttons work in which state,
// the keyboard shortcuts, and the conditions the page shows while a
// recording runs (a lost sound server, audio kept in memory, too loud).
(function (api) {
  if (typeof module === 'object' && module.exports) module.exports = api;
  else (window.Tervanholt = window.Tervanholt || {}).recordRules = api;
})((function () {
  const wording = typeof module === 'object' ? require('./wording.js') : window.Tervanholt.wording;

  const LIVE = ['recording', 'paused'];

  function isLive(status) { return LIVE.indexOf(status) >= 0; }

  // The shortcut of each control, as shown on its button.
  const SHORTCUTS = { record: 'Ctrl+R', pause: 'Ctrl+P', stop: 'Ctrl+S' };

  // status: the engine's last answer, or null before the first one; busy: a
  // command of the page is on its way.
  function controls(status, busy) {
    const known = typeof status === 'string';
    const live = known && isLive(status);
    return {
      record: { disabled: !known || busy || live || status === 'requesting_permission' },
      pause: { label: status === 'paused' ? 'Resume' : 'Pause', command: status === 'paused' ? 'resume_recording' : 'pause_recording',
        disabled: !live || busy },
      stop: { disabled: !live || busy },
      cancel: { disabled: !live || busy },
      sources: { disabled: live },
    };
  }

  // The control a key press asks for, or null. event: {key, ctrlKey, altKey,
  // shiftKey, metaKey}.
  function shortcutFor(event) {
    if (!event.ctrlKey || event.altKey || event.shiftKey || event.metaKey) return null;
    const key = String(event.key || '').toLowerCase();
    for (const name of Object.keys(SHORTCUTS)) {
      if (SHORTCUTS[name] === 'Ctrl+' + key.toUpperCase()) return name;
    }
    return null;
  }

  const MEMORY = /Could not save recorded audio to disk/;
  const TOO_LONG = /Maximum recording length reached/;

  // What the page shows beside a running recording.
  function noConditions() {
    return { soundServerDown: false, keptInMemory: false, tooLong: false, problems: [] };
  }

  // A capture error arrived.
  function withCaptureError(conditions, text) {
    const next = Object.assign({}, conditions, { problems: conditions.problems.slice() });
    if (wording.soundServerLost(text)) next.soundServerDown = true;
    else if (MEMORY.test(text)) next.keptInMemory = true;
    else if (TOO_LONG.test(text)) next.tooLong = true;
    else next.problems.push(text);
    return next;
  }

  // A poll of the engine: status, and the level when live. Everything ends
  // with the recording; the sound server is back once sound arrives again
  // (while it is away the recording takes in pure silence).
  function withPoll(conditions, status, level) {
    if (!isLive(status)) return noConditions();
    if (conditions.soundServerDown && status === 'recording' && level && Number(level.peak) > 0) {
      return Object.assign({}, conditions, { soundServerDown: false });
    }
    return conditions;
  }

  // A save of the pending audio succeeded: nothing is held in memory any more.
  function withSaved(conditions) { return Object.assign({}, conditions, { keptInMemory: false }); }

  return {
    LIVE: LIVE, SHORTCUTS: SHORTCUTS, isLive: isLive, controls: controls, shortcutFor: shortcutFor,
    noConditions: noConditions, withCaptureError: withCaptureError, withPoll: withPoll, withSaved: withSaved,
  };
})());
