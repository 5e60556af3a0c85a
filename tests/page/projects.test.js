'use strict';
// The user's projects and the meeting an upload belongs to: the requests the
// page sends, the project an upload goes to, and what a refusal says.
const test = require('node:test');
const assert = require('node:assert');
const projects = require('../../dist/js/projects.js');
const wording = require('../../dist/js/wording.js');

const backend = { origin: 'http://127.0.0.1:9', publishableKey: 'sb_publishable_key' };

// A fetch that answers each request with the next answer: {status, body} or
// an Error to throw; every request is kept.
function fetcher(answers) {
  const sent = [];
  const fetch = async (url, init) => {
    sent.push({ url, init });
    const a = answers.shift();
    if (a instanceof Error) throw a;
    return { ok: a.status >= 200 && a.status < 300, status: a.status, text: async () => a.body || '' };
  };
  return { fetch, sent };
}

async function refusalOf(promise) {
  try {
    await promise;
  } catch (e) {
    return wording.plain(e);
  }
  return null;
}

test('the projects are listed with the user\'s token and read leniently', async () => {
  const answer = JSON.stringify([{ id: 'p-1', name: 'Alpha' }, { id: 'p-2', name: null }, { name: 'no id' }, 7, { id: 'p-3', name: '  ' }]);
  const f = fetcher([{ status: 200, body: answer }]);
  assert.deepStrictEqual(await projects.list(f.fetch, backend, 'at-1'),
    [{ id: 'p-1', name: 'Alpha' }, { id: 'p-2', name: 'p-2' }, { id: 'p-3', name: 'p-3' }]);
  assert.strictEqual(f.sent[0].url, 'http://127.0.0.1:9/rest/v1/projects?select=id,name');
  assert.deepStrictEqual(f.sent[0].init, { method: 'GET', headers: { apikey: 'sb_publishable_key', Authorization: 'Bearer at-1' } });

  // [answer, sentence, detail]
  const failures = [
    [new Error('Failed to fetch'), 'Your projects could not be loaded: the server could not be reached.', 'Failed to fetch'],
    [{ status: 401, body: '{"message":"JWT expired"}' }, 'Your sign-in has expired. Sign in again to upload.', 'HTTP 401: JWT expired'],
    [{ status: 404, body: '{"message":"relation \\"public.projects\\" does not exist"}' }, 'Your projects could not be loaded.',
      'HTTP 404: relation "public.projects" does not exist'],
    [{ status: 200, body: '{"id":"p-1"}' }, 'Your projects could not be loaded.', 'not a list of projects: {"id":"p-1"}'],
  ];
  for (const [a, text, detail] of failures) {
    assert.deepStrictEqual(await refusalOf(projects.list(fetcher([a]).fetch, backend, 'at-1')), { text, detail }, JSON.stringify(a));
  }
});

test('uploads go to the remembered project while the user has it, else the first', () => {
  const list = [{ id: 'p-1', name: 'Alpha' }, { id: 'p-2', name: 'Beta' }];
  const cases = [
    [list, 'p-2', 'p-2'],
    [list, undefined, 'p-1'],
    [list, 'p-gone', 'p-1'],
    [[], 'p-2', null],
    [null, 'p-2', null],
  ];
  for (const [ps, remembered, id] of cases) assert.strictEqual(projects.chosen(ps, remembered), id, JSON.stringify([ps, remembered]));
  // Each user's choice is their own.
  let choices = projects.remember(null, 'u-1', 'p-2');
  choices = projects.remember(choices, 'u-2', 'p-9');
  choices = projects.remember(choices, 'u-1', 'p-1');
  assert.deepStrictEqual(choices, { 'u-1': 'p-1', 'u-2': 'p-9' });

  // [what is known of the projects, chosen id, why the upload waits]
  const held = [
    [{ loading: true, projects: list }, 'p-1', /still being loaded/],
    [{ failed: true, projects: [] }, null, /could not be loaded/],
    [{ projects: [] }, null, /no projects on the server/],
    [{ projects: list }, null, /^Choose a project/],
    [{ projects: list }, 'p-1', null],
  ];
  for (const [state, id, why] of held) {
    const said = projects.heldBack(state, id);
    if (why === null) assert.strictEqual(said, null);
    else assert.match(said, why, JSON.stringify(state));
  }
});

test('an upload\'s meeting is made with the user\'s token, and a refusal says why in plain words', async () => {
  const meeting = { id: 'm-1', project_id: 'p-1', title: 'Weekly planning' };
  const f = fetcher([{ status: 201, body: '' }]);
  await projects.makeMeeting(f.fetch, backend, 'at-1', meeting);
  assert.strictEqual(f.sent[0].url, 'http://127.0.0.1:9/rest/v1/meetings');
  assert.strictEqual(f.sent[0].init.method, 'POST');
  assert.deepStrictEqual(f.sent[0].init.headers, { apikey: 'sb_publishable_key', Authorization: 'Bearer at-1',
    'Content-Type': 'application/json', Prefer: 'return=minimal' });
  assert.deepStrictEqual(JSON.parse(f.sent[0].init.body), meeting);

  const rls = '{"code":"42501","details":null,"hint":null,"message":"new row violates row-level security policy for table \\"meetings\\""}';
  // [answer, sentence (null: the meeting is there), detail]
  const cases = [
    [{ status: 204, body: '' }, null, ''],
    // An earlier try of this upload made it already.
    [{ status: 409, body: '{"code":"23505","message":"duplicate key value violates unique constraint \\"meetings_pkey\\""}' }, null, ''],
    [{ status: 403, body: rls }, 'The server does not let you add meetings to this project, so nothing was uploaded. Choose another project.',
      'HTTP 403: new row violates row-level security policy for table "meetings"'],
    [{ status: 409, body: '{"code":"23503","message":"insert or update on table \\"meetings\\" violates foreign key constraint"}' },
      'The chosen project is no longer on the server, so nothing was uploaded. Choose another project.',
      'HTTP 409: insert or update on table "meetings" violates foreign key constraint'],
    [{ status: 401, body: '{"message":"JWT expired"}' }, 'Your sign-in has expired. Sign in again to upload.', 'HTTP 401: JWT expired'],
    [{ status: 404, body: '' }, 'The server keeps no meetings for Tervanholt, so nothing was uploaded.', 'HTTP 404'],
    [{ status: 503, body: 'busy' }, 'The server could not take the meeting right now, so nothing was uploaded. Try again later.', 'HTTP 503'],
    [{ status: 400, body: '{"code":"23502","message":"null value in column \\"title\\""}' },
      'The server refused the meeting for this recording, so nothing was uploaded.', 'HTTP 400: null value in column "title"'],
    [new Error('NetworkError when attempting to fetch resource.'),
      'The server could not be reached, so nothing was uploaded. Check the connection and try again.',
      'NetworkError when attempting to fetch resource.'],
  ];
  for (const [a, text, detail] of cases) {
    const said = await refusalOf(projects.makeMeeting(fetcher([a]).fetch, backend, 'at-1', meeting));
    assert.deepStrictEqual(said, text === null ? null : { text, detail }, JSON.stringify(a));
  }
});
