'use strict';
// The account: signing in through the sign-in window, the session kept in
// the vault across starts, the access token the upload queue asks for, and
// the maintenance pause. The rules are in pkce.js, session.js and
// maintenance.js; this file runs them and renders the account section.
(function (T) {
  const S = T.session;
  const now = function () { return Date.now(); };
  const timers = {
    set: function (fn, ms) { return setTimeout(fn, ms); },
    clear: function (id) { clearTimeout(id); },
  };
  const request = function (url, init) { return fetch(url, init); };

  const LINK_FAILURES = {
    'not-started': 'Sign-in failed: no sign-in was started here.',
    'state': 'Sign-in failed: the answer did not belong to this sign-in.',
    'cancelled': 'Sign-in was cancelled.',
    'refused': 'Sign-in failed: the sign-in service turned it down.',
    'no-code': 'Sign-in failed: the sign-in service sent no code.',
  };

  let backend = null;   // {origin, publishableKey}, from the program
  let vault = null;     // null: the session is not remembered on this computer
  let deviceId = null;
  let session = null;
  let pending = null;   // {state, verifier} of the sign-in under way
  let handed = null;    // the token the upload queue was last given
  let refreshTimer = null;
  let refreshFailures = 0;
  let refreshing = null;
  let watch = null;

  function paused() { return !!watch && watch.paused(); }

  // One line under the account (an empty line clears it); the system's own
  // text, when there is one, is its detail.
  function fail(line, detail) {
    T.showError('account-error', line === '' ? '' : T.wording.said(line, detail));
  }

  // Whether the session is remembered on this computer.
  function note(line, detail) {
    T.showError('account-note', line === '' ? '' : T.wording.said(line, detail));
  }

  // The account as the rest of the page sees it (who, and whether there is
  // a token to upload with), last announced as "account-changed".
  let announced = null;

  function show() {
    const seen = T.account.userId + '\n' + (T.account.token ? 'token' : '');
    if (seen !== announced) {
      announced = seen;
      document.dispatchEvent(new CustomEvent('account-changed'));
    }
    const who = session ? session.user.email || session.user.id : '';
    let state = 'Not signed in.';
    if (session) state = session.accessToken ? 'Signed in as ' + who + '.' : 'Signing in as ' + who + '…';
    else if (pending) state = 'Continue in the sign-in window.';
    T.$('account-state').textContent = state;
    T.$('account-sign-in').hidden = !!session || !!pending;
    T.$('account-sign-in').disabled = paused();
    T.$('account-cancel').hidden = !pending;
    T.$('account-sign-out').hidden = !session;
  }

  async function loadBackend() {
    const response = await fetch('/backend.json');
    if (!response.ok) throw 'HTTP ' + response.status;
    const settings = await response.json();
    if (!settings || typeof settings.origin !== 'string' || typeof settings.publishableKey !== 'string') {
      throw 'the program gave no backend';
    }
    return settings;
  }

  // The vault keyed through the program's key; null where it cannot be had.
  async function openVault() {
    const password = await T.ipc.invoke('prepare_vault_key');
    await T.ipc.invoke('plugin:vault|initialize', { password: password });
    const client = { client: S.VAULT_CLIENT };
    const record = { client: S.VAULT_CLIENT, key: S.VAULT_RECORD };
    try {
      await T.ipc.invoke('plugin:vault|load_client', client);
    } catch (e) {
      await T.ipc.invoke('plugin:vault|create_client', client);
    }
    return {
      read: function () { return T.ipc.invoke('plugin:vault|get_store_record', record); },
      write: async function (bytes) {
        await T.ipc.invoke('plugin:vault|save_store_record', Object.assign({ value: bytes }, record));
        await T.ipc.invoke('plugin:vault|save', {});
      },
      remove: async function () {
        await T.ipc.invoke('plugin:vault|remove_store_record', record);
        await T.ipc.invoke('plugin:vault|save', {});
      },
    };
  }

  // The snapshot of the earlier vault holds nothing this one can read.
  function removeLegacyVault() {
    T.ipc.invoke('legacy_vault_exists').then(function (exists) {
      if (exists) return T.ipc.invoke('delete_legacy_vault');
      return null;
    }).catch(function () { /* it stays until the next start */ });
  }

  async function remember() {
    if (!vault || !session) return;
    try {
      await vault.write(S.toRecord(session, deviceId));
    } catch (e) {
      note('Sign-in cannot be remembered on this computer.', e);
    }
  }

  async function handToQueue() {
    if (!session || !session.accessToken || paused()) return;
    const token = session.accessToken;
    const userId = session.user.id;
    try {
      await T.ipc.invoke('update_upload_auth_token', { userId: userId, accessToken: token });
      handed = token;
    } catch (e) {
      return;  // no upload queue in this start
    }
    T.uploads.tokenGiven(userId);
  }

  function scheduleRefresh(delay) {
    if (refreshTimer !== null) clearTimeout(refreshTimer);
    refreshTimer = null;
    if (!session) return;
    refreshTimer = setTimeout(function () {
      refreshTimer = null;
      refreshNow();
    }, delay !== undefined ? delay : S.refreshDelay(session, now()));
  }

  function endSession(line, detail) {
    session = null;
    handed = null;
    scheduleRefresh();
    if (watch) watch.setSignedIn(false);
    show();
    if (line) fail(line, detail);
    T.uploads.tokensCleared();
    const cleared = T.ipc.invoke('clear_upload_auth_tokens').catch(function () {});
    const forgotten = vault ? vault.remove().catch(function (e) { note('The stored sign-in could not be removed.', e); }) : null;
    return Promise.all([cleared, forgotten]);
  }

  // One refresh at a time: each one uses up the refresh token it sends.
  function refreshNow() {
    if (refreshing) return refreshing;
    if (!session || !backend) return Promise.resolve();
    const current = session;
    refreshing = S.refresh(request, backend, current.refreshToken, now).then(async function (fresh) {
      if (session !== current) {
        // Signed out meanwhile: this session ends too.
        S.signOut(request, backend, fresh.accessToken).catch(function () {});
        return;
      }
      session = fresh;
      refreshFailures = 0;
      fail('');
      show();
      await remember();
      await handToQueue();
      scheduleRefresh();
    }, async function (e) {
      if (session !== current) return;
      if (e && e.rejected) {
        await endSession('Your sign-in has ended: sign in again.', e.detail);
        return;
      }
      refreshFailures += 1;
      fail('The sign-in service cannot be reached; trying again.', e && e.detail);
      scheduleRefresh(S.retryDelay(refreshFailures));
    }).finally(function () {
      refreshing = null;
    });
    return refreshing;
  }

  async function restore() {
    let record = null;
    try {
      record = S.fromRecord(await vault.read(), deviceId);
    } catch (e) {
      note('Sign-in cannot be remembered on this computer.', e);
      return;
    }
    if (!record || session) return;
    // Known user, no access token yet: the refresh gets one.
    session = { accessToken: null, refreshToken: record.refreshToken, issuedAt: 0, expiresAt: 0,
      user: { id: record.userId, email: record.email } };
    watch.setSignedIn(true);
    show();
    await refreshNow();
  }

  async function signIn() {
    fail('');
    if (!backend) {
      fail('Sign-in is not available in this start of the program.');
      return;
    }
    if (await watch.checkNow()) return;
    const attempt = await T.pkce.begin(crypto, backend.origin);
    pending = { state: attempt.state, verifier: attempt.verifier };
    show();
    try {
      await T.ipc.invoke('open_auth_window', { url: attempt.url });
    } catch (e) {
      pending = null;
      show();
      fail('The sign-in window could not be opened.', e);
    }
  }

  function cancelSignIn() {
    pending = null;
    T.ipc.invoke('close_auth_window').catch(function () {});
    show();
    fail('Sign-in was cancelled.');
  }

  async function onLink(url) {
    if (!T.pkce.isSignInRedirect(url)) return;
    const result = T.pkce.readRedirect(url, pending && pending.state);
    // Whatever came back, the attempt is over: a forged answer ends it too.
    const attempt = pending;
    pending = null;
    if (result.error === 'state') T.ipc.invoke('close_auth_window').catch(function () {});
    show();
    if (result.error) {
      fail(LINK_FAILURES[result.error]);
      return;
    }
    let fresh;
    try {
      fresh = await S.exchangeCode(request, backend, result.code, attempt.verifier, now);
    } catch (e) {
      fail('Sign-in failed: ' + e.message + '.', e.detail);
      return;
    }
    fail('');
    session = fresh;
    refreshFailures = 0;
    watch.setSignedIn(true);
    show();
    await remember();
    await handToQueue();
    scheduleRefresh();
  }

  // The queue's entries of a user it got no token for say they need sign-in
  // (the maintenance banner speaks for a pause).
  async function onTokenWanted(userId) {
    const answer = S.answerForQueue(session, userId, handed, now());
    if (answer === 'none') {
      T.uploads.tokenWanted(userId);
      return;
    }
    if (paused()) return;
    if (answer === 'refresh') await refreshNow();
    else await handToQueue();
    if (!session) T.uploads.tokenWanted(userId);  // the refresh ended the session
  }

  function onPause(isPaused) {
    T.$('maintenance').hidden = !isPaused;
    show();
    if (isPaused) {
      handed = null;
      T.ipc.invoke('clear_upload_auth_tokens').catch(function () {});
    } else {
      handToQueue();
    }
  }

  // What the rest of the page uploads with: nothing while uploads are paused.
  T.account = {
    get userId() { return session ? session.user.id : ''; },
    get token() { return session && session.accessToken && !paused() ? session.accessToken : ''; },
    get paused() { return paused(); },
    // {origin, publishableKey}, or null when this start has no backend.
    get backend() { return backend; },
  };

  T.auth = {
    init: async function () {
      const shown = function (e) { fail('Sign-in is not available.', e); };
      T.$('account-sign-in').onclick = function () { signIn().catch(shown); };
      T.$('account-cancel').onclick = cancelSignIn;
      T.$('account-sign-out').onclick = function () {
        const ending = session;
        fail('');
        endSession('').then(function () {
          if (ending && ending.accessToken && backend) S.signOut(request, backend, ending.accessToken).catch(function () {});
        });
      };
      watch = T.maintenance.watch({
        check: function () { return T.ipc.invoke('check_maintenance'); },
        onChange: onPause,
        timers: timers,
      });
      show();
      T.ipc.listen('deep-link-received', function (url) { onLink(url).catch(shown); }).catch(shown);
      T.ipc.listen('upload:auth-required', function (userId) { onTokenWanted(userId).catch(shown); }).catch(shown);
      watch.start();
      removeLegacyVault();
      try {
        backend = await loadBackend();
      } catch (e) {
        fail('Sign-in is not available in this start of the program.', e);
        return;
      }
      deviceId = await T.ipc.invoke('get_machine_id').catch(function () { return null; });
      try {
        vault = await openVault();
      } catch (e) {
        vault = null;
        note('Sign-in cannot be remembered on this computer: you will sign in again at each start.', e);
        return;
      }
      await restore();
    },
  };
})(window.Tervanholt);
