'use strict';
// Settings: how long recordings stay on this computer (the account is auth.js's).
(function (T) {
  async function run(fn) {
    T.showError('settings-error', '');
    try {
      await fn();
    } catch (e) {
      T.showError('settings-error', e);
    }
  }

  T.settings = {
    init: function () {
      const select = T.$('retention');
      run(async function () { select.value = await T.ipc.invoke('get_local_retention'); });
      select.onchange = function () {
        run(async function () {
          const report = await T.ipc.invoke('set_local_retention', { retention: select.value });
          T.$('retention-report').textContent = 'Removed ' + report.deleted + ', already gone ' + report.alreadyGone +
            ', failed ' + report.failed + '.';
          document.dispatchEvent(new CustomEvent('recordings-changed'));
        });
      };
    },
  };
})(window.Tervanholt);
