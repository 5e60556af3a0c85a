'use strict';
// Settings: how long recordings stay on this computer (the account is auth.js's).
(function (T) {
  T.settings = {
    init: function () {
      const select = T.$('retention');
      let current = select.value;
      const retention = function (fn) {
        T.showError('retention-error', '');
        fn().catch(function (e) { T.showError('retention-error', e); });
      };
      retention(async function () { current = select.value = await T.ipc.invoke('get_local_retention'); });
      // A change that deletes recordings at once says how many and asks.
      select.onchange = function () {
        retention(async function () {
          const wanted = select.value;
          await T.library.check();
          const victims = T.libraryRules.retentionVictims(T.recordings.all(), wanted, Math.floor(Date.now() / 1000));
          const named = victims.map(function (item) {
            return { name: T.libraryRules.displayName(item, T.locale), uploaded: !!item.synced };
          });
          if (named.length > 0 && await T.ask(T.dialogs.retentionChange(named, T.locale)) !== 'delete') {
            select.value = current;
            return;
          }
          const report = await T.ipc.invoke('set_local_retention', { retention: wanted });
          current = wanted;
          const removed = report.deleted + report.alreadyGone;
          T.$('retention-report').textContent = removed === 0 && report.failed === 0 ? 'Saved.'
            : 'Saved. ' + T.format.count(report.deleted, 'recording', 'recordings', T.locale) + ' deleted' +
              (report.failed ? '; ' + T.format.count(report.failed, 'recording', 'recordings', T.locale) + ' could not be deleted' : '') + '.';
          await T.library.check();
          document.dispatchEvent(new CustomEvent('recordings-changed'));
        });
      };
    },
  };
})(window.Tervanholt);
