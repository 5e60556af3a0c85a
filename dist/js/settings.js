'use strict';
// Settings: how long recordings stay on this computer, and the account the
// upload queue uses.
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
      T.$('account-user').value = T.account.userId;
      T.$('account-save').onclick = function () {
        run(async function () {
          const userId = T.$('account-user').value.trim();
          const token = T.$('account-token').value;
          T.account.set(userId, token);
          T.$('account-token').value = '';
          if (userId && token) await T.ipc.invoke('update_upload_auth_token', { userId: userId, accessToken: token });
          T.$('account-state').textContent = token ? 'Saved for this session.' : 'Saved.';
        });
      };
    },
  };
})(window.Tervanholt);
