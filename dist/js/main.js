'use strict';
// Starts the page's parts and answers what the program announces.
(function (T) {
  const ZOOM_KEY = 'tervanholt.zoom';

  function applyZoom(level) {
    document.documentElement.style.zoom = String(level);
    localStorage.setItem(ZOOM_KEY, String(level));
  }

  function notice(text) {
    const line = T.$('notice');
    line.textContent = text;
    line.hidden = false;
    T.announce(text);
  }

  // The window's close button while a recording is live: stop and save,
  // keep it for recovery, or stay.
  async function closeDuringRecording() {
    const choice = await T.ask(T.dialogs.closeDuringRecording(T.recorder.status()));
    if (choice === 'stop') {
      const saved = T.recorder.isLive() ? await T.recorder.stop() : true;
      if (!saved) return;
    } else if (choice !== 'keep') {
      return;
    }
    await T.ipc.invoke('close_main_window');
  }

  function onMenuAction(action) {
    const shown = function (e) { T.showError('record-error', e); };
    if (action === 'close-window') {
      closeDuringRecording().catch(shown);
    } else if (action === 'zoom-in' || action === 'zoom-out' || action === 'zoom-actual') {
      applyZoom(T.menuRules.zoomAfter(localStorage.getItem(ZOOM_KEY), action));
    } else if (T.menuRules.notice(action)) {
      notice(T.menuRules.notice(action));
    }
  }

  function start() {
    if (!T.ipc) return;
    const stored = Number(localStorage.getItem(ZOOM_KEY));
    if (stored > 0 && stored !== 1) applyZoom(T.menuRules.zoomAfter(stored, 'none'));
    T.ipc.invoke('plugin:app|version').then(function (v) { T.$('version').textContent = 'v' + v; }, function () {});
    T.recorder.init();
    T.library.init();
    T.uploads.init();
    T.transcribe.init();
    T.settings.init();
    T.projectPicker.init();
    T.auth.init();
    const shown = function (e) { T.showError('record-error', e); };
    T.ipc.listen('menu-action', onMenuAction).catch(shown);
    T.ipc.listen('deep-link-received', function (url) {
      if (T.pkce.isSignInRedirect(url)) return;  // the account's; its code is never shown
      T.$('deep-link').textContent = 'Opened from a link: ' + T.pkce.shownLink(url);
      T.$('deep-link').hidden = false;
    }).catch(shown);
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})(window.Tervanholt);
