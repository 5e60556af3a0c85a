'use strict';
// Whether the hosted backend is in maintenance: asked at start, and again
// every few minutes while someone is signed in or the pause lasts. A check
// that gets no answer leaves the last known state as it was.
(function (root, factory) {
  const api = factory();
  if (typeof module === 'object' && module.exports) module.exports = api;
  else (root.Tervanholt = root.Tervanholt || {}).maintenance = api;
})(this, function () {
  const CHECK_EVERY = 5 * 60 * 1000;

  // options: check() -> Promise of true/false ("check_maintenance");
  // onChange(paused) runs when the answer changes; timers {set(fn, ms) -> id,
  // clear(id)}. Returns {start(), checkNow(), setSignedIn(bool), paused()}.
  function watch(options) {
    let paused = false;
    let signedIn = false;
    let timer = null;
    let running = null;

    function schedule() {
      if (timer !== null) options.timers.clear(timer);
      timer = signedIn || paused ? options.timers.set(checkNow, CHECK_EVERY) : null;
    }

    function checkNow() {
      if (running) return running;
      running = Promise.resolve()
        .then(function () { return options.check(); })
        .then(function (answer) {
          const now = answer === true;
          if (now !== paused) {
            paused = now;
            options.onChange(paused);
          }
        }, function () { /* no answer: nothing is known to have changed */ })
        .then(function () {
          running = null;
          schedule();
          return paused;
        });
      return running;
    }

    return {
      start: checkNow,
      checkNow: checkNow,
      setSignedIn: function (value) {
        signedIn = !!value;
        if (!running) schedule();
      },
      paused: function () { return paused; },
    };
  }

  return { CHECK_EVERY: CHECK_EVERY, watch: watch };
});
