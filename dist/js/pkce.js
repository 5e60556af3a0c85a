'use strict';
// The sign-in's authorisation-code flow with a proof key (S256): a random
// verifier and state, the backend's authorisation address, and the check of
// the redirect that comes back to the program's own scheme. Pure functions;
// `crypto` is the Web Crypto object (window.crypto, or node's webcrypto).
(function (root, factory) {
  const api = factory();
  if (typeof module === 'object' && module.exports) module.exports = api;
  else (root.Tervanholt = root.Tervanholt || {}).pkce = api;
})(this, function () {
  // Where the sign-in window's last redirect goes; the backend's list of
  // allowed redirects names it.
  const REDIRECT_URL = 'tervanholt://auth/callback';
  const PROVIDER = 'google';

  function base64url(bytes) {
    let text = '';
    for (const b of bytes) text += String.fromCharCode(b);
    return btoa(text).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  }

  function randomText(crypto, byteCount) {
    return base64url(crypto.getRandomValues(new Uint8Array(byteCount)));
  }

  // base64url of the verifier's SHA-256, without padding.
  async function challengeFor(crypto, verifier) {
    const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(verifier));
    return base64url(new Uint8Array(digest));
  }

  // The authorisation address. The state rides in the redirect address, which
  // the backend hands back with the code added.
  function authorizeUrl(origin, state, challenge) {
    const query = new URLSearchParams({
      provider: PROVIDER,
      redirect_to: REDIRECT_URL + '?state=' + encodeURIComponent(state),
      code_challenge: challenge,
      code_challenge_method: 's256',
    });
    return origin + '/auth/v1/authorize?' + query.toString();
  }

  // One sign-in attempt: {verifier, state, url}. The verifier (32 random
  // bytes, 43 characters) and the state (16 bytes) never leave the page but
  // for the token exchange.
  async function begin(crypto, origin) {
    const verifier = randomText(crypto, 32);
    const state = randomText(crypto, 16);
    return { verifier: verifier, state: state, url: authorizeUrl(origin, state, await challengeFor(crypto, verifier)) };
  }

  function parse(url) {
    try { return new URL(url); } catch (e) { return null; }
  }

  // True for a URL of the sign-in redirect, whatever it carries.
  function isSignInRedirect(url) {
    const u = parse(url);
    const expected = parse(REDIRECT_URL);
    return !!u && u.protocol === expected.protocol && u.host === expected.host && u.pathname === expected.pathname;
  }

  // What the redirect says about the attempt whose state is `expectedState`
  // (null when none is under way):
  //   {code}                          the backend's authorisation code
  //   {error: 'not-started'}          no sign-in was started here
  //   {error: 'state'}                the state is missing or not ours
  //   {error: 'cancelled'}            the user turned the sign-in down
  //   {error: 'refused'}              the backend or provider refused it
  //   {error: 'no-code'}              no code came back
  // The backend may put its error in the query or the fragment; the
  // provider's own wording is not passed on, as anyone can craft such a link.
  function readRedirect(url, expectedState) {
    const u = parse(url);
    if (!u) return { error: 'no-code' };
    const params = new URLSearchParams(u.search);
    new URLSearchParams(u.hash.replace(/^#/, '')).forEach(function (value, key) {
      if (!params.has(key)) params.set(key, value);
    });
    if (!expectedState) return { error: 'not-started' };
    if (params.get('state') !== expectedState) return { error: 'state' };
    const error = params.get('error');
    if (error) return { error: error === 'access_denied' ? 'cancelled' : 'refused' };
    const code = params.get('code');
    return code ? { code: code } : { error: 'no-code' };
  }

  // What the page may show of any link: its scheme and host, never its query.
  function shownLink(url) {
    const u = parse(url);
    if (!u) return '';
    return u.protocol + (u.host ? '//' + u.host : '');
  }

  return {
    REDIRECT_URL: REDIRECT_URL,
    base64url: base64url,
    challengeFor: challengeFor,
    authorizeUrl: authorizeUrl,
    begin: begin,
    isSignInRedirect: isSignInRedirect,
    readRedirect: readRedirect,
    shownLink: shownLink,
  };
});
