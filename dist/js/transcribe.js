'use strict';
// Private transcription on this computer: the speaker models, a transcription
// with its progress, and the transcript with speaker labels.
(function (T) {
  let chosen = null;
  let downloading = null;

  async function run(fn) {
    T.showError('transcribe-error', '');
    try {
      await fn();
    } catch (e) {
      T.showError('transcribe-error', e);
    }
  }

  async function status() {
    const s = await T.ipc.invoke('private_mode_status');
    T.$('models-state').textContent = (s.supported ? '' : 'Speech recognition is not available here. ') +
      (s.modelsInstalled ? 'Speaker models installed' : 'Speaker models not downloaded') +
      ' (' + T.bytes(s.modelsBytes) + (s.freeDiskBytes === null ? '' : ', ' + T.bytes(s.freeDiskBytes) + ' free') + ')';
    T.$('models-download').hidden = s.modelsInstalled || s.downloading;
    T.$('models-cancel').hidden = !s.downloading;
    T.$('models-delete').hidden = !s.modelsInstalled || s.downloading;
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
    } finally {
      downloading.close();
      bar.hidden = true;
      await status();
    }
  }

  function showTranscript(t) {
    const out = T.$('transcript');
    out.replaceChildren.apply(out, (t.segments || []).map(function (s) {
      return T.el('p', { className: 'segment' }, [
        T.el('span', { className: 'speaker', text: s.speaker }),
        T.el('span', { className: 'when', text: T.duration(s.start) + '–' + T.duration(s.end) }),
        T.el('span', { text: s.text }),
      ]);
    }));
    T.$('transcript-meta').textContent = t.speakerCount + ' speaker(s) · ' + T.duration(t.durationSeconds) +
      ' · ' + t.locale;
  }

  async function transcribe() {
    if (!chosen) throw 'Choose a recording with its Transcribe button.';
    const bar = T.$('transcribe-progress');
    const stage = T.$('transcribe-stage');
    const progress = T.ipc.channel(function (p) {
      bar.value = p.fraction;
      stage.textContent = p.stage;
    });
    bar.hidden = false;
    T.$('transcribe-start').disabled = true;
    T.$('transcribe-cancel').hidden = false;
    try {
      const speakers = Math.max(1, Math.min(10, parseInt(T.$('transcribe-speakers').value, 10) || 1));
      const locale = T.$('transcribe-locale').value.trim();
      const transcript = await T.ipc.invoke('transcribe_recording', {
        filePath: chosen.path, speakers: speakers, locale: locale === '' ? null : locale, onProgress: progress,
      });
      T.recordings.update(chosen.path, { transcript: transcript });
      showTranscript(transcript);
    } finally {
      progress.close();
      bar.hidden = true;
      stage.textContent = '';
      T.$('transcribe-start').disabled = false;
      T.$('transcribe-cancel').hidden = true;
    }
  }

  T.transcribe = {
    choose: function (item) {
      chosen = item;
      T.$('transcribe-file').textContent = T.baseName(item.path);
      T.$('transcribe-start').disabled = false;
      if (item.transcript) showTranscript(item.transcript);
      else T.$('transcript').replaceChildren();
      T.$('transcribe').scrollIntoView();
    },
    init: function () {
      T.$('models-download').onclick = function () { run(download); };
      T.$('models-cancel').onclick = function () { run(function () { return T.ipc.invoke('cancel_model_download'); }); };
      T.$('models-delete').onclick = function () {
        run(async function () {
          const freed = await T.ipc.invoke('delete_speaker_models');
          T.$('models-state').textContent = T.bytes(freed) + ' freed';
          await status();
        });
      };
      T.$('transcribe-start').onclick = function () { run(transcribe); };
      T.$('transcribe-cancel').onclick = function () { run(function () { return T.ipc.invoke('cancel_transcription'); }); };
      run(status);
    },
  };
})(window.Tervanholt);
