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

  // An entry the queue is done with, for good or ill.
  function ended(entry) { return entry.status === 'failed' || entry.status === 'cancelled'; }

  // The entry's last failure as the queue recorded it, '' when there is none
  // or a token given since has outdated it. `progress` is the last
  // "upload:progress" message the page kept for the entry: the queue says
  // why it cancelled an entry only there.
  function entryProblem(entry, tokens, progress) {
    if (authOutdated(entry, tokens) || confirming(entry)) return '';
    if (entry.errorMessage) return entry.errorMessage;
    const said = ended(entry) && progress && progress.status === entry.status ? progress.errorMessage : '';
    return typeof said === 'string' ? said : '';
  }

  // The queue table's actions on an entry: a synced entry has none (its file
  // is uploaded whatever the queue would mark it), a running one only Cancel.
  function entryActions(entry) {
    return {
      retry: entry.status !== 'synced' && entry.status !== 'uploading',
      cancel: entry.status !== 'synced' && entry.status !== 'cancelled',
    };
  }

  // A kept message of an entry the queue no longer lists is let go this long
  // after it came (a listing may have been asked for before its entry existed).
  const PROGRESS_KEPT_MS = 24 * 3600 * 1000;

  // The "upload:progress" messages kept, by entry id, after `message` (or
  // null) came at `now` (milliseconds); `listed`, when given, are the ids of
  // the entries the queue lists.
  function keptProgress(kept, message, listed, now) {
    const next = {};
    for (const id of Object.keys(kept || {})) {
      const old = kept[id];
      if (!listed || listed.indexOf(id) >= 0 || now - (Number(old && old.at) || 0) <= PROGRESS_KEPT_MS) next[id] = old;
    }
    if (message && typeof message.entryId === 'string') {
      next[message.entryId] = { status: message.status, errorMessage: message.errorMessage || null, at: now };
    }
    return next;
  }

  return {
    entryName: entryName, entryState: entryState, entryProblem: entryProblem, entryActions: entryActions,
    keptProgress: keptProgress, uploadHeldBack: uploadHeldBack,
  };
})());
