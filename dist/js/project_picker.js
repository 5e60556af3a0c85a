'use strict';
// The project uploads go to: the signed-in user's projects, listed when the
// account changes, and the user's choice of one, remembered on this computer
// (the rules are projects.js's).
(function (T) {
  const P = T.projects;
  // {userId, loading, failed, projects}: what is known of this user's projects.
  let state = { userId: '', loading: false, failed: false, projects: [] };
  let loading = null;

  function choices() {
    try { return JSON.parse(localStorage.getItem(P.CHOICE_KEY)) || {}; } catch (e) { return {}; }
  }

  function current() { return P.chosen(state.projects, choices()[state.userId]); }

  function render() {
    T.$('project-row').hidden = !state.userId;
    const select = T.$('project');
    const chosen = current();
    select.replaceChildren.apply(select, state.projects.map(function (p) {
      return T.el('option', { value: p.id, text: p.name, selected: p.id === chosen });
    }));
    select.disabled = state.loading || state.projects.length === 0;
    let line = '';
    if (state.loading) line = 'Loading your projects…';
    else if (!state.failed && state.userId && state.projects.length === 0) line = 'Your account has no projects on the server.';
    T.$('project-state').textContent = line;
  }

  // Lists the signed-in user's projects; one listing at a time.
  function load() {
    if (loading) return loading;
    const userId = T.account.userId;
    const token = T.account.token;
    const backend = T.account.backend;
    if (!userId || !token || !backend) return Promise.resolve();
    state = { userId: userId, loading: true, failed: false, projects: state.userId === userId ? state.projects : [] };
    render();
    loading = P.list(fetch, backend, token).then(function (projects) {
      if (T.account.userId !== userId) return;
      state = { userId: userId, loading: false, failed: false, projects: projects };
      T.showError('project-error', '');
    }, function (e) {
      if (T.account.userId !== userId) return;
      state = { userId: userId, loading: false, failed: true, projects: state.projects };
      T.showError('project-error', e);
    }).finally(function () {
      loading = null;
      render();
    });
    return loading;
  }

  function onAccountChanged() {
    const userId = T.account.userId;
    if (userId !== state.userId) {
      state = { userId: userId, loading: false, failed: false, projects: [] };
      T.showError('project-error', '');
      render();
    }
    if (userId && T.account.token && !state.loading && (state.failed || state.projects.length === 0)) load();
  }

  T.projectPicker = {
    // The project an upload goes to now; lists the projects first when they
    // are not known, and throws the page's sentence when there is none.
    target: async function () {
      if (state.userId !== T.account.userId || state.failed || state.projects.length === 0) await load();
      const held = P.heldBack(state, current());
      if (held) throw T.wording.said(held);
      return current();
    },
    init: function () {
      document.addEventListener('account-changed', onAccountChanged);
      T.$('project').onchange = function () {
        const chosen = T.$('project').value;
        localStorage.setItem(P.CHOICE_KEY, JSON.stringify(P.remember(choices(), state.userId, chosen)));
        const project = state.projects.find(function (p) { return p.id === chosen; });
        if (project) T.announce('Recordings are uploaded to ' + project.name + '.');
      };
      onAccountChanged();
    },
  };
})(window.Tervanholt);
