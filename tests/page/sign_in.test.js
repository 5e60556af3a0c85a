'use strict';
// The sign-in's rules: the proof key, the check of the redirect, the
// session's timing, the vault record, the token requests and the maintenance
// watch (in virtual time).
const test = require('node:test');
const assert = require('node:assert');
const { webcrypto } = require('node:crypto');
const pkce = require('../../dist/js/pkce.js');
const S = require('../../dist/js/session.js');
const maintenance = require('../../dist/js/maintenance.js');

const ORIGIN = 'https://project.example.co';

test('the challenge is the unpadded base64url SHA-256 of the verifier', async () => {
  // The worked example of the proof-key standard.
  assert.strictEqual(await pkce.challengeFor(webcrypto, 'dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk'),
    'E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM');
  assert.strictEqual(pkce.base64url(new Uint8Array([0xfb, 0xff, 0xfe])), '-__-');
});

test('an attempt asks for the code flow with a fresh verifier and state that only its redirect carries', async () => {
  const a = await pkce.begin(webcrypto, ORIGIN);
  const b = await pkce.begin(webcrypto, ORIGIN);
  assert.notStrictEqual(a.verifier, b.verifier);
  assert.notStrictEqual(a.state, b.state);
  assert.match(a.verifier, /^[A-Za-z0-9_-]{43}$/);
  assert.match(a.state, /^[A-Za-z0-9_-]{22}$/);

  const url = new URL(a.url);
  assert.strictEqual(url.origin + url.pathname, ORIGIN + '/auth/v1/authorize');
  assert.deepStrictEqual([...url.searchParams.keys()].sort(),
    ['code_challenge', 'code_challenge_method', 'provider', 'redirect_to']);
  assert.strictEqual(url.searchParams.get('provider'), 'google');
  assert.strictEqual(url.searchParams.get('code_challenge_method'), 's256');
  assert.strictEqual(url.searchParams.get('code_challenge'), await pkce.challengeFor(webcrypto, a.verifier));
  assert.strictEqual(url.searchParams.get('redirect_to'), 'tervanholt://auth/callback?state=' + a.state);
  assert.ok(!a.url.includes(a.verifier), 'the verifier left the page');

  // The backend adds the code to the redirect it was given: that redirect is the sign-in's.
  const back = url.searchParams.get('redirect_to') + '&code=abc';
  assert.ok(pkce.isSignInRedirect(back));
  assert.deepStrictEqual(pkce.readRedirect(back, a.state), { code: 'abc' });
});

test('the redirect is read only for the attempt whose state it carries', () => {
  const R = 'tervanholt://auth/callback';
  const cases = [
    [R + '?state=S&code=C', 'S', { code: 'C' }],
    [R + '?state=S#code=C', 'S', { code: 'C' }],
    [R + '?state=S&code=C', null, { error: 'not-started' }],
    [R + '?state=T&code=C', 'S', { error: 'state' }],
    [R + '?code=C', 'S', { error: 'state' }],
    [R + '?state=&code=C', 'S', { error: 'state' }],
    // The query's state counts; a fragment cannot add a second one.
    [R + '?state=T&code=C#state=S', 'S', { error: 'state' }],
    [R + '?state=S&error=access_denied&error_description=Call+us', 'S', { error: 'cancelled' }],
    [R + '?state=S#error=server_error&error_description=x', 'S', { error: 'refused' }],
    [R + '?state=S', 'S', { error: 'no-code' }],
    [R + '?state=S&code=', 'S', { error: 'no-code' }],
  ];
  for (const [url, expected, answer] of cases) assert.deepStrictEqual(pkce.readRedirect(url, expected), answer, url);

  const redirects = [
    [R + '?state=S&code=C', true],
    [R, true],
    ['tervanholt://auth/callbacks?code=C', false],
    ['tervanholt://cb?code=C', false],
    ['https://auth/callback?code=C', false],
    ['not a url', false],
  ];
  for (const [url, is] of redirects) assert.strictEqual(pkce.isSignInRedirect(url), is, url);

  assert.strictEqual(pkce.shownLink('tervanholt://cb/path?code=1#token'), 'tervanholt://cb');
  assert.strictEqual(pkce.shownLink('tervanholt:open?code=1'), 'tervanholt:');
  assert.strictEqual(pkce.shownLink('nonsense'), '');
});

const ANSWER = {
  access_token: 'at-1', token_type: 'bearer', expires_in: 3600, expires_at: 1000 + 3600,
  refresh_token: 'rt-1', user: { id: 'u-1', email: 'ada@example.com', aud: 'authenticated' },
};

test('a token answer makes a session only when every part is there', () => {
  const t0 = 1_000_000;
  assert.deepStrictEqual(S.fromTokenAnswer(ANSWER, t0), {
    accessToken: 'at-1', refreshToken: 'rt-1', issuedAt: t0, expiresAt: t0 + 3600 * 1000,
    user: { id: 'u-1', email: 'ada@example.com' },
  });
  const onlyExpiresAt = Object.assign({}, ANSWER, { expires_in: undefined, expires_at: 2000 });
  assert.strictEqual(S.fromTokenAnswer(onlyExpiresAt, 1000 * 1000).expiresAt, 2000 * 1000);
  const broken = [
    null, 'text', Object.assign({}, ANSWER, { access_token: '' }), Object.assign({}, ANSWER, { refresh_token: 7 }),
    Object.assign({}, ANSWER, { user: null }), Object.assign({}, ANSWER, { user: { email: 'x' } }),
    Object.assign({}, ANSWER, { expires_in: 0, expires_at: 1 }),
  ];
  for (const answer of broken) assert.strictEqual(S.fromTokenAnswer(answer, t0), null, JSON.stringify(answer));
});

test('the access token is refreshed a minute before it expires, sooner for short-lived ones', () => {
  const hour = S.fromTokenAnswer(ANSWER, 0);
  assert.strictEqual(S.refreshDelay(hour, 0), 3540 * 1000);
  assert.strictEqual(S.refreshDelay(hour, 3000 * 1000), 540 * 1000);
  assert.strictEqual(S.refreshDelay(hour, 3599 * 1000), 0);
  assert.strictEqual(S.refreshDelay(hour, 9999 * 1000), 0);
  const minute = S.fromTokenAnswer(Object.assign({}, ANSWER, { expires_in: 60 }), 0);
  assert.strictEqual(S.refreshDelay(minute, 0), 30 * 1000);
  assert.deepStrictEqual([1, 2, 3, 7, 100].map(S.retryDelay), [5000, 10000, 20000, 300000, 300000]);
});

test('the queue gets the current token, or a refreshed one when it had that token already', () => {
  const s = S.fromTokenAnswer(ANSWER, 0);
  const cases = [
    [null, 'u-1', null, 0, 'none'],
    [s, 'u-2', null, 0, 'none'],
    [s, 'u-1', null, 0, 'hand'],            // after a restart or a clear
    [s, 'u-1', 'at-0', 0, 'hand'],          // an older token was turned down
    [s, 'u-1', 'at-1', 0, 'refresh'],       // this very token was turned down
    [s, 'u-1', null, 3590 * 1000, 'refresh'],  // about to expire
    [Object.assign({}, s, { accessToken: null, expiresAt: 0, issuedAt: 0 }), 'u-1', null, 0, 'refresh'],
  ];
  for (const [session, user, handed, now, answer] of cases) {
    assert.strictEqual(S.answerForQueue(session, user, handed, now), answer, JSON.stringify([user, handed, now]));
  }
});

test('the vault record keeps the refresh token and the user for this computer, and nothing else', () => {
  const s = S.fromTokenAnswer(ANSWER, 0);
  const bytes = S.toRecord(s, 'machine-a');
  assert.ok(bytes.every((b) => Number.isInteger(b) && b >= 0 && b <= 255));
  assert.deepStrictEqual(JSON.parse(Buffer.from(bytes).toString('utf8')),
    { version: 1, userId: 'u-1', email: 'ada@example.com', refreshToken: 'rt-1', deviceId: 'machine-a' });
  assert.deepStrictEqual(S.fromRecord(bytes, 'machine-a'), { userId: 'u-1', email: 'ada@example.com', refreshToken: 'rt-1' });
  assert.strictEqual(S.fromRecord(bytes, 'machine-b'), null);
  assert.deepStrictEqual(S.fromRecord(S.toRecord(s, null), null).userId, 'u-1');

  const record = (o) => Array.from(Buffer.from(JSON.stringify(o)));
  const unusable = [null, [], [0xff, 0xfe], record([1]),
    record({ version: 2, userId: 'u-1', refreshToken: 'rt-1', deviceId: null }),
    record({ version: 1, userId: '', refreshToken: 'rt-1', deviceId: null }),
    record({ version: 1, userId: 'u-1', deviceId: null })];
  for (const bytes of unusable) assert.strictEqual(S.fromRecord(bytes, null), null, JSON.stringify(bytes));
});

// A fetch that answers from a script and keeps what it was sent.
function scriptedFetch(answers) {
  const sent = [];
  const fetch = async (url, init) => {
    sent.push({ url, init });
    const next = answers.shift();
    if (next instanceof Error) throw next;
    return { ok: next.status >= 200 && next.status < 300, status: next.status, text: async () => next.body };
  };
  return { fetch, sent };
}

test('the token requests go to the backend with the publishable key, and failures say whether to give up', async () => {
  const backend = { origin: ORIGIN, publishableKey: 'sb_publishable_x' };
  const now = () => 5000;
  const ok = scriptedFetch([{ status: 200, body: JSON.stringify(ANSWER) }, { status: 200, body: JSON.stringify(ANSWER) },
    { status: 204, body: '' }]);
  assert.strictEqual((await S.exchangeCode(ok.fetch, backend, 'code-1', 'verifier-1', now)).accessToken, 'at-1');
  await S.refresh(ok.fetch, backend, 'rt-0', now);
  await S.signOut(ok.fetch, backend, 'at-1');
  assert.deepStrictEqual(ok.sent.map((r) => [r.url, r.init.method, JSON.parse(r.init.body)]), [
    [ORIGIN + '/auth/v1/token?grant_type=pkce', 'POST', { auth_code: 'code-1', code_verifier: 'verifier-1' }],
    [ORIGIN + '/auth/v1/token?grant_type=refresh_token', 'POST', { refresh_token: 'rt-0' }],
    [ORIGIN + '/auth/v1/logout?scope=local', 'POST', {}],
  ]);
  for (const r of ok.sent) {
    assert.strictEqual(r.init.headers.apikey, 'sb_publishable_x');
    assert.strictEqual(r.init.headers['Content-Type'], 'application/json');
  }
  assert.strictEqual(ok.sent[0].init.headers.Authorization, undefined);
  assert.strictEqual(ok.sent[2].init.headers.Authorization, 'Bearer at-1');

  const failures = [
    [{ status: 400, body: '{"code":400,"error_code":"refresh_token_not_found","msg":"Invalid Refresh Token"}' },
      true, 'Invalid Refresh Token'],
    [{ status: 401, body: '{"error":"invalid_grant","error_description":"expired"}' }, true, 'expired'],
    [{ status: 429, body: '{"msg":"slow down"}' }, false, 'slow down'],
    [{ status: 503, body: '<html>down</html>' }, false, 'HTTP 503'],
    [{ status: 200, body: '{"access_token":"at-2"}' }, false, ''],
    [new Error('connection refused'), false, 'connection refused'],
  ];
  for (const [answer, rejected, detail] of failures) {
    const f = scriptedFetch([answer]);
    await assert.rejects(S.refresh(f.fetch, backend, 'rt-secret', now), (e) => {
      assert.strictEqual(e.rejected, rejected, JSON.stringify(answer));
      assert.strictEqual(e.detail, detail);
      assert.ok(!e.message.includes('rt-secret') && !e.detail.includes('rt-secret'));
      return true;
    });
  }
});

// Timers that run only when the test moves the clock.
function virtualTimers() {
  let now = 0;
  let next = 1;
  const due = new Map();
  return {
    set: (fn, ms) => { due.set(next, { at: now + ms, fn }); return next++; },
    clear: (id) => { due.delete(id); },
    pending: () => due.size,
    async advance(ms) {
      const until = now + ms;
      for (;;) {
        const [id, t] = [...due.entries()].sort((a, b) => a[1].at - b[1].at)[0] || [];
        if (!t || t.at > until) break;
        due.delete(id);
        now = t.at;
        t.fn();
        await new Promise((r) => setImmediate(r));
      }
      now = until;
    },
  };
}

test('maintenance is checked at start and every few minutes while signed in or paused', async () => {
  const timers = virtualTimers();
  const answers = [false, true, new Error('offline'), true, false];
  let checks = 0;
  const changes = [];
  const watch = maintenance.watch({
    check: async () => { checks++; const a = answers.shift(); if (a instanceof Error) throw a; return a; },
    onChange: (p) => changes.push(p),
    timers,
  });
  assert.strictEqual(await watch.start(), false);
  assert.strictEqual(timers.pending(), 0, 'signed out and not paused: no further checks');

  watch.setSignedIn(true);
  await timers.advance(maintenance.CHECK_EVERY - 1);
  assert.strictEqual(checks, 1);
  await timers.advance(1);
  assert.deepStrictEqual(changes, [true]);
  assert.strictEqual(watch.paused(), true);

  // Signed out while paused: the checks go on until the pause ends. A check
  // without an answer changes nothing.
  watch.setSignedIn(false);
  await timers.advance(maintenance.CHECK_EVERY);
  assert.strictEqual(checks, 3);
  assert.strictEqual(watch.paused(), true);
  await timers.advance(maintenance.CHECK_EVERY);
  await timers.advance(maintenance.CHECK_EVERY);
  assert.strictEqual(checks, 5);
  assert.deepStrictEqual(changes, [true, false]);
  assert.strictEqual(timers.pending(), 0);
});
