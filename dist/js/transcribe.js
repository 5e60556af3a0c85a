'use strict';
// Private transcription on this computer: a row's Transcribe runs it, its
// progress and then its transcript show under that row. The speaker models
// are offered here: without them a transcription has one speaker.
(function (T) {
  const rules = T.privateRules;
  let models = null;       // the last private-mode status
  let downloading = null;
  let running = null;      // {path, stage, fraction} of the transcription under way

  function showModelsError(e) { T.showError('models-error', e); }

  async function status() {
    models = await T.ipc.invoke('private_mode_status');
    const line = rules.modelsLine(models, T.locale);
    T.$('models-state').textContent = (models.supported ? '' : 'Speech recognition is not available on this computer. ') +
      (line || 'Speaker models installed: transcripts tell up to ' + rules.MAX_SPEAKERS + ' speakers apart.');
    T.$('models-download').hidden = models.modelsInstalled || models.downloading;
    T.$('models-cancel').hidden = !models.downloading;
    T.$('models-delete').hidden = !models.modelsInstalled || models.downloading;
    const speakers = T.$('transcribe-speakers');
    speakers.disabled = !models.modelsInstalled;
    if (!models.modelsInstalled) speakers.value = 1;
    speakers.title = models.modelsInstalled ? '' : 'Speaker labels need the speaker models';
  }

  async function download() {
    const bar = T.$('models-progress');
    bar.hidden = false;
    downloading = T.ipc.channel(function (p) {
      bar.max = p.total;
      bar.value = p.received;
    });
    T.$('models-download').hidden = true;
    T.$('models-cancel').hidden = false;
    try {
      await T.ipc.invoke('download_speaker_models', { onProgress: downloading });
      T.announce('The speaker models are installed.');
    } finally {
      downloading.close();
      downloading = null;
      bar.hidden = true;
      await status();
    }
  }

  // Shows the running transcription's progress and Cancel in its row.
  function renderProgress() {
    if (!running) return;
    const li = T.library.rowOf(running.path);
    const box = li && li.querySelector('.row-progress');
    if (!box) return;
    const bar = T.el('progress', { value: running.fraction, max: 1 });
    bar.setAttribute('aria-label', 'Transcription progress');
    const cancel = T.el('button', { text: 'Cancel', onclick: function () { T.ipc.invoke('cancel_transcription').catch(function () {}); } });
    cancel.setAttribute('aria-label', 'Cancel the transcription');
    box.replaceChildren(T.el('span', { className: 'note', text: rules.progressLine(running.stage) }), bar, cancel);
  }

  async function run(item) {
    if (running) throw T.wording.said('Another transcription is running. Wait for it, or cancel it first.');
    if (!models) await status().catch(function () {});
    const speakers = rules.speakers(T.$('transcribe-speakers').value, models);
    const locale = T.$('transcribe-locale').value.trim();
    running = { path: item.path, stage: '', fraction: 0 };
    const progress = T.ipc.channel(function (p) {
      running.stage = p.stage;
      running.fraction = p.fraction;
      renderProgress();
    });
    // An earlier transcript stays until a new one takes its place; a run
    // that fails or is cancelled says so and leaves it.
    renderProgress();
    try {
      let transcript;
      try {
        transcript = await T.ipc.invoke('transcribe_recording', {
          filePath: item.path, speakers: speakers, locale: locale === '' ? null : locale, onProgress: progress,
        });
      } catch (e) {
        const current = T.recordings.all().find(function (r) { return r.path === item.path; });
        throw rules.runFailure(e, !!(current && current.transcript));
      }
      T.recordings.update(item.path, { transcript: transcript });
      T.announce('Transcript ready for ' + T.libraryRules.displayName(item, T.locale) + '.');
    } finally {
      progress.close();
      running = null;
      const li = T.library.rowOf(item.path);
      if (li) li.querySelector('.row-progress').replaceChildren();
    }
  }

  T.transcribe = {
    run: run,
    renderProgress: renderProgress,
    init: function () {
      const guarded = function (fn) {
        showModelsError('');
        fn().catch(showModelsError);
      };
      T.$('models-download').onclick = function () { guarded(download); };
      T.$('models-cancel').onclick = function () { guarded(function () { return T.ipc.invoke('cancel_model_download'); }); };
      T.$('models-delete').onclick = function () {
        guarded(async function () {
          const freed = await T.ipc.invoke('delete_speaker_models');
          await status();
          T.announce(T.bytes(freed) + ' freed.');
        });
      };
      guarded(status);
    },
  };
})(window.Tervanholt);
