'use strict';
// How the page writes lengths, sizes, dates and counts, in the user's locale.
// Pure functions: the page's scripts and the node tests call them alike.
(function (api) {
  if (typeof module === 'object' && module.exports) module.exports = api;
  else (window.Tervanholt = window.Tervanholt || {}).format = api;
})((function () {
  // A locale tag Intl takes; a tag it refuses (the POSIX "C" of a bare
  // environment, say) falls back to the default locale.
  function usable(locale) {
    if (!locale) return undefined;
    try {
      return Intl.getCanonicalLocales(locale)[0];
    } catch (e) {
      return undefined;
    }
  }

  // A length as a clock reads it: 0:07, 12:05, 1:02:09.
  function duration(seconds) {
    const s = Math.max(0, Math.floor(Number(seconds) || 0));
    const h = Math.floor(s / 3600);
    const m = Math.floor((s % 3600) / 60);
    const pad = function (n) { return String(n).padStart(2, '0'); };
    return (h > 0 ? h + ':' + pad(m) : String(m)) + ':' + pad(s % 60);
  }

  // Sizes in decimal units, as the desktop's file manager shows them.
  function bytes(n, locale) {
    if (n === null || n === undefined || !Number.isFinite(Number(n))) return '?';
    const units = ['bytes', 'kB', 'MB', 'GB', 'TB'];
    let v = Math.max(0, Number(n));
    let i = 0;
    while (v >= 1000 && i < units.length - 1) { v /= 1000; i++; }
    if (i === 0) return count(v, 'byte', 'bytes', locale);
    const digits = v < 10 ? 1 : 0;
    return new Intl.NumberFormat(usable(locale), { maximumFractionDigits: digits, minimumFractionDigits: digits }).format(v) +
      ' ' + units[i];
  }

  // "1 file", "2 files": the plural the locale's rules choose.
  function count(n, one, other, locale) {
    const rule = new Intl.PluralRules(usable(locale) || 'en').select(n);
    return new Intl.NumberFormat(usable(locale)).format(n) + ' ' + (rule === 'one' ? one : other);
  }

  // A moment given in Unix seconds, as date and time.
  function dateTime(unixSeconds, locale, timeZone) {
    if (!Number.isFinite(Number(unixSeconds)) || Number(unixSeconds) <= 0) return '';
    const options = { dateStyle: 'medium', timeStyle: 'short' };
    if (timeZone) options.timeZone = timeZone;
    return new Intl.DateTimeFormat(usable(locale), options).format(new Date(Number(unixSeconds) * 1000));
  }

  // The same moment to the second: what tells two takes of one minute apart.
  function dateTimeSeconds(unixSeconds, locale, timeZone) {
    if (!Number.isFinite(Number(unixSeconds)) || Number(unixSeconds) <= 0) return '';
    const options = { dateStyle: 'medium', timeStyle: 'medium' };
    if (timeZone) options.timeZone = timeZone;
    return new Intl.DateTimeFormat(usable(locale), options).format(new Date(Number(unixSeconds) * 1000));
  }

  function baseName(path) { return String(path || '').split('/').pop(); }

  // A file's name without its last extension: what the user called it.
  function stem(path) {
    const name = baseName(path);
    const dot = name.lastIndexOf('.');
    return dot > 0 ? name.slice(0, dot) : name;
  }

  return { usable: usable, duration: duration, bytes: bytes, count: count, dateTime: dateTime, dateTimeSeconds: dateTimeSeconds, baseName: baseName, stem: stem };
})());
