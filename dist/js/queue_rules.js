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

  // usersWaiting: the user ids the queue asked a token for and did not get.
  function entryState(entry, usersWaiting) {
    const waiting = usersWaiting && usersWaiting.has(entry.userId);
    if (entry.status === 'pending' && (waiting || entry.errorCategory === 'auth_expired')) return 'needs sign-in';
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

  return { entryName: entryName, entryState: entryState, uploadHeldBack: uploadHeldBack };
})());
