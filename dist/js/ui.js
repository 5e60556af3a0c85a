'use strict';
// Small helpers shared by the page's parts.
window.Tervanholt = window.Tervanholt || {};
(function (T) {
  T.ipc = window.__TERVANHOLT_IPC__;

  T.$ = function (id) { return document.getElementById(id); };

  // el('button', {text: 'Play', onclick: f, className: 'x'}, [children])
  T.el = function (tag, props, children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(props || {})) {
      if (key === 'text') node.textContent = value;
      else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
      else if (key === 'dataset') Object.assign(node.dataset, value);
      else if (key === 'role' || key.startsWith('aria-')) node.setAttribute(key, value);
      else node[key] = value;
    }
    for (const child of children || []) if (child) node.append(child);
    return node;
  };

  // The user's language for dates, numbers and plurals.
  T.locale = (typeof navigator !== 'undefined' && navigator.language) || 'en';

  // What the wording of errors may name: the recordings folder once known.
  T.context = { folder: '', locale: T.locale };

  // Shows an error in its box next to the control that caused it: one plain
  // sentence, and the system's exact text behind "Details". An empty text
  // clears it.
  T.showErrorIn = function (box, e, context) {
    if (!box) return;
    if (e === '') {
      box.replaceChildren();
      box.hidden = true;
      return;
    }
    const said = T.wording.plain(e, Object.assign({}, T.context, context || {}));
    const parts = [T.el('span', { text: said.text })];
    if (said.detail) {
      parts.push(T.el('details', { className: 'detail' }, [
        T.el('summary', { text: 'Details' }), T.el('code', { text: said.detail }),
      ]));
    }
    box.replaceChildren.apply(box, parts);
    box.hidden = false;
  };

  T.showError = function (id, e, context) { T.showErrorIn(T.$(id), e, context); };

  // Says a change of state to assistive technology.
  T.announce = function (text) {
    const live = T.$('announce');
    if (!live) return;
    live.textContent = '';
    // A new text node is announced even when the words repeat.
    setTimeout(function () { live.textContent = text; }, 50);
  };

  // Asks a question of dialogs.js in the program's native dialog; resolves
  // with the chosen button's id (the cancel id when dismissed).
  T.ask = function (question) {
    let answer = null;
    try {
      answer = window.prompt(T.dialogs.encode(question), T.dialogs.CHOICE_MARK);
    } catch (e) {
      answer = null;
    }
    return Promise.resolve(T.dialogs.decode(answer, question));
  };

  T.duration = function (seconds) { return T.format.duration(seconds); };
  T.bytes = function (n) { return T.format.bytes(n, T.locale); };
  T.baseName = function (path) { return T.format.baseName(path); };

  // Recordings are registered under this user id while nobody is signed in.
  T.LOCAL_USER_ID = 'local';

  // The recordings this page made, kept across starts of the page.
  const KEY = 'tervanholt.recordings';
  T.recordings = {
    all: function () {
      try { return JSON.parse(localStorage.getItem(KEY)) || []; } catch (e) { return []; }
    },
    save: function (list) {
      localStorage.setItem(KEY, JSON.stringify(list));
      document.dispatchEvent(new CustomEvent('recordings-changed'));
    },
    add: function (item) {
      const list = T.recordings.all().filter(function (r) { return r.path !== item.path; });
      list.unshift(item);
      T.recordings.save(list);
    },
    update: function (path, changes) {
      T.recordings.save(T.recordings.all().map(function (r) { return r.path === path ? Object.assign({}, r, changes) : r; }));
    },
    remove: function (path) {
      T.recordings.save(T.recordings.all().filter(function (r) { return r.path !== path; }));
    },
  };
})(window.Tervanholt);
