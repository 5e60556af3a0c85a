'use strict';
// What the page does with the menu's actions: the zoom steps, and the one
// line for the items that have nothing behind them in this program.
(function (api) {
  if (typeof module === 'object' && module.exports) module.exports = api;
  else (window.Tervanholt = window.Tervanholt || {}).menuRules = api;
})((function () {
  const ZOOM_STEPS = [0.5, 0.67, 0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2];

  // The zoom after a View action; the current zoom if the action is not one.
  function zoomAfter(current, action) {
    const z = Number(current) > 0 ? Number(current) : 1;
    if (action === 'zoom-actual') return 1;
    if (action === 'zoom-in') return ZOOM_STEPS.find(function (s) { return s > z + 1e-9; }) || ZOOM_STEPS[ZOOM_STEPS.length - 1];
    if (action === 'zoom-out') {
      const smaller = ZOOM_STEPS.filter(function (s) { return s < z - 1e-9; });
      return smaller.length ? smaller[smaller.length - 1] : ZOOM_STEPS[0];
    }
    return z;
  }

  const NOTICES = {
    'new-project': 'Projects are made on the server: choose the one uploads go to under Settings, once signed in.',
    'import-audio': 'Tervanholt cannot import audio files: it works with the recordings it makes.',
    'documentation-unavailable': 'No web browser could be opened for the documentation.',
    'feedback-unavailable': 'No web browser could be opened for the feedback page.',
  };

  // The line an action puts on the page, or null.
  function notice(action) { return Object.prototype.hasOwnProperty.call(NOTICES, action) ? NOTICES[action] : null; }

  return { ZOOM_STEPS: ZOOM_STEPS, zoomAfter: zoomAfter, notice: notice };
})());
