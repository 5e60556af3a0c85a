'use strict';
// The rules of the page's list of recordings: how each one is checked
// against the disk, what a check's answer changes, when a recording is
// marked processed, and what a retention change would delete.
//
// A listed recording (kept in the page's storage):
//   {path, name, duration, sizeBytes, recordedAt, recovered, meetingId,
//    registered, registeredAt, queued, synced, upload, minutesPath,
//    processed, transcript, missing}
// recordedAt and registeredAt are Unix seconds; name is the display name the
// user gave, if any; upload is the status of the meeting's newest upload
// queue entry once the page has seen it ("pending", "uploading", "synced",
// "failed", "cancelled").
(function (api) {
  if (typeof module === 'object' && module.exports) module.exports = api;
  else (window.Tervanholt = window.Tervanholt || {}).libraryRules = api;
})((function () {
  const format = typeof module === 'object' ? require('./format.js') : window.Tervanholt.format;

  const DAY = 86400;
  const RETENTION_DAYS = 30;

  // The library knows the recording once it was registered or queued.
  function inLibrary(item) { return !!(item.meetingId && (item.registered || item.queued)); }

  // The command that tells whether the recording is still on disk: the
  // library's lookup for a registered recording (which follows a rename),
  // the file itself otherwise.
  function checkFor(item) {
    if (inLibrary(item)) return { command: 'get_meeting_local_recording', args: { meetingId: item.meetingId } };
    return { command: 'read_recording_file', args: { filePath: item.path } };
  }

  // A file answer that means the file is not there (any other failure says
  // nothing about the file, and leaves the item as it was).
  function missingFileError(e) {
    const text = typeof e === 'string' ? e : '';
    return /\(os error 2\)$|\(os error 20\)$|No such file/.test(text);
  }

  // The item after its check: outcome is {ok: answer} or {err: error}.
  function afterCheck(item, outcome) {
    const next = Object.assign({}, item);
    if (inLibrary(item)) {
      if ('err' in outcome) return item;
      const info = outcome.ok;
      next.missing = !info;
      if (info) {
        next.path = info.path;
        if (Number(info.sizeBytes) > 0) next.sizeBytes = Number(info.sizeBytes);
      }
    } else if ('err' in outcome) {
      if (!missingFileError(outcome.err)) return item;
      next.missing = true;
    } else {
      next.missing = false;
      const length = outcome.ok && typeof outcome.ok.length === 'number' ? outcome.ok.length : 0;
      if (length > 0) next.sizeBytes = length;
    }
    return next;
  }

  // The list after every check; `changed` says whether anything differs.
  function reconcile(items, outcomes) {
    let changed = false;
    const list = items.map(function (item, i) {
      const next = outcomes[i] ? afterCheck(item, outcomes[i]) : item;
      if (!!next.missing !== !!item.missing || next.path !== item.path || next.sizeBytes !== item.sizeBytes) changed = true;
      return next;
    });
    return { list: list, changed: changed };
  }

  // A recording is done with once its minutes are saved and, when it was
  // queued for upload, once the upload is synced; then the library may let
  // it go under the user's retention choice.
  function processedDue(item) {
    if (item.processed || item.missing || !inLibrary(item) || !item.minutesPath) return false;
    return item.queued ? !!item.synced : true;
  }

  // The listed recordings a change to `retention` would delete at once.
  function retentionVictims(items, retention, nowSeconds) {
    if (retention === 'keep_until_deleted') return [];
    return items.filter(function (item) {
      if (item.missing || !item.processed || !inLibrary(item)) return false;
      if (item.queued && !item.synced) return false;
      if (retention === 'days30') {
        return Number(item.registeredAt || 0) > 0 && Number(item.registeredAt) + RETENTION_DAYS * DAY <= nowSeconds;
      }
      return retention === 'after_upload_and_transcription';
    });
  }

  // How many listed recordings a change to `retention` would delete at once.
  function retentionDeletes(items, retention, nowSeconds) {
    return retentionVictims(items, retention, nowSeconds).length;
  }

  // For a file the program named after its time ("recording_{seconds}.ogg",
  // "recording_{seconds}_{n}.ogg" when that name was taken), the name told by
  // the time of recording to the second, numbered like the file; otherwise null.
  function timeName(item, locale) {
    const raw = /^(recording|recovered)_\d+(?:_(\d+))?$/.exec(format.stem(item.path));
    const when = format.dateTimeSeconds(item.recordedAt, locale);
    if (!raw || !when) return null;
    return (raw[1] === 'recovered' ? 'Recovered recording of ' : 'Recording of ') + when +
      (raw[2] !== undefined ? ' (' + (Number(raw[2]) + 1) + ')' : '');
  }

  // The name the user knows: the one given, the file's own when it was named
  // by hand, and for the program's timestamp names the time of recording.
  function displayName(item, locale) {
    if (item.name) return item.name;
    return timeName(item, locale) || format.stem(item.path);
  }

  // What the row says of the recording's upload, or null.
  function uploadWords(item) {
    if (item.synced) return 'uploaded';
    if (!item.queued) return null;
    switch (item.upload) {
      case 'failed': return 'upload failed';
      case 'cancelled': return 'upload cancelled';
      case 'uploading': return 'uploading';
      default: return 'queued for upload';
    }
  }

  // The row's upload button: "Upload" before any, "Upload again" after one
  // that failed or was cancelled, none while one is on its way or done.
  function uploadAction(item) {
    if (item.missing || item.synced) return null;
    if (!item.queued) return 'Upload';
    return item.upload === 'failed' || item.upload === 'cancelled' ? 'Upload again' : null;
  }

  // The list after a look at the upload queue (its entries oldest first):
  // each queued recording follows its meeting's newest entry. `synced` lists
  // the paths that became uploaded.
  function afterEntries(items, entries) {
    const newest = new Map();
    for (const entry of entries || []) newest.set(entry.meetingId, entry);
    let changed = false;
    const synced = [];
    const list = items.map(function (item) {
      const entry = item.queued && item.meetingId ? newest.get(item.meetingId) : undefined;
      if (!entry || (item.upload === entry.status && (entry.status !== 'synced' || item.synced))) return item;
      changed = true;
      const next = Object.assign({}, item, { upload: entry.status });
      if (entry.status === 'synced' && !item.synced) {
        next.synced = true;
        synced.push(item.path);
      }
      return next;
    });
    return { list: list, changed: changed, synced: synced };
  }

  // What a row says about its recording.
  function describe(item, locale) {
    const words = [];
    if (item.missing) words.push('missing');
    if (item.recovered) words.push('recovered');
    const upload = uploadWords(item);
    if (upload) words.push(upload);
    else if (item.registered) words.push('in library');
    if (item.transcript) words.push('transcribed');
    if (item.minutesPath) words.push('minutes saved');
    const name = displayName(item, locale);
    const when = format.dateTime(item.recordedAt, locale);
    return {
      name: name,
      // A name made of the time already says it.
      when: !item.name && timeName(item, locale) ? '' : when,
      length: format.duration(item.duration),
      size: format.bytes(item.sizeBytes, locale),
      status: words.join(', '),
    };
  }

  return {
    inLibrary: inLibrary, checkFor: checkFor, missingFileError: missingFileError, afterCheck: afterCheck, reconcile: reconcile,
    processedDue: processedDue, retentionVictims: retentionVictims, retentionDeletes: retentionDeletes,
    displayName: displayName, uploadAction: uploadAction, afterEntries: afterEntries, describe: describe,
  };
})());
