'use strict';
// The upload queue: statistics, entries with retry and cancel and why an
// entry ended, and each recording's row following its upload (auth.js
// answers the queue's requests for access tokens).
(function (T) {
  const STATS = ['pending', 'uploading', 'failed', 'synced', 'total'];
  // The last "upload:progress" message of each entry, kept across starts:
  // the queue says why it cancelled an entry only there.
  const PROGRESS_KEY = 'tervanholt.uploadProgress';

  function storedProgress() {
    try { return JSON.parse(localStorage.getItem(PROGRESS_KEY)) || {}; } catch (e) { return {}; }
  }
  function keepProgress(kept) { localStorage.setItem(PROGRESS_KEY, JSON.stringify(kept)); }

  function showStats(stats) {
    for (const key of STATS) T.$('stat-' + key).textContent = stats[key];
  }

  // User id -> 'wanted' (the queue asked a token for that user and none could
  // be given) or 'given' (a token was handed to the queue since).
  const tokens = new Map();

  function entryRow(entry, progress) {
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
    const failure = T.queueRules.entryProblem(entry, tokens, progress);
    if (failure) {
      T.showErrorIn(problem, failure);
      problem.hidden = false;
    }
    const actions = T.queueRules.entryActions(entry);
    return T.el('tr', {}, [
      T.el('td', { text: name, title: entry.filePath }),
      T.el('td', { text: T.queueRules.entryState(entry, tokens) }),
      T.el('td', { text: entry.retryCount + '/' + entry.maxRetries }),
      problem,
      T.el('td', { className: 'actions' }, [
        actions.retry ? act('Retry', 'retry_upload') : null,
        actions.cancel ? act('Cancel', 'cancel_upload') : null,
      ]),
    ]);
  }

  // Each queued recording's row follows its newest entry; a synced upload may
  // complete a recording's processed mark.
  function followEntries(entries) {
    const result = T.libraryRules.afterEntries(T.recordings.all(), entries);
    if (!result.changed) return;
    T.recordings.save(result.list);
    for (const path of result.synced) T.library.markProcessedIfDue(path).catch(function () {});
  }

  async function refresh() {
    try {
      showStats(await T.ipc.invoke('get_upload_queue_stats', { userId: null }));
      const entries = await T.ipc.invoke('get_upload_queue_entries', { userId: null, status: null });
      const progress = T.queueRules.keptProgress(storedProgress(), null, entries.map(function (e) { return e.id; }), Date.now());
      keepProgress(progress);
      followEntries(entries);
      T.$('upload-entries').replaceChildren.apply(T.$('upload-entries'), entries.map(function (entry) {
        return entryRow(entry, progress[entry.id]);
      }));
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
      T.ipc.listen('upload:progress', function (message) {
        keepProgress(T.queueRules.keptProgress(storedProgress(), message, null, Date.now()));
        refresh();
      }).catch(shown);
      T.$('uploads-refresh').onclick = refresh;
      refresh();
    },
  };
})(window.Tervanholt);
