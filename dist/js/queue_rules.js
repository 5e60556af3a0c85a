'use strict';
// How an upload queue entry reads on the page: the recording's name rather
// than its object path, and a state the user understands.
(function (api) {
  if (typeof module === 'object' && module.exports) module.exports = api;
  else (window.Tervanholt = window.Tervanholt || {}).queueRules = api;
})((function () {
  const format = typeof module === 'object' ? require('./format.js') : window.Tervanholt.format;
  const rules = typeof module === 'object' ? require('./library_rules.js') : window.Tervanholt.libraryRules;

  // The listed recording of that meeting gives the name; else the file's own.
  function entryName(entry, items, locale) {
    const item = (items || []).find(function (i) { return i.meetingId && i.meetingId === entry.meetingId; });
    if (item) return rules.displayName(item, locale);
    return format.stem(entry.filePath) || format.baseName(entry.fileName);
  }

  // `tokens` maps a user id to what the page last did about the queue's
  // request for that user's token: 'wanted' (none could be given) or 'given'.
  // A token given since the entry's last attempt outdates its auth failure.
  function authOutdated(entry, tokens) {
    return entry.errorCategory === 'auth_expired' && !!tokens && tokens.get(entry.userId) === 'given';
  }

  // The queue's mark on an entry whose interrupted tries ran out: it looks
  // the object up at the backend instead of sending the file again. Not a
  // failure: the file may well be there.
  const CONFIRMING = 'Upload interrupted too many times; checking the backend';

  function confirming(entry) {
    return entry.errorMessage === CONFIRMING && (entry.status === 'pending' || entry.status === 'uploading');
  }

  function entryState(entry, tokens) {
    const wanted = !!tokens && tokens.get(entry.userId) === 'wanted';
    const authFailed = entry.errorCategory === 'auth_expired' && !authOutdated(entry, tokens);
    if (entry.status === 'pending' && (wanted || authFailed)) return 'needs sign-in';
    if (confirming(entry)) return 'checking whether it was uploaded';
    switch (entry.status) {
      case 'pending': return entry.retryCount > 0 ? 'waiting to try again' : 'waiting';
      case 'uploading': return 'uploading';
      case 'synced': return 'uploaded';
      case 'failed': return 'failed';
      case 'cancelled': return 'cancelled';
      default: return String(entry.status);
    }
  }

  // Why an upload cannot be queued now, or null when it can. `account` is
  // {userId, token, paused}: the signed-in user ('' for nobody), the access
  // token ('' until a sign-in or refresh gave one) and the maintenance pause.
  function uploadHeldBack(account) {
    if (!account || !account.userId) return 'Sign in under Settings to upload recordings.';
    if (account.paused) return 'Uploads are paused while the service is under maintenance.';
    if (!account.token) return 'Your sign-in is being renewed. Try the upload again in a moment.';
    return null;
  }

  // The entry's last failure as the queue recorded it, '' when there is none
  // or a token given since has outdated it.
  function entryProblem(entry, tokens) {
    if (!entry.errorMessage || authOutdated(entry, tokens) || confirming(entry)) return '';
    return entry.errorMessage;
  }

  return { entryName: entryName, entryState: entryState, entryProblem: entryProblem, uploadHeldBack: uploadHeldBack };
})());
