'use strict';
// The upload queue: statistics, entries with retry and cancel (auth.js
// answers the queue's requests for access tokens).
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

  T.uploads = {
    refresh: refresh,
    init: function () {
      const shown = function (e) { T.showError('uploads-error', e); };
      T.ipc.listen('upload:stats', function (p) { showStats(p.stats); }).catch(shown);
      T.ipc.listen('upload:progress', function () { refresh(); }).catch(shown);
      T.$('uploads-refresh').onclick = refresh;
      refresh();
    },
  };
})(window.Tervanholt);
