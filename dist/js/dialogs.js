'use strict';
// The questions the page asks before it does something that cannot be
// undone, and how they reach the program's native dialog.
//
// A question goes out as a prompt() whose default text is CHOICE_MARK and
// whose message is the JSON text of
//   {"message": TEXT, "detail": TEXT,
//    "buttons": [{"id": ID, "label": TEXT, "style": "destructive"}, ...],
//    "cancel": ID, "default": ID}
// ("style" only on a button that loses something). The program shows it as
// a dialog with those buttons and answers the prompt with the chosen
// button's id; a dialog closed without a choice answers the cancel id. The
// safe choice is the default.
(function (api) {
  if (typeof module === 'object' && module.exports) module.exports = api;
  else (window.Tervanholt = window.Tervanholt || {}).dialogs = api;
})((function () {
  const format = typeof module === 'object' ? require('./format.js') : window.Tervanholt.format;

  const CHOICE_MARK = 'tervanholt-choice';

  function encode(question) { return JSON.stringify(question); }

  // The chosen id; anything that is not one of the buttons counts as cancel.
  function decode(answer, question) {
    const ids = question.buttons.map(function (b) { return b.id; });
    return typeof answer === 'string' && ids.indexOf(answer) >= 0 ? answer : question.cancel;
  }

  const CANCEL = { id: 'cancel', label: 'Cancel' };
  // Most names a question lists before it only counts them.
  const NAMES_LISTED = 5;

  function destructive(id, label) { return { id: id, label: label, style: 'destructive' }; }

  function closeDuringRecording(status) {
    return {
      message: status === 'paused' ? 'A recording is paused. Close Tervanholt?' : 'A recording is running. Close Tervanholt?',
      detail: 'Stop and save finishes the recording now. Keep for recovery leaves it to be recovered at the next start.',
      buttons: [CANCEL, { id: 'keep', label: 'Keep for recovery' }, { id: 'stop', label: 'Stop and save' }],
      cancel: 'cancel', default: 'cancel',
    };
  }

  function deleteRecording(name, seconds) {
    return {
      message: 'Delete “' + name + '” (' + format.duration(seconds) + ')?',
      detail: 'The recording file is removed from this computer.',
      buttons: [CANCEL, destructive('delete', 'Delete')], cancel: 'cancel', default: 'cancel',
    };
  }

  function discardRecording(seconds) {
    return {
      message: 'Discard this recording (' + format.duration(seconds) + ')?',
      detail: 'What was recorded so far is thrown away.',
      buttons: [CANCEL, destructive('discard', 'Discard')], cancel: 'cancel', default: 'cancel',
    };
  }

  function discardRecovery(when, seconds) {
    return {
      message: 'Discard the recording of ' + format.duration(seconds) + (when ? ' from ' + when : '') + '?',
      detail: 'It cannot be recovered afterwards.',
      buttons: [CANCEL, destructive('discard', 'Discard')], cancel: 'cancel', default: 'cancel',
    };
  }

  // Where this computer holds the only copy, and how much of it.
  function onlyCopies(neverUploaded, total) {
    if (neverUploaded === 0) return total === 1 ? ' It is uploaded.' : ' They are all uploaded.';
    if (neverUploaded === total) {
      return total === 1 ? ' It was never uploaded: this computer has its only copy.'
        : ' They were never uploaded: this computer has their only copies.';
    }
    return ' ' + neverUploaded + ' of them ' + (neverUploaded === 1 ? 'was never uploaded: this computer has its only copy.'
      : 'were never uploaded: this computer has their only copies.');
  }

  // recordings: [{name, uploaded}] that the new setting deletes at once.
  function retentionChange(recordings, locale) {
    const total = recordings.length;
    const neverUploaded = recordings.filter(function (r) { return !r.uploaded; }).length;
    const lines = [format.count(total, 'recording', 'recordings', locale) + ' will be deleted.' +
      onlyCopies(neverUploaded, total) + (total === 1 ? ' Its minutes stay.' : ' Their minutes stay.')];
    if (total <= NAMES_LISTED) {
      for (const r of recordings) lines.push('• ' + r.name + (r.uploaded ? '' : ' (never uploaded)'));
    }
    return {
      message: 'Delete ' + format.count(total, 'recording', 'recordings', locale) + ' from this computer now?',
      detail: lines.join('\n'),
      buttons: [CANCEL, destructive('delete', 'Delete')], cancel: 'cancel', default: 'cancel',
    };
  }

  return {
    CHOICE_MARK: CHOICE_MARK, NAMES_LISTED: NAMES_LISTED, encode: encode, decode: decode, closeDuringRecording: closeDuringRecording,
    deleteRecording: deleteRecording, discardRecording: discardRecording, discardRecovery: discardRecovery,
    retentionChange: retentionChange,
  };
})());
