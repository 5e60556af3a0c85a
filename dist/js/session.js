'use strict';
// The signed-in session: the backend's token answers, when the access token
// is refreshed, what is kept in the vault, and what the upload queue is
// given when it asks. Pure functions; the requests take `fetch` and the
// backend settings {origin, publishableKey}. Times are milliseconds.
(function (root, factory) {
  const api = factory();
  if (typeof module === 'object' && module.exports) module.exports = api;
  else (root.Tervanholt = root.Tervanholt || {}).session = api;
})(this, function () {
  // A token is refreshed this long before it expires (at most half its life).
  const REFRESH_MARGIN = 60 * 1000;
  // A refresh that got no answer is tried again after 5 s, doubling up to 5 min.
  const RETRY_FIRST = 5 * 1000;
  const RETRY_LONGEST = 5 * 60 * 1000;
  // The vault's client and record that keep the session.
  const VAULT_CLIENT = 'tervanholt';
  const VAULT_RECORD = 'session';
  const RECORD_VERSION = 1;

  function text(value) {
    return typeof value === 'string' && value !== '' ? value : null;
  }

  // A session from a token answer, or null when the answer lacks any part.
  function fromTokenAnswer(answer, now) {
    if (!answer || typeof answer !== 'object') return null;
    const accessToken = text(answer.access_token);
    const refreshToken = text(answer.refresh_token);
    const user = answer.user && typeof answer.user === 'object' ? answer.user : null;
    const userId = user ? text(user.id) : null;
    let expiresAt = null;
    if (typeof answer.expires_in === 'number' && answer.expires_in > 0) expiresAt = now + answer.expires_in * 1000;
    else if (typeof answer.expires_at === 'number' && answer.expires_at * 1000 > now) expiresAt = answer.expires_at * 1000;
    if (!accessToken || !refreshToken || !userId || expiresAt === null) return null;
    return {
      accessToken: accessToken,
      refreshToken: refreshToken,
      issuedAt: now,
      expiresAt: expiresAt,
      user: { id: userId, email: text(user.email) },
    };
  }

  // How long until the access token should be refreshed.
  function refreshDelay(session, now) {
    const margin = Math.min(REFRESH_MARGIN, (session.expiresAt - session.issuedAt) / 2);
    return Math.max(0, session.expiresAt - margin - now);
  }

  // The wait before the n-th retry (n from 1) of a refresh that got no answer.
  function retryDelay(n) {
    return Math.min(RETRY_LONGEST, RETRY_FIRST * Math.pow(2, Math.max(0, n - 1)));
  }

  // What to do when the upload queue asks for `userId`'s token:
  //   'none'     it is not the signed-in user (or nobody is signed in)
  //   'refresh'  the token it had was turned down, or it is about to expire
  //   'hand'     give it the current token
  // `handed` is the token the queue was last given, null after it was cleared.
  function answerForQueue(session, userId, handed, now) {
    if (!session || session.user.id !== userId) return 'none';
    if (session.accessToken === handed || refreshDelay(session, now) === 0) return 'refresh';
    return 'hand';
  }

  // The vault record: the refresh token, the user and the computer it is for,
  // as the UTF-8 bytes of a JSON object.
  function toRecord(session, deviceId) {
    const json = JSON.stringify({
      version: RECORD_VERSION,
      userId: session.user.id,
      email: session.user.email,
      refreshToken: session.refreshToken,
      deviceId: deviceId || null,
    });
    return Array.from(new TextEncoder().encode(json));
  }

  // The record's contents, or null when the bytes are not a record of this
  // version for this computer.
  function fromRecord(bytes, deviceId) {
    if (!Array.isArray(bytes) || bytes.length === 0) return null;
    let record;
    try {
      record = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(new Uint8Array(bytes)));
    } catch (e) {
      return null;
    }
    if (!record || record.version !== RECORD_VERSION || !text(record.userId) || !text(record.refreshToken)) return null;
    if ((record.deviceId || null) !== (deviceId || null)) return null;
    return { userId: record.userId, email: text(record.email), refreshToken: record.refreshToken };
  }

  // A failed request: `rejected` when the backend turned the grant down for
  // good (the user must sign in again), else it may succeed later. `detail`
  // is the backend's own text, never a token.
  function RequestError(summary, detail, rejected) {
    this.message = summary;
    this.detail = detail || '';
    this.rejected = !!rejected;
  }

  function backendText(status, body) {
    let parsed = null;
    try { parsed = JSON.parse(body); } catch (e) { /* not JSON */ }
    const said = parsed && (parsed.error_description || parsed.msg || parsed.message || parsed.error);
    return String(said || 'HTTP ' + status).slice(0, 200);
  }

  async function post(fetch, backend, path, body, bearer) {
    const headers = { apikey: backend.publishableKey, 'Content-Type': 'application/json' };
    if (bearer) headers.Authorization = 'Bearer ' + bearer;
    let response;
    try {
      response = await fetch(backend.origin + path, { method: 'POST', headers: headers, body: JSON.stringify(body) });
    } catch (e) {
      throw new RequestError('the sign-in service could not be reached', String(e && e.message || e), false);
    }
    const answer = await response.text().catch(function () { return ''; });
    if (!response.ok) {
      // A client error is the backend's refusal; a busy or failing server may
      // answer later.
      const rejected = response.status >= 400 && response.status < 500 && response.status !== 408 &&
        response.status !== 429;
      throw new RequestError('the sign-in service refused it', backendText(response.status, answer), rejected);
    }
    return answer;
  }

  async function tokenRequest(fetch, backend, grant, body, now) {
    const answer = await post(fetch, backend, '/auth/v1/token?grant_type=' + grant, body);
    let parsed = null;
    try { parsed = JSON.parse(answer); } catch (e) { /* checked below */ }
    const session = fromTokenAnswer(parsed, now());
    if (!session) throw new RequestError('the sign-in service answered without a session', '', false);
    return session;
  }

  // The authorisation code and its verifier for a session.
  function exchangeCode(fetch, backend, code, verifier, now) {
    return tokenRequest(fetch, backend, 'pkce', { auth_code: code, code_verifier: verifier }, now);
  }

  // A new session (with a new refresh token) for the refresh token.
  function refresh(fetch, backend, refreshToken, now) {
    return tokenRequest(fetch, backend, 'refresh_token', { refresh_token: refreshToken }, now);
  }

  // Ends the session at the backend, so its refresh token is of no further use.
  function signOut(fetch, backend, accessToken) {
    return post(fetch, backend, '/auth/v1/logout?scope=local', {}, accessToken);
  }

  return {
    VAULT_CLIENT: VAULT_CLIENT,
    VAULT_RECORD: VAULT_RECORD,
    fromTokenAnswer: fromTokenAnswer,
    refreshDelay: refreshDelay,
    retryDelay: retryDelay,
    answerForQueue: answerForQueue,
    toRecord: toRecord,
    fromRecord: fromRecord,
    RequestError: RequestError,
    exchangeCode: exchangeCode,
    refresh: refresh,
    signOut: signOut,
  };
});
