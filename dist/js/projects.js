'use strict';
// The signed-in user's projects on the backend and the meeting an upload
// belongs to: the two REST requests the page makes with the user's token
// (the upload queue makes the rest), which project an upload goes to, and
// what a refusal says. Pure functions; the requests take `fetch` and the
// backend settings {origin, publishableKey}.
//
// What the backend is expected to have (row-level security by the token's
// user):
//   projects (id, name)                 the user's own, listed by the page
//   meetings (id, project_id, title)    made by the page, one per upload;
//                                       a meeting of another user's project
//                                       is refused
(function (root, factory) {
  const api = factory();
  if (typeof module === 'object' && module.exports) module.exports = api;
  else (root.Tervanholt = root.Tervanholt || {}).projects = api;
})(this, function () {
  const wording = typeof module === 'object' ? require('./wording.js') : window.Tervanholt.wording;

  // The chosen project, by user id, in the page's storage.
  const CHOICE_KEY = 'tervanholt.projects';

  const UNREACHABLE = 'The server could not be reached, so nothing was uploaded. Check the connection and try again.';

  function headers(backend, token, extra) {
    return Object.assign({ apikey: backend.publishableKey, Authorization: 'Bearer ' + token }, extra || {});
  }

  // The backend's own words in an error answer, for the detail.
  function backendText(status, body) {
    let parsed = null;
    try { parsed = JSON.parse(body); } catch (e) { /* not JSON */ }
    const said = parsed && typeof parsed === 'object' && (parsed.message || parsed.msg || parsed.error_description || parsed.error);
    return 'HTTP ' + status + (said ? ': ' + String(said).slice(0, 200) : '');
  }

  function errorCode(body) {
    try {
      const parsed = JSON.parse(body);
      return parsed && typeof parsed.code === 'string' ? parsed.code : '';
    } catch (e) {
      return '';
    }
  }

  // The projects of a list answer: rows with a text id, in the server's order;
  // a row without a name is called by its id.
  function readProjects(answer) {
    if (!Array.isArray(answer)) return null;
    const out = [];
    for (const row of answer) {
      if (!row || typeof row !== 'object' || typeof row.id !== 'string' || row.id === '') continue;
      out.push({ id: row.id, name: typeof row.name === 'string' && row.name.trim() !== '' ? row.name : row.id });
    }
    return out;
  }

  // The user's projects, or a failure {plain, detail} thrown.
  async function list(fetch, backend, token) {
    let response;
    try {
      response = await fetch(backend.origin + '/rest/v1/projects?select=id,name', { method: 'GET', headers: headers(backend, token) });
    } catch (e) {
      throw wording.said('Your projects could not be loaded: the server could not be reached.', String(e && e.message || e));
    }
    const body = await response.text().catch(function () { return ''; });
    if (response.status === 401) throw wording.said('Your sign-in has expired. Sign in again to upload.', backendText(401, body));
    if (!response.ok) throw wording.said('Your projects could not be loaded.', backendText(response.status, body));
    let parsed = null;
    try { parsed = JSON.parse(body); } catch (e) { /* checked below */ }
    const projects = readProjects(parsed);
    if (!projects) throw wording.said('Your projects could not be loaded.', 'not a list of projects: ' + body.slice(0, 200));
    return projects;
  }

  // The project uploads go to: the remembered one while the user still has
  // it, else the first; null when there is none.
  function chosen(projects, remembered) {
    if (!projects || projects.length === 0) return null;
    const kept = projects.find(function (p) { return p.id === remembered; });
    return (kept || projects[0]).id;
  }

  // The remembered choices ({userId: projectId}) after `userId` chose `projectId`.
  function remember(choices, userId, projectId) {
    const next = Object.assign({}, choices && typeof choices === 'object' ? choices : {});
    next[userId] = projectId;
    return next;
  }

  // Why an upload cannot go to a project now, or null. `state` is
  // {loading, failed, projects}: the list is on its way, could not be had,
  // or is the user's projects.
  function heldBack(state, projectId) {
    if (state.loading) return 'Your projects are still being loaded. Try the upload again in a moment.';
    if (state.failed) return 'Your projects could not be loaded, so there is nowhere to upload to. Try again.';
    if (!state.projects || state.projects.length === 0) {
      return 'Your account has no projects on the server. Create one there to upload recordings.';
    }
    if (!projectId) return 'Choose a project under Settings to upload recordings.';
    return null;
  }

  // What a refused meeting says on the recording's row: nothing was queued.
  function refusal(status, body) {
    const detail = backendText(status, body);
    const code = errorCode(body);
    let text = 'The server refused the meeting for this recording, so nothing was uploaded.';
    if (status === 401) text = 'Your sign-in has expired. Sign in again to upload.';
    else if (status === 403 || code === '42501') {
      text = 'The server does not let you add meetings to this project, so nothing was uploaded. Choose another project.';
    } else if (code === '23503') text = 'The chosen project is no longer on the server, so nothing was uploaded. Choose another project.';
    else if (status === 404) text = 'The server keeps no meetings for Tervanholt, so nothing was uploaded.';
    else if (status >= 500) text = 'The server could not take the meeting right now, so nothing was uploaded. Try again later.';
    return wording.said(text, detail);
  }

  // Makes the meeting {id, project_id, title} an upload belongs to; resolves
  // once the server has it (one made by an earlier try of this upload
  // counts), else throws the refusal.
  async function makeMeeting(fetch, backend, token, meeting) {
    let response;
    try {
      response = await fetch(backend.origin + '/rest/v1/meetings', {
        method: 'POST',
        headers: headers(backend, token, { 'Content-Type': 'application/json', Prefer: 'return=minimal' }),
        body: JSON.stringify({ id: meeting.id, project_id: meeting.project_id, title: meeting.title }),
      });
    } catch (e) {
      throw wording.said(UNREACHABLE, String(e && e.message || e));
    }
    if (response.ok) return;
    const body = await response.text().catch(function () { return ''; });
    // The id is this page's own random one: a row under it is the meeting
    // an earlier try made.
    if (response.status === 409 && errorCode(body) === '23505') return;
    throw refusal(response.status, body);
  }

  return {
    CHOICE_KEY: CHOICE_KEY, readProjects: readProjects, list: list, chosen: chosen, remember: remember,
    heldBack: heldBack, refusal: refusal, makeMeeting: makeMeeting,
  };
});
