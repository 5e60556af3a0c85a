'use strict';
// Recording: start, pause, resume, stop and cancel; the level meter, the
// elapsed time and warnings; capture errors; the offer to recover a recording
// that was cut short.
(function (T) {
  const LIVE = ['recording', 'paused'];
  let status = 'idle';
  let timer = null;

  function sources() {
    const list = [];
    if (T.$('source-microphone').checked) list.push('microphone');
    if (T.$('source-system').checked) list.push('system');
    return list;
  }

  function keep(result, recovered) {
    const m = result.metadata || {};
    T.recordings.add({
      path: result.data,
      duration: m.duration || 0,
      sizeBytes: m.fileSizeBytes || 0,
      hasSystemAudio: !!m.hasSystemAudio,
      savedAt: Math.floor(Date.now() / 1000),
      recovered: !!recovered,
    });
  }

  function render() {
    const live = LIVE.includes(status);
    T.$('record-state').textContent = status;
    T.$('record-start').disabled = live || status === 'requesting_permission';
    T.$('record-pause').hidden = status !== 'recording';
    T.$('record-resume').hidden = status !== 'paused';
    T.$('record-stop').disabled = !live;
    T.$('record-cancel').disabled = !live;
    T.$('source-microphone').disabled = live;
    T.$('source-system').disabled = live;
  }

  async function poll() {
    try {
      status = await T.ipc.invoke('get_status');
      if (LIVE.includes(status)) {
        const level = await T.ipc.invoke('get_audio_level');
        T.$('record-level').value = level.level;
        T.$('record-peak').value = level.peak;
        T.$('record-clipping').hidden = !level.isClipping;
        const progress = await T.ipc.invoke('get_progress');
        T.$('record-time').textContent = T.duration(progress.duration);
        T.$('record-size').textContent = T.bytes(progress.estimatedSizeKb * 1024);
        T.$('record-warning').textContent = progress.durationWarning || '';
        T.$('record-system').hidden = !(await T.ipc.invoke('get_system_audio_capturing'));
      } else {
        T.$('record-level').value = 0;
        T.$('record-peak').value = 0;
        T.$('record-system').hidden = true;
      }
      // Each queued capture error is handed out once.
      for (let text = await T.ipc.invoke('get_capture_error'); text !== null; text = await T.ipc.invoke('get_capture_error')) {
        T.$('capture-errors').append(T.el('li', { text: text }));
      }
    } catch (e) {
      T.showError('record-error', e);
    }
    render();
    timer = setTimeout(poll, LIVE.includes(status) ? 100 : 1000);
  }

  async function act(fn) {
    T.showError('record-error', '');
    try {
      await fn();
    } catch (e) {
      T.showError('record-error', e);
    }
    clearTimeout(timer);
    poll();
  }

  async function start() {
    const chosen = sources();
    if (chosen.length === 0) throw 'Choose at least one source.';
    let permissions = await T.ipc.invoke('check_permissions');
    if (permissions.microphone === 'prompt' || permissions.system_audio === 'prompt') {
      permissions = await T.ipc.invoke('request_permissions', { sources: chosen });
    }
    await T.ipc.invoke('start_recording', { sources: chosen, projectId: null });
  }

  async function stop() {
    T.$('record-stop').disabled = true;
    T.$('record-state').textContent = 'saving…';
    keep(await T.ipc.invoke('stop_recording'), false);
  }

  async function offerRecovery() {
    const info = await T.ipc.invoke('get_recovery_info', { projectId: null });
    const box = T.$('recovery');
    box.hidden = !info;
    if (!info) return;
    T.$('recovery-text').textContent = 'A recording of ' + T.duration(info.duration) + ' was cut short on ' +
      new Date(info.savedAt * 1000).toLocaleString() + ' (' + info.chunkCount + ' parts saved).';
    T.$('recovery-recover').onclick = function () {
      act(async function () {
        T.$('recovery-recover').disabled = true;
        keep(await T.ipc.invoke('recover_session', { sessionId: info.id }), true);
        box.hidden = true;
      }).finally(function () { T.$('recovery-recover').disabled = false; });
    };
    T.$('recovery-dismiss').onclick = function () {
      act(async function () {
        await T.ipc.invoke('dismiss_recovery', { sessionId: info.id });
        box.hidden = true;
      });
    };
  }

  T.recorder = {
    isLive: function () { return LIVE.includes(status); },
    init: function () {
      T.$('record-start').onclick = function () { act(start); };
      T.$('record-pause').onclick = function () { act(function () { return T.ipc.invoke('pause_recording'); }); };
      T.$('record-resume').onclick = function () { act(function () { return T.ipc.invoke('resume_recording'); }); };
      T.$('record-stop').onclick = function () { act(stop); };
      T.$('record-cancel').onclick = function () {
        if (confirm('Discard this recording?')) act(function () { return T.ipc.invoke('cancel_recording'); });
      };
      T.$('capture-errors-clear').onclick = function () { T.$('capture-errors').replaceChildren(); };
      offerRecovery().catch(function (e) { T.showError('record-error', e); });
      poll();
    },
  };
})(window.Tervanholt);
