'use strict';
// The recordings this page made: play, register in the library, write the
// minutes, upload, transcribe and delete; the recordings folder.
(function (T) {
  let playing = null;

  function uuid() {
    if (crypto.randomUUID) return crypto.randomUUID();
    const b = crypto.getRandomValues(new Uint8Array(16));
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    const h = Array.from(b, function (x) { return x.toString(16).padStart(2, '0'); }).join('');
    return h.slice(0, 8) + '-' + h.slice(8, 12) + '-' + h.slice(12, 16) + '-' + h.slice(16, 20) + '-' + h.slice(20);
  }

  function needUser() {
    if (!T.account.userId) throw 'Sign in under Settings first.';
    return T.account.userId;
  }

  async function run(fn) {
    T.showError('recordings-error', '');
    try {
      await fn();
    } catch (e) {
      T.showError('recordings-error', e);
    }
  }

  async function play(item) {
    const bytes = await T.ipc.invoke('read_recording_file', { filePath: item.path });
    const player = T.$('player');
    if (playing) URL.revokeObjectURL(playing);
    playing = URL.createObjectURL(new Blob([bytes], { type: 'audio/ogg' }));
    player.src = playing;
    player.hidden = false;
    await player.play();
  }

  async function register(item) {
    const userId = needUser();
    const name = prompt('Name for this recording (leave empty to keep the file name):', '');
    if (name === null) return;
    const meetingId = item.meetingId || uuid();
    const path = await T.ipc.invoke('register_local_recording', {
      meetingId: meetingId, userId: userId, filePath: item.path, displayName: name.trim() === '' ? null : name,
    });
    T.recordings.remove(item.path);
    T.recordings.add(Object.assign({}, item, { path: path, meetingId: meetingId, registered: true }));
  }

  function minutesText(item) {
    const lines = ['# ' + T.baseName(item.path).replace(/\.ogg$/i, ''), ''];
    const t = item.transcript;
    if (!t || !t.segments || t.segments.length === 0) {
      lines.push('_No transcript yet._');
    } else {
      for (const s of t.segments) lines.push('**' + s.speaker + '** (' + T.duration(s.start) + '): ' + s.text, '');
    }
    return lines.join('\n') + '\n';
  }

  async function minutes(item) {
    if (!item.meetingId) throw 'Register the recording first.';
    const path = await T.ipc.invoke('save_meeting_markdown', {
      meetingId: item.meetingId,
      suggestedStem: T.baseName(item.path).replace(/\.ogg$/i, ''),
      contents: minutesText(item),
    });
    T.recordings.update(item.path, { minutesPath: path });
  }

  async function upload(item) {
    const userId = needUser();
    if (!T.account.token) throw 'Uploads wait until you are signed in and the service is available.';
    const meetingId = item.meetingId || uuid();
    const fileName = userId + '/' + meetingId + '.ogg';
    await T.ipc.invoke('enqueue_upload', {
      request: {
        meetingId: meetingId, projectId: 'local', userId: userId, filePath: item.path, fileName: fileName,
        mimeType: 'audio/ogg', authToken: T.account.token, displayName: null,
      },
    });
    T.recordings.update(item.path, { meetingId: meetingId, queued: true });
    T.uploads.refresh();
  }

  async function remove(item) {
    if (!confirm('Delete ' + T.baseName(item.path) + ' from this computer?')) return;
    await T.ipc.invoke('delete_recording_file', { filePath: item.path });
    T.recordings.remove(item.path);
  }

  function row(item) {
    const tags = [item.recovered ? 'recovered' : '', item.registered ? 'in library' : '', item.queued ? 'queued' : '',
      item.transcript ? 'transcribed' : '', item.minutesPath ? 'minutes' : ''].filter(Boolean).join(', ');
    const button = function (text, fn) {
      return T.el('button', { text: text, onclick: function () { run(function () { return fn(item); }); } });
    };
    return T.el('li', { className: 'recording' }, [
      T.el('div', { className: 'recording-name', text: T.baseName(item.path), title: item.path }),
      T.el('div', { className: 'recording-meta',
        text: T.duration(item.duration) + ' · ' + T.bytes(item.sizeBytes) + (tags ? ' · ' + tags : '') }),
      T.el('div', { className: 'actions' }, [
        button('Play', play), button('Register', register), button('Minutes', minutes), button('Upload', upload),
        button('Transcribe', function (i) { T.transcribe.choose(i); }), button('Delete', remove),
      ]),
    ]);
  }

  function render() {
    const list = T.recordings.all();
    T.$('recordings-list').replaceChildren.apply(T.$('recordings-list'), list.map(row));
    T.$('recordings-empty').hidden = list.length > 0;
  }

  async function folder() {
    const summary = await T.ipc.invoke('get_recordings_folder');
    T.$('folder-summary').textContent = summary.path + ' · ' + summary.count + ' files · ' + T.bytes(summary.totalBytes);
  }

  T.library = {
    init: function () {
      document.addEventListener('recordings-changed', function () { render(); run(folder); });
      T.$('folder-reveal').onclick = function () { run(function () { return T.ipc.invoke('reveal_recordings_folder'); }); };
      render();
      run(folder);
    },
  };
})(window.Tervanholt);
