'use strict';
// Starts the page's parts and answers what the program announces.
(function (T) {
  function start() {
    if (!T.ipc) return;
    T.ipc.invoke('plugin:app|version').then(function (v) { T.$('version').textContent = 'v' + v; }, function () {});
    T.recorder.init();
    T.library.init();
    T.uploads.init();
    T.transcribe.init();
    T.settings.init();
    T.auth.init();
    // The window is held open while a recording is live.
    const shown = function (e) { T.showError('record-error', e); };
    T.ipc.listen('menu-action', function (action) {
      if (action !== 'close-window') return;
      if (confirm('A recording is running. Keep it for recovery and close the window?')) {
        T.ipc.invoke('close_main_window').catch(shown);
      }
    }).catch(shown);
    T.ipc.listen('deep-link-received', function (url) {
      if (T.pkce.isSignInRedirect(url)) return;  // the account's; its code is never shown
      T.$('deep-link').textContent = 'Opened from a link: ' + T.pkce.shownLink(url);
      T.$('deep-link').hidden = false;
    }).catch(shown);
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})(window.Tervanholt);
