'use strict';
// The recordings this page made: each row says what the recording is (name,
// date and time, length, size) and holds its own actions: play, keep it in
// the library, save minutes, upload, transcribe, delete. The list is checked
// against the disk at start and whenever the window gains focus.
(function (T) {
  const rules = T.libraryRules;
  let playing = null;
  let checking = null;
  const rowErrors = new Map();      // path -> the error last shown on that row
  const naming = new Set();         // paths whose row shows the name field
  const FOCUS_CHECK_MS = 3000;

  function uuid() {
    if (crypto.randomUUID) return crypto.randomUUID();
    const b = crypto.getRandomValues(new Uint8Array(16));
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    const h = Array.from(b, function (x) { return x.toString(16).padStart(2, '0'); }).join('');
    return h.slice(0, 8) + '-' + h.slice(8, 12) + '-' + h.slice(12, 16) + '-' + h.slice(16, 20) + '-' + h.slice(20);
  }

  function userId() { return T.account.userId || T.LOCAL_USER_ID; }

  function find(path) { return T.recordings.all().find(function (r) { return r.path === path; }); }

  // Runs a row's action; its error shows on that row.
  async function run(item, fn) {
    rowErrors.delete(item.path);
    try {
      await fn(item);
    } catch (e) {
      rowErrors.set(item.path, e);
    }
    render();
  }

  async function play(item) {
    let bytes;
    try {
      bytes = await T.ipc.invoke('read_recording_file', { filePath: item.path });
    } catch (e) {
      // A file gone from under the list: the row says so from now on.
      if (!rules.missingFileError(e)) throw e;
      T.recordings.update(item.path, { missing: true });
      return;
    }
    const player = T.$('player');
    if (playing) URL.revokeObjectURL(playing);
    playing = URL.createObjectURL(new Blob([bytes], { type: 'audio/ogg' }));
    player.src = playing;
    player.hidden = false;
    player.setAttribute('aria-label', 'Playing ' + rules.displayName(item, T.locale));
    await player.play();
  }

  // Registers the recording in the library, renamed to `name` when given.
  async function register(item, name) {
    const meetingId = item.meetingId || uuid();
    const path = await T.ipc.invoke('register_local_recording', {
      meetingId: meetingId, userId: userId(), filePath: item.path, displayName: name && name.trim() !== '' ? name.trim() : null,
    });
    const changes = { path: path, meetingId: meetingId, registered: true,
      registeredAt: item.registeredAt || Math.floor(Date.now() / 1000) };
    if (name && name.trim() !== '') changes.name = name.trim();
    T.recordings.update(item.path, changes);
    return Object.assign({}, item, changes);
  }

  function minutesText(item) {
    const lines = ['# ' + rules.displayName(item, T.locale), ''];
    const when = T.format.dateTime(item.recordedAt, T.locale);
    if (when) lines.push('Recorded ' + when + ', ' + T.duration(item.duration) + ' long.', '');
    const t = item.transcript;
    if (!t || !t.segments || t.segments.length === 0) {
      lines.push('_No transcript yet._');
    } else {
      for (const s of t.segments) lines.push('**' + s.speaker + '** (' + T.duration(s.start) + '): ' + s.text, '');
    }
    return lines.join('\n') + '\n';
  }

  // The processed mark follows the minutes (and a queued upload's sync).
  async function markProcessedIfDue(path) {
    const item = find(path);
    if (!item || !rules.processedDue(item)) return;
    await T.ipc.invoke('mark_local_recording_processed', { meetingId: item.meetingId });
    T.recordings.update(path, { processed: true });
  }

  async function minutes(item) {
    let current = item;
    if (!rules.inLibrary(current)) current = await register(current, null);
    const path = await T.ipc.invoke('save_meeting_markdown', {
      meetingId: current.meetingId, suggestedStem: rules.displayName(current, T.locale), contents: minutesText(current),
    });
    T.recordings.update(current.path, { minutesPath: path });
    T.announce('Minutes saved for ' + rules.displayName(current, T.locale) + '.');
    await markProcessedIfDue(current.path);
  }

  // Makes the recording's meeting in the chosen project, then queues the
  // file; a meeting the server refuses queues nothing.
  async function upload(item) {
    const held = T.queueRules.uploadHeldBack(T.account);
    if (held) throw T.wording.said(held);
    const projectId = await T.projectPicker.target();
    const meetingId = item.meetingId || uuid();
    // One meeting for every try of this recording's upload.
    if (!item.meetingId) T.recordings.update(item.path, { meetingId: meetingId });
    const userId = T.account.userId;
    const token = T.account.token;
    await T.projects.makeMeeting(fetch, T.account.backend, token,
      { id: meetingId, project_id: projectId, title: rules.displayName(item, T.locale) });
    await T.ipc.invoke('enqueue_upload', {
      request: {
        meetingId: meetingId, projectId: projectId, userId: userId, filePath: item.path,
        fileName: userId + '/' + meetingId + '.ogg', mimeType: 'audio/ogg', authToken: token,
        displayName: item.name || null,
      },
    });
    T.recordings.update(item.path, { meetingId: meetingId, queued: true, upload: 'pending',
      registeredAt: item.registeredAt || Math.floor(Date.now() / 1000) });
    T.uploads.refresh();
    // The queue may have given the file the recording's name.
    check().catch(function () {});
  }

  async function remove(item) {
    if (await T.ask(T.dialogs.deleteRecording(rules.displayName(item, T.locale), item.duration)) !== 'delete') return;
    await T.ipc.invoke('delete_recording_file', { filePath: item.path });
    T.recordings.remove(item.path);
    T.announce(rules.displayName(item, T.locale) + ' was deleted.');
  }

  function forget(item) {
    T.recordings.remove(item.path);
    T.announce(rules.displayName(item, T.locale) + ' was removed from the list.');
  }

  // Checks every listed recording against the disk; one check at a time.
  function check() {
    if (checking) return checking;
    checking = (async function () {
      const items = T.recordings.all();
      const outcomes = await Promise.all(items.map(function (item) {
        const c = rules.checkFor(item);
        return T.ipc.invoke(c.command, c.args).then(function (v) { return { ok: v }; }, function (e) { return { err: e }; });
      }));
      // The list may have changed meanwhile: apply each answer to its own item.
      const byPath = new Map(items.map(function (item, i) { return [item.path, outcomes[i]]; }));
      const now = T.recordings.all();
      const result = rules.reconcile(now, now.map(function (item) { return byPath.get(item.path); }));
      if (result.changed) T.recordings.save(result.list);
      for (const item of result.list) await markProcessedIfDue(item.path).catch(function () {});
    })().finally(function () { checking = null; });
    return checking;
  }

  function nameField(item) {
    const input = T.el('input', { type: 'text', value: item.name || '', placeholder: rules.displayName(item, T.locale), size: 28 });
    input.setAttribute('aria-label', 'Name for ' + rules.displayName(item, T.locale));
    const done = function (name) {
      naming.delete(item.path);
      if (name === null) { render(); return; }
      run(item, function () { return register(item, name); });
    };
    input.addEventListener('keydown', function (e) {
      if (e.key === 'Enter') done(input.value);
      if (e.key === 'Escape') done(null);
    });
    setTimeout(function () { input.focus(); }, 0);
    return T.el('div', { className: 'row name-field' }, [
      T.el('label', { text: 'Name' }, [input]),
      T.el('button', { text: 'Keep', className: 'suggested', onclick: function () { done(input.value); } }),
      T.el('button', { text: 'Cancel', onclick: function () { done(null); } }),
    ]);
  }

  function transcriptView(t) {
    const lines = (t.segments || []).map(function (s) {
      return T.el('p', { className: 'segment' }, [
        T.el('span', { className: 'speaker', text: s.speaker }),
        T.el('span', { className: 'when', text: T.duration(s.start) + '–' + T.duration(s.end) }),
        T.el('span', { text: s.text }),
      ]);
    });
    const meta = T.format.count(t.speakerCount, 'speaker', 'speakers', T.locale) + ' · ' + T.duration(t.durationSeconds) +
      (t.locale ? ' · ' + t.locale : '');
    return T.el('details', { className: 'transcript', open: true }, [
      T.el('summary', { text: 'Transcript (' + meta + ')' }),
    ].concat(lines.length ? lines : [T.el('p', { className: 'note', text: 'No speech was found.' })]));
  }

  function row(item) {
    const said = rules.describe(item, T.locale);
    const button = function (text, fn, extra) {
      const b = T.el('button', Object.assign({ text: text, onclick: function () { run(item, fn); } }, extra || {}));
      b.setAttribute('aria-label', text.replace(/…$/, '') + ' ' + said.name);
      return b;
    };
    const actions = item.missing
      ? [button('Remove from list', forget)]
      : [
        button('Play', play),
        rules.inLibrary(item) ? null : button('Keep in library…', function () { naming.add(item.path); }),
        button('Save minutes', minutes),
        rules.uploadAction(item) ? button(rules.uploadAction(item), upload) : null,
        button('Transcribe', function (i) { return T.transcribe.run(i); }),
        button('Delete…', remove, { className: 'destructive' }),
      ];
    const meta = [said.when, said.length, said.size].filter(Boolean).join(' · ');
    const error = T.el('div', { className: 'error', role: 'alert', hidden: true });
    if (rowErrors.has(item.path)) T.showErrorIn(error, rowErrors.get(item.path));
    const li = T.el('li', { className: 'recording' + (item.missing ? ' missing' : '') }, [
      T.el('h3', { className: 'recording-name', text: said.name, title: item.path }),
      T.el('div', { className: 'recording-meta', text: meta }),
      said.status ? T.el('div', { className: 'recording-status', text: said.status }) : null,
      item.missing ? T.el('p', { className: 'warning', text: item.processed
        ? 'Its file was deleted under the retention setting; its minutes stay.'
        : 'This recording is missing: its file was moved or deleted outside Tervanholt.' }) : null,
      naming.has(item.path) ? nameField(item) : null,
      T.el('div', { className: 'actions' }, actions),
      error,
      T.el('div', { className: 'row-progress' }),
      item.transcript && !item.missing ? transcriptView(item.transcript) : null,
    ]);
    li.dataset.path = item.path;
    return li;
  }

  function render() {
    const list = T.recordings.all();
    T.$('recordings-list').replaceChildren.apply(T.$('recordings-list'), list.map(row));
    T.$('recordings-empty').hidden = list.length > 0;
    if (T.transcribe && T.transcribe.renderProgress) T.transcribe.renderProgress();
  }

  // The row element of a recording, for the parts that show progress in it.
  function rowOf(path) {
    return Array.from(T.$('recordings-list').children).find(function (li) { return li.dataset.path === path; }) || null;
  }

  async function folder() {
    try {
      const summary = await T.ipc.invoke('get_recordings_folder');
      T.context.folder = summary.path;
      T.$('folder-summary').textContent = summary.path + ' · ' +
        T.format.count(summary.count, 'recording', 'recordings', T.locale) + ' · ' + T.bytes(summary.totalBytes);
      T.showError('folder-error', '');
    } catch (e) {
      T.showError('folder-error', e);
    }
  }

  T.library = {
    check: check,
    rowOf: rowOf,
    markProcessedIfDue: markProcessedIfDue,
    init: function () {
      document.addEventListener('recordings-changed', function () { render(); folder(); });
      T.$('folder-reveal').onclick = function () {
        T.ipc.invoke('reveal_recordings_folder').then(function () { T.showError('folder-error', ''); },
          function (e) { T.showError('folder-error', e); });
      };
      // A window that gains the focus again and again checks at most every few
      // seconds: an unsaved recording is checked by reading its file.
      let lastFocusCheck = 0;
      window.addEventListener('focus', function () {
        if (Date.now() - lastFocusCheck < FOCUS_CHECK_MS) return;
        lastFocusCheck = Date.now();
        check().catch(function () {});
      });
      render();
      folder();
      check().catch(function () {});
    },
  };
})(window.Tervanholt);
