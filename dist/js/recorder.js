'use strict';
// Recording: record, pause or resume, stop and discard, with their keyboard
// shortcuts; the level meter, the elapsed time and size; the conditions shown
// while a recording runs; the offer to recover a recording that was cut short.
(function (T) {
  const rules = T.recordRules;
  let status = null;  // the engine's last answer; null until the first one
  let busy = false;   // a command of the page is on its way
  let timer = null;
  let conditions = rules.noConditions();
  let lastSaveTry = 0;
  const SAVE_RETRY_MS = 10000;
  // Why no sound server can be had (the engine's own text), or null; asked
  // for about once a second.
  let absence = null;
  let lastCapabilityCheck = 0;
  const CAPABILITY_CHECK_MS = 1000;
  let systemCapturing = false;

  function sources() {
    const list = [];
    if (T.$('source-microphone').checked) list.push('microphone');
    if (T.$('source-system').checked) list.push('system');
    return list;
  }

  // Puts a finished recording on the list.
  function keep(result, recovered, recordedAt) {
    const m = result.metadata || {};
    const now = Math.floor(Date.now() / 1000);
    const item = {
      path: result.data,
      duration: m.duration || 0,
      sizeBytes: m.fileSizeBytes || 0,
      hasSystemAudio: !!m.hasSystemAudio,
      recordedAt: recordedAt || now - (m.duration || 0),
      savedAt: now,
      recovered: !!recovered,
    };
    T.recordings.add(item);
    T.announce('Recording saved: ' + T.format.duration(item.duration) + ' long.');
    return item;
  }

  const STATE_WORDS = { idle: 'Ready', requesting_permission: 'Asking for permission', recording: 'Recording',
    paused: 'Paused', stopped: 'Ready', error: 'Stopped by an error' };

  function render() {
    const c = rules.controls(status, busy, absence);
    T.$('record-start').disabled = c.record.disabled;
    showAbsence(c.record.why);
    T.$('record-pause').disabled = c.pause.disabled;
    T.$('record-pause-label').textContent = c.pause.label;
    T.$('record-stop').disabled = c.stop.disabled;
    // The one primary action in view: Record, and Stop while recording;
    // none while Record cannot start for want of a sound server.
    T.$('record-start').classList.toggle('primary', !rules.isLive(status) && !c.record.why);
    T.$('record-stop').classList.toggle('primary', rules.isLive(status));
    T.$('record-cancel').disabled = c.cancel.disabled;
    T.$('source-microphone').disabled = c.sources.disabled;
    T.$('source-system').disabled = c.sources.disabled;
    if (c.record.why) T.$('record-state').textContent = 'no sound server';
    else if (status !== null) T.$('record-state').textContent = status;
    T.$('banner-sound-server').hidden = !conditions.soundServerDown;
    T.$('banner-memory').hidden = !conditions.keptInMemory;
    T.$('capture-problems').hidden = T.$('capture-errors').children.length === 0;
  }

  // Record, disabled, says why beside it: the banner under the controls, and
  // its own description.
  let shownAbsence = null;
  function showAbsence(why) {
    if (why === shownAbsence) return;
    shownAbsence = why;
    T.showErrorIn(T.$('record-no-server-text'), why || '');
    T.$('record-no-server').hidden = !why;
    T.$('record-start').title = why ? T.wording.plain(why).text : '';
    if (why) T.$('record-start').setAttribute('aria-describedby', 'record-no-server');
    else T.$('record-start').removeAttribute('aria-describedby');
    if (why) T.announce('No sound server: nothing can be recorded.');
  }

  async function checkCapabilities() {
    if (Date.now() - lastCapabilityCheck < CAPABILITY_CHECK_MS) return;
    lastCapabilityCheck = Date.now();
    absence = rules.soundServerAbsence(await T.ipc.invoke('get_capabilities'));
  }

  function setStatus(next) {
    if (next !== status && next in STATE_WORDS && status !== null) T.announce(STATE_WORDS[next]);
    status = next;
  }

  function clearLive() {
    T.$('record-level').value = 0;
    T.$('record-peak').value = 0;
    T.$('record-clipping').hidden = true;
    T.$('record-system').hidden = true;
    T.$('record-warning').textContent = '';
    T.$('record-size-part').hidden = true;
    T.$('record-time').textContent = '0:00';
  }

  // While audio is held in memory the page asks for a save now and then; the
  // first one that succeeds ends the warning.
  async function trySaveHeldAudio() {
    if (!conditions.keptInMemory || Date.now() - lastSaveTry < SAVE_RETRY_MS) return;
    lastSaveTry = Date.now();
    try {
      await T.ipc.invoke('save_chunk');
      conditions = rules.withSaved(conditions);
    } catch (e) {
      // Still failing: the warning stays.
    }
  }

  async function poll() {
    try {
      setStatus(await T.ipc.invoke('get_status'));
      let level = null;
      if (rules.isLive(status)) {
        level = await T.ipc.invoke('get_audio_level');
        T.$('record-level').value = level.level;
        T.$('record-peak').value = level.peak;
        T.$('record-clipping').hidden = !level.isClipping;
        const progress = await T.ipc.invoke('get_progress');
        T.$('record-time').textContent = T.duration(progress.duration);
        T.$('record-size').textContent = T.bytes(progress.estimatedSizeKb * 1024);
        T.$('record-size-part').hidden = false;
        T.$('record-warning').textContent = progress.durationWarning || '';
        systemCapturing = (await T.ipc.invoke('get_system_audio_capturing')) === true;
        T.$('record-system').hidden = !systemCapturing;
      } else {
        systemCapturing = false;
        clearLive();
      }
      await checkCapabilities();
      // Each queued capture error is handed out once.
      for (let text = await T.ipc.invoke('get_capture_error'); text !== null; text = await T.ipc.invoke('get_capture_error')) {
        conditions = rules.withCaptureError(conditions, text);
        if (conditions.problems.length > 0) {
          for (const problem of conditions.problems) T.$('capture-errors').append(captureProblem(problem));
          conditions = Object.assign({}, conditions, { problems: [] });
        }
        if (conditions.soundServerDown) T.announce('The sound server stopped. Recording goes on with silence.');
      }
      const wasDown = conditions.soundServerDown;
      conditions = rules.withPoll(conditions, status, level, { serverAbsent: absence !== null, systemCapturing: systemCapturing });
      if (wasDown && !conditions.soundServerDown && rules.isLive(status)) T.announce('The sound server is back.');
      await trySaveHeldAudio();
    } catch (e) {
      T.showError('record-error', e);
    }
    render();
    clearTimeout(timer);
    timer = setTimeout(poll, rules.isLive(status) ? 100 : 1000);
  }

  function captureProblem(text) {
    const li = T.el('li', {});
    T.showErrorIn(li, text);
    li.hidden = false;
    return li;
  }

  // Runs one command of the controls; its error shows beside them.
  async function act(fn) {
    T.showError('record-error', '');
    busy = true;
    render();
    try {
      return await fn();
    } catch (e) {
      T.showError('record-error', e);
      return undefined;
    } finally {
      busy = false;
      clearTimeout(timer);
      poll();
    }
  }

  async function start() {
    const chosen = sources();
    if (chosen.length === 0) throw T.wording.said('Choose at least one source: the microphone, the computer\'s sound, or both.');
    const permissions = await T.ipc.invoke('check_permissions');
    if (rules.permissionsSayNoSoundServer(permissions)) {
      // The capabilities' reason, when they already know it, says more.
      lastCapabilityCheck = 0;
      await checkCapabilities();
      if (absence === null) absence = rules.NO_SOUND_SERVER;
      return;
    }
    if (permissions.microphone === 'prompt' || permissions.system_audio === 'prompt') {
      await T.ipc.invoke('request_permissions', { sources: chosen });
    }
    conditions = rules.noConditions();
    T.$('capture-errors').replaceChildren();
    await T.ipc.invoke('start_recording', { sources: chosen, projectId: null });
  }

  // Stops and lists the recording; its list item, or undefined on failure.
  function stop() {
    return act(async function () {
      T.$('record-state').textContent = 'saving…';
      return keep(await T.ipc.invoke('stop_recording'), false);
    });
  }

  async function discard() {
    let seconds = 0;
    try { seconds = (await T.ipc.invoke('get_progress')).duration; } catch (e) { seconds = 0; }
    if (await T.ask(T.dialogs.discardRecording(seconds)) !== 'discard') return;
    await act(function () { return T.ipc.invoke('cancel_recording'); });
  }

  async function offerRecovery() {
    const info = await T.ipc.invoke('get_recovery_info', { projectId: null });
    const box = T.$('recovery');
    box.hidden = !info;
    if (!info) return;
    const when = T.format.dateTime(info.savedAt, T.locale);
    T.$('recovery-text').textContent = rules.recoveryLine(info, T.locale);
    const run = async function (fn) {
      T.showError('recovery-error', '');
      try {
        await fn();
      } catch (e) {
        T.showError('recovery-error', e);
      }
    };
    T.$('recovery-recover').onclick = function () {
      T.$('recovery-recover').disabled = true;
      run(async function () {
        keep(await T.ipc.invoke('recover_session', { sessionId: info.id }), true, info.savedAt - info.duration);
        box.hidden = true;
      }).finally(function () { T.$('recovery-recover').disabled = false; });
    };
    T.$('recovery-dismiss').onclick = function () {
      run(async function () {
        if (await T.ask(T.dialogs.discardRecovery(when, info.duration)) !== 'discard') return;
        await T.ipc.invoke('dismiss_recovery', { sessionId: info.id });
        box.hidden = true;
        T.announce('The kept recording was discarded.');
      });
    };
  }

  function onKey(event) {
    const name = rules.shortcutFor(event);
    if (!name) return;
    const button = { record: 'record-start', pause: 'record-pause', stop: 'record-stop' }[name];
    event.preventDefault();
    if (!T.$(button).disabled) T.$(button).click();
  }

  T.recorder = {
    status: function () { return status; },
    isLive: function () { return rules.isLive(status); },
    stop: stop,
    init: function () {
      T.$('record-start').onclick = function () { act(start); };
      T.$('record-pause').onclick = function () {
        const command = rules.controls(status, busy).pause.command;
        act(function () { return T.ipc.invoke(command); });
      };
      T.$('record-stop').onclick = function () { stop(); };
      T.$('record-cancel').onclick = function () { discard(); };
      T.$('capture-errors-clear').onclick = function () {
        T.$('capture-errors').replaceChildren();
        render();
      };
      document.addEventListener('keydown', onKey);
      offerRecovery().catch(function (e) { T.showError('recovery-error', e); T.$('recovery').hidden = false; });
      render();
      poll();
    },
  };
})(window.Tervanholt);
