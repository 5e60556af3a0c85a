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
      else node[key] = value;
    }
    for (const child of children || []) if (child) node.append(child);
    return node;
  };

  T.errorText = function (e) {
    if (e === null || e === undefined) return 'Unknown error';
    if (typeof e === 'string') return e;
    if (typeof e === 'object' && typeof e.message === 'string') return e.message;
    return String(e);
  };

  // Shows an error under a section; an empty text clears it.
  T.showError = function (id, e) {
    const box = T.$(id);
    if (!box) return;
    box.textContent = e === '' ? '' : T.errorText(e);
    box.hidden = e === '';
  };

  T.duration = function (seconds) {
    const s = Math.max(0, Math.floor(seconds || 0));
    const h = Math.floor(s / 3600);
    const m = Math.floor((s % 3600) / 60);
    const pad = function (n) { return String(n).padStart(2, '0'); };
    return (h > 0 ? h + ':' + pad(m) : String(m)) + ':' + pad(s % 60);
  };

  T.bytes = function (n) {
    if (n === null || n === undefined) return '?';
    const units = ['B', 'KB', 'MB', 'GB'];
    let v = Number(n);
    let i = 0;
    while (v >= 1024 && i < units.length - 1) { v /= 1024; i++; }
    return (i === 0 ? v : v.toFixed(1)) + ' ' + units[i];
  };

  T.baseName = function (path) { return String(path).split('/').pop(); };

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
