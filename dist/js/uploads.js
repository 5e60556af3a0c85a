'use strict';
// The upload queue: statistics, entries with retry and cancel, and the
// access tokens the queue asks for.
(function (T) {
  const STATS = ['pending', 'uploading', 'failed', 'synced', 'total'];

  function showStats(stats) {
    for (const key of STATS) T.$('stat-' + key).textContent = stats[key];
  }

  function entryRow(entry) {
    const act = function (text, cmd) {
      return T.el('button', {
        text: text,
        onclick: function () {
          T.ipc.invoke(cmd, { entryId: entry.id }).then(refresh, function (e) { T.showError('uploads-error', e); });
        },
      });
    };
    return T.el('tr', {}, [
      T.el('td', { text: entry.fileName, title: entry.filePath }),
      T.el('td', { text: entry.status }),
      T.el('td', { text: entry.retryCount + '/' + entry.maxRetries }),
      T.el('td', { text: entry.errorMessage || '' }),
      T.el('td', { className: 'actions' }, [
        entry.status !== 'synced' && entry.status !== 'uploading' ? act('Retry', 'retry_upload') : null,
        entry.status !== 'cancelled' ? act('Cancel', 'cancel_upload') : null,
      ]),
    ]);
  }

  async function refresh() {
    try {
      showStats(await T.ipc.invoke('get_upload_queue_stats', { userId: null }));
      const entries = await T.ipc.invoke('get_upload_queue_entries', { userId: null, status: null });
      T.$('upload-entries').replaceChildren.apply(T.$('upload-entries'), entries.map(entryRow));
      T.$('uploads-empty').hidden = entries.length > 0;
      T.showError('uploads-error', '');
    } catch (e) {
      T.showError('uploads-error', e);
    }
  }

  async function tokenWanted(userId) {
    if (userId === T.account.userId && T.account.token) {
      await T.ipc.invoke('update_upload_auth_token', { userId: userId, accessToken: T.account.token });
    } else {
      T.showError('uploads-error', 'The upload queue needs a fresh access token for ' + userId + ' (Settings).');
    }
  }

  T.uploads = {
    refresh: refresh,
    init: function () {
      const shown = function (e) { T.showError('uploads-error', e); };
      T.ipc.listen('upload:stats', function (p) { showStats(p.stats); }).catch(shown);
      T.ipc.listen('upload:progress', function () { refresh(); }).catch(shown);
      T.ipc.listen('upload:auth-required', function (userId) { tokenWanted(userId).catch(shown); }).catch(shown);
      T.$('uploads-refresh').onclick = refresh;
      refresh();
    },
  };
})(window.Tervanholt);
