'use strict';
// The rules of the recording controls: which buttons work in which state,
// the keyboard shortcuts, the conditions the page shows while a recording
// runs (a lost sound server, audio kept in memory, too loud), and what the
// offer to recover a recording says.
(function (api) {
  if (typeof module === 'object' && module.exports) module.exports = api;
  else (window.Tervanholt = window.Tervanholt || {}).recordRules = api;
})((function () {
  const wording = typeof module === 'object' ? require('./wording.js') : window.Tervanholt.wording;
  const format = typeof module === 'object' ? require('./format.js') : window.Tervanholt.format;

  const LIVE = ['recording', 'paused'];

  function isLive(status) { return LIVE.indexOf(status) >= 0; }

  // The shortcut of each control, as shown on its button.
  const SHORTCUTS = { record: 'Ctrl+R', pause: 'Ctrl+P', stop: 'Ctrl+S' };

  // What the engine says when no sound server answers, for an answer that
  // gives no reason of its own.
  const NO_SOUND_SERVER = 'No sound server (PulseAudio or PipeWire) is reachable';

  // Why nothing can be recorded on this computer now, as the engine put it,
  // or null: "get_capabilities" says neither source can be had, its first
  // limitation giving the reason.
  function soundServerAbsence(capabilities) {
    if (!capabilities || capabilities.hasMicrophone !== false || capabilities.hasSystemAudio !== false) return null;
    const first = Array.isArray(capabilities.limitations) ? capabilities.limitations[0] : null;
    return typeof first === 'string' && first !== '' ? first : NO_SOUND_SERVER;
  }

  // "check_permissions" says the same when neither source is available.
  function permissionsSayNoSoundServer(permissions) {
    return !!permissions && permissions.microphone === 'unavailable' && permissions.system_audio === 'unavailable';
  }

  // status: the engine's last answer, or null before the first one; busy: a
  // command of the page is on its way; absence: soundServerAbsence's answer.
  // record.why is what Record says while it cannot start, else null.
  function controls(status, busy, absence) {
    const known = typeof status === 'string';
    const live = known && isLive(status);
    const why = !live && absence ? absence : null;
    return {
      record: { disabled: !known || busy || live || status === 'requesting_permission' || why !== null, why: why },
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

  // What the page shows beside a running recording. serverGoneSeen: the
  // engine itself said the sound server was out of reach during this outage;
  // systemRecorded: the take was seen recording the computer's sound.
  function noConditions() {
    return { soundServerDown: false, keptInMemory: false, tooLong: false, problems: [],
      serverGoneSeen: false, systemRecorded: false };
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

  // A poll of the engine: status, the level when live, and `signals`
  // {serverAbsent, systemCapturing}: whether "get_capabilities" says no sound
  // server is reachable, and "get_system_audio_capturing". Everything ends
  // with the recording. The sound server is down while the engine says so;
  // it is back once the engine, having said it was gone, finds it again and
  // the computer's sound (when the take records it) is captured again, or
  // once sound arrives (while it is away the take holds pure silence).
  function withPoll(conditions, status, level, signals) {
    if (!isLive(status)) return noConditions();
    const s = signals || {};
    const next = Object.assign({}, conditions);
    if (s.systemCapturing === true) next.systemRecorded = true;
    if (s.serverAbsent) return Object.assign(next, { soundServerDown: true, serverGoneSeen: true });
    if (!next.soundServerDown) return next;
    const systemBack = !next.systemRecorded || s.systemCapturing === true;
    const heard = status === 'recording' && !!level && Number(level.peak) > 0;
    if ((next.serverGoneSeen && systemBack) || heard) {
      return Object.assign(next, { soundServerDown: false, serverGoneSeen: false });
    }
    return next;
  }

  // A save of the pending audio succeeded: nothing is held in memory any more.
  function withSaved(conditions) { return Object.assign({}, conditions, { keptInMemory: false }); }

  // The line of the offer to recover a kept recording ("get_recovery_info"'s
  // answer): a take the program kept as its window closed or as it quit says
  // so; one without that mark ended with the program, unforeseen.
  function recoveryLine(info, locale) {
    const when = format.dateTime(info.savedAt, locale);
    const on = when ? ' on ' + when : '';
    let what = 'was cut short' + on;
    if (info.keptBecause === 'window closed') what = 'was kept when the window was closed' + on;
    else if (typeof info.keptBecause === 'string' && info.keptBecause !== '') what = 'was kept when Tervanholt quit' + on;
    return 'A recording of ' + format.duration(info.duration) + ' ' + what + '. Recover it to keep it, or discard it.';
  }

  return {
    recoveryLine: recoveryLine,
    LIVE: LIVE, SHORTCUTS: SHORTCUTS, NO_SOUND_SERVER: NO_SOUND_SERVER, isLive: isLive, controls: controls,
    shortcutFor: shortcutFor, soundServerAbsence: soundServerAbsence, permissionsSayNoSoundServer: permissionsSayNoSoundServer,
    noConditions: noConditions, withCaptureError: withCaptureError, withPoll: withPoll, withSaved: withSaved,
  };
})());
