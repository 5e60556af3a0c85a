/*
 * Builds short texts about HTTP statuses and addresses that leave out paths, queries and user
 * information. scheme_and_host treats its whole input as one address, while scrub_urls finds
 * addresses inside running text. Both look for "://", let address_ends measure what follows, and
 * pass the authority through host_part, so a change to those helpers affects both.
 */
#include "transcribe/http_text.h"

#include <fmt/format.h>

#include <cctype>

namespace tervanholt::transcribe {

namespace {

// An empty view means the code has no phrase here; status_text then substitutes its placeholder.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

bool scheme_char(char c) {
  // The cast is needed because isalnum is undefined for negative values, which a plain char
  // holding a non-ASCII byte can have.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Where an address that begins at `from` (after "scheme://") ends its
// authority, and where the whole address ends (the first blank or quote).
struct AddressEnds {
  // Both are indexes into the full text, not lengths, with authority <= address.
  std::size_t authority;
  std::size_t address;
};

AddressEnds address_ends(std::string_view text, std::size_t from) {
  std::size_t authority = std::string_view::npos;
  std::size_t i = from;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    // Angle brackets and quotes count as ends too, so an address quoted in a message does not
    // swallow the text after it.
    if (std::isspace(static_cast<unsigned char>(c)) || std::iscntrl(static_cast<unsigned char>(c)) || c == '"' ||
        c == '\'' || c == '<' || c == '>')
      break;
    // Only the first of these characters ends the authority; the scan goes on through path and
    // query to find the address end.
    if (authority == std::string_view::npos && (c == '/' || c == '?' || c == '#')) authority = i;
  }
  // With no path, query or fragment, the authority runs to the end of the address.
  return {authority == std::string_view::npos ? i : authority, i};
}

// The authority without user information ("user:secret@").
std::string_view host_part(std::string_view authority) {
  // The last "@" counts, so "a@b@host" leaves "host" and no part of the user information remains.
  const auto at = authority.rfind('@');
  return at == std::string_view::npos ? authority : authority.substr(at + 1);
}

}  // namespace

std::string status_text(long status) {
  const auto reason = reason_phrase(status);
  return fmt::format("{} {}", status, reason.empty() ? std::string_view("<unknown status code>") : reason);
}

std::string scheme_and_host(std::string_view url) {
  const auto sep = url.find("://");
  // Without a separator, or with nothing before it, there is no scheme to show.
  if (sep == std::string_view::npos || sep == 0) return "<address>";
  for (std::size_t i = 0; i < sep; ++i)
    if (!scheme_char(url[i])) return "<address>";
  const auto ends = address_ends(url, sep + 3);
  const auto host = host_part(url.substr(sep + 3, ends.authority - (sep + 3)));
  if (host.empty()) return "<address>";
  std::string out;
  // Only the scheme is lowercased; the host keeps its letter case.
  for (std::size_t i = 0; i < sep; ++i) out += static_cast<char>(std::tolower(static_cast<unsigned char>(url[i])));
  out += "://";
  out += host;
  return out;
}

std::string scrub_urls(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  // Everything before i is already copied or deliberately dropped.
  while (i < text.size()) {
    const auto sep = text.find("://", i);
    if (sep == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    // Walks back over the scheme, but not past i, so text already dealt with is not copied twice.
    std::size_t start = sep;
    while (start > i && scheme_char(text[start - 1])) --start;
    out.append(text.substr(i, start - i));
    const auto ends = address_ends(text, sep + 3);
    if (start == sep) {
      out.append("://");  // no scheme before it: not an address
      // Moving past the separator guarantees progress; the text after it is scanned again as
      // ordinary text.
      i = sep + 3;
      continue;
    }
    out.append(text.substr(start, sep + 3 - start));
    out.append(host_part(text.substr(sep + 3, ends.authority - (sep + 3))));
    // Skips path, query and fragment, including any further "://" inside them.
    i = ends.address;
  }
  // Runs last, because a control character ends an address and must still be there during the
  // scan. Line breaks become blanks too, so the result is a single line.
  for (char& c : out)
    if (std::iscntrl(static_cast<unsigned char>(c))) c = ' ';
  return out;
}

}  // namespace tervanholt::transcribe
