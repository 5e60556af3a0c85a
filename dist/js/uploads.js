'use strict';
// The upload queue: statistics, entries with retry and cancel (auth.js
// answers the queue's requests for access tokens).
(function (T) {
  const STATS = ['pending', 'uploading', 'failed', 'synced', 'total'];

  function showStats(stats) {
    for (const key of STATS) T.$('stat-' + key).textContent = stats[key];
  }

  // User id -> 'wanted' (the queue asked a token for that user and none could
  // be given) or 'given' (a token was handed to the queue since).
  const tokens = new Map();

  function entryRow(entry) {
    const name = T.queueRules.entryName(entry, T.recordings.all(), T.locale);
    const act = function (text, cmd) {
      const b = T.el('button', {
        text: text,
        onclick: function () {
          T.ipc.invoke(cmd, { entryId: entry.id }).then(refresh, function (e) { T.showError('uploads-error', e); });
        },
      });
      b.setAttribute('aria-label', text + ' the upload of ' + name);
      return b;
    };
    const problem = T.el('td', {});
    const failure = T.queueRules.entryProblem(entry, tokens);
    if (failure) {
      T.showErrorIn(problem, failure);
      problem.hidden = false;
    }
    return T.el('tr', {}, [
      T.el('td', { text: name, title: entry.filePath }),
      T.el('td', { text: T.queueRules.entryState(entry, tokens) }),
      T.el('td', { text: entry.retryCount + '/' + entry.maxRetries }),
      problem,
      T.el('td', { className: 'actions' }, [
        entry.status !== 'synced' && entry.status !== 'uploading' ? act('Retry', 'retry_upload') : null,
        entry.status !== 'cancelled' ? act('Cancel', 'cancel_upload') : null,
      ]),
    ]);
  }

  // A synced upload may complete a recording's processed mark.
  function noteSynced(entries) {
    for (const entry of entries) {
      if (entry.status !== 'synced') continue;
      const item = T.recordings.all().find(function (i) { return i.meetingId === entry.meetingId && !i.synced; });
      if (!item) continue;
      T.recordings.update(item.path, { synced: true });
      T.library.markProcessedIfDue(item.path).catch(function () {});
    }
  }

  async function refresh() {
    try {
      showStats(await T.ipc.invoke('get_upload_queue_stats', { userId: null }));
      const entries = await T.ipc.invoke('get_upload_queue_entries', { userId: null, status: null });
      noteSynced(entries);
      T.$('upload-entries').replaceChildren.apply(T.$('upload-entries'), entries.map(entryRow));
      T.$('uploads-empty').hidden = entries.length > 0;
      T.showError('uploads-error', '');
    } catch (e) {
      T.showError('uploads-error', e);
    }
  }

  T.uploads = {
    refresh: refresh,
    // The queue asked a token for this user and none could be given: its
    // entries wait for that user to sign in.
    tokenWanted: function (userId) {
      if (tokens.get(userId) === 'wanted') return;
      tokens.set(userId, 'wanted');
      refresh();
    },
    // A token was given for this user: its entries no longer wait for sign-in.
    tokenGiven: function (userId) {
      if (tokens.get(userId) === 'given') return;
      tokens.set(userId, 'given');
      refresh();
    },
    // The queue's tokens were taken back (signed out): nothing is known to
    // have been given any more.
    tokensCleared: function () {
      if (tokens.size === 0) return;
      tokens.clear();
      refresh();
    },
    init: function () {
      const shown = function (e) { T.showError('uploads-error', e); };
      T.ipc.listen('upload:stats', function (p) { showStats(p.stats); }).catch(shown);
      T.ipc.listen('upload:progress', function () { refresh(); }).catch(shown);
      T.$('uploads-refresh').onclick = refresh;
      refresh();
    },
  };
})(window.Tervanholt);
