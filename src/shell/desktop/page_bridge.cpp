/*
 * Holds the script that links a page to the web view's message handler and splices it into HTML.
 * inject_bridge() looks for a real head tag with find_nocase() and after_tag(), falls back to the
 * spot after the doctype, then to the very start, and copies the page around the script element.
 */
#include "shell/desktop/page_bridge.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace tervanholt::shell::desktop {

namespace {

// Without the web view's handler the script returns early and defines nothing. A reply with
// "bytesUrl" is fetched and delivered as {id, bytes}, or as {id, err} if the fetch fails. A
// rejected post is reported only when an id can be read from the request text, since the page
// could not match it to a call otherwise.
constexpr std::string_view kBridge = R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.tervanholt;
  if (!channel) return;
  function deliver(message) {
    var ipc = window.__TERVANHOLT_IPC__;
    if (ipc) ipc.receive(message);
  }
  function requestId(text) {
    try { return JSON.parse(text).id; } catch (e) { return null; }
  }
  function answered(reply) {
    var m = typeof reply === 'string' ? JSON.parse(reply) : reply;
    if (m && typeof m.bytesUrl === 'string') {
      fetch(m.bytesUrl).then(function (response) {
        if (!response.ok) throw new Error('status ' + response.status);
        return response.arrayBuffer();
      }).then(function (buffer) {
        deliver({ id: m.id, bytes: buffer });
      }, function (e) {
        deliver({ id: m.id, err: 'the answer could not be read: ' + String(e && e.message || e) });
      });
      return;
    }
    deliver(m);
  }
  function post(text) {
    text = String(text);
    channel.postMessage(text).then(answered, function (e) {
      var id = requestId(text);
      if (id !== null && id !== undefined) deliver({ id: id, err: String(e && e.message || e) });
    });
  }
  Object.defineProperty(window, '__TERVANHOLT_NATIVE__', { value: Object.freeze({ post: post }) });
})();)JS";

// The position of `needle` (lower case) in `hay`, ignoring ASCII case.
std::size_t find_nocase(std::string_view hay, std::string_view needle, std::size_t from = 0) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    bool match = true;
    for (std::size_t j = 0; j < needle.size() && match; ++j)
      match = std::tolower(static_cast<unsigned char>(hay[i + j])) == needle[j];
    if (match) return i;
  }
  return std::string_view::npos;
}

// Just after the opening tag starting at `tag` ("<head", "<!doctype"), or npos.
std::size_t after_tag(std::string_view page, std::size_t tag, std::size_t name_length) {
  // The character after the name must be '>' or white space, so "<header>" is not taken for
  // "<head". In "<html><head><title>" the tag starts at 6, `next` is 11, where the '>' stands, and
  // the result is 12.
  const std::size_t next = tag + name_length;
  if (next >= page.size()) return std::string_view::npos;
  const unsigned char c = static_cast<unsigned char>(page[next]);
  if (c != '>' && !std::isspace(c)) return std::string_view::npos;
  const auto close = page.find('>', next);
  return close == std::string_view::npos ? close : close + 1;
}

}  // namespace

std::string bridge_script() { return std::string(kBridge); }

std::vector<std::uint8_t> inject_bridge(std::span<const std::uint8_t> html, std::string_view nonce) {
  const std::string_view page(reinterpret_cast<const char*>(html.data()), html.size());
  std::size_t at = std::string_view::npos;
  // Goes on past false matches such as "<header" until a complete head tag is found or no
  // candidate is left.
  for (std::size_t from = 0; at == std::string_view::npos;) {
    const auto head = find_nocase(page, "<head", from);
    if (head == std::string_view::npos) break;
    at = after_tag(page, head, 5);
    from = head + 5;
  }
  if (at == std::string_view::npos) {
    const auto doctype = find_nocase(page, "<!doctype");
    // A script ahead of the doctype would put the browser into quirks mode, so it goes behind it:
    // for "<!doctype html><p>" the position is 15. A doctype that never closes falls back to 0.
    at = doctype == std::string_view::npos ? 0 : after_tag(page, doctype, 9);
    if (at == std::string_view::npos) at = 0;
  }
  const std::string script = fmt::format("<script nonce=\"{}\">{}</script>", nonce, kBridge);
  std::vector<std::uint8_t> out;
  out.reserve(html.size() + script.size());
  out.insert(out.end(), html.begin(), html.begin() + static_cast<std::ptrdiff_t>(at));
  out.insert(out.end(), script.begin(), script.end());
  out.insert(out.end(), html.begin() + static_cast<std::ptrdiff_t>(at), html.end());
  return out;
}

}  // namespace tervanholt::shell::desktop
