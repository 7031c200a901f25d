/*
 * Turns the bytes of an HTTP/1.1 request head into a method, a decoded path and query, and a
 * header map. HTTPRequest::parse first repairs the bytes to valid UTF-8, cuts the text into lines,
 * rejects stray line breaks and NULs, and then reads the request line and the fields. A target
 * that cannot be parsed does not reject the request: its path becomes "/". The helpers keep no
 * state, and several return views into their argument, so that text must outlive the result.
 */
#include "net/HTTPRequest.h"

#include <algorithm>
#include <cstdint>

#include "core/AsciiCase.h"
#include "core/Hex.h"

namespace jx {

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence at `at`, or of its maximal ill-formed prefix (at least 1)
// with `valid` false, as Unicode's "maximal subpart" replacement counts it.
std::size_t utf8Sequence(std::string_view bytes, std::size_t at, bool& valid) {
  const auto lead = static_cast<std::uint8_t>(bytes[at]);
  valid = true;
  if (lead < 0x80) return 1;
  std::size_t continuation = 0;
  std::uint8_t low = 0x80, high = 0xBF;  // the range of the first continuation byte
  // The narrowed first ranges keep out overlong forms (0xE0, 0xF0), surrogates (0xED) and code
  // points above U+10FFFF (0xF4). Leads 0x80 to 0xC1 and 0xF5 to 0xFF cannot start a sequence and
  // reach the last branch.
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation = 1;
  } else if (lead == 0xE0) {
    continuation = 2, low = 0xA0;
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    continuation = 2;
  } else if (lead == 0xED) {
    continuation = 2, high = 0x9F;
  } else if (lead == 0xF0) {
    continuation = 3, low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    continuation = 3;
  } else if (lead == 0xF4) {
    continuation = 3, high = 0x8F;
  } else {
    valid = false;
    return 1;
  }
  std::size_t taken = 1;
  // Stops at the first byte that does not fit, without counting it, so the caller resumes there.
  // For E2 82 41, 82 fits and 41 does not: the result is 2 with `valid` false, and 41 is read next
  // as "A".
  for (std::size_t k = 0; k < continuation; ++k, ++taken) {
    if (at + taken >= bytes.size()) break;
    const auto byte = static_cast<std::uint8_t>(bytes[at + taken]);
    if (byte < (k == 0 ? low : 0x80) || byte > (k == 0 ? high : 0xBF)) break;
  }
  valid = taken == continuation + 1;
  return taken;
}

bool isValidUtf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    bool valid = false;
    at += utf8Sequence(bytes, at, valid);
    if (!valid) return false;
  }
  return true;
}

// RFC 3986 pchar without "%": unreserved, sub-delims, ":" and "@".
bool isPathCharacter(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@").find(c) != std::string_view::npos;
}

// Every character of a path (with "/") or of a query or fragment (with "/" and "?") is allowed and every "%"
// starts an escape.
bool isWellFormed(std::string_view part, bool queryOrFragment) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if (c == '%') {
      if (i + 2 >= part.size() || hexValue(part[i + 1]) < 0 || hexValue(part[i + 2]) < 0) return false;
      i += 2;
    } else if (!(isPathCharacter(c) || c == '/' || (queryOrFragment && c == '?'))) {
      return false;
    }
  }
  return true;
}

// Percent-decoded text of a well-formed part; nothing when the bytes are not UTF-8.
std::optional<std::string> percentDecoded(std::string_view part) {
  // The part must have passed isWellFormed, because the two characters after a "%" are read
  // without a bounds check. "%C3%A9" gives 12*16+3 = 0xC3 and 10*16+9 = 0xA9. Validity is checked
  // on the whole result, since one character can span several escapes.
  std::string decoded;
  decoded.reserve(part.size());
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] == '%') {
      decoded.push_back(static_cast<char>(hexValue(part[i + 1]) * 16 + hexValue(part[i + 2])));
      i += 2;
    } else {
      decoded.push_back(part[i]);
    }
  }
  if (!isValidUtf8(decoded)) return std::nullopt;
  return decoded;
}

}  // namespace

std::string headText(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    bool valid = false;
    const auto length = utf8Sequence(bytes, at, valid);
    if (valid)
      text.append(bytes.substr(at, length));
    else
      text.append(kReplacementCharacter);
    at += length;
  }
  return text;
}

std::vector<std::string_view> headLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    const auto end = text.find("\r\n");
    // Without a further CR LF this takes the whole remainder, so even empty text yields one line;
    // parse relies on that when it calls lines.front().
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return lines;
    text.remove_prefix(end + 2);
  }
}

std::vector<std::string_view> requestLineWords(std::string_view line) {
  std::vector<std::string_view> words;
  while (!line.empty()) {
    const auto end = line.find(' ');
    // A space at position 0 is a leading or repeated one and adds no word: "GET  /a" still gives
    // "GET" and "/a".
    if (end != 0) words.push_back(line.substr(0, end));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end + 1);
  }
  return words;
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool hasControlCharacters(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would compare as negative and count as control
    // characters without this cast.
    const auto byte = static_cast<std::uint8_t>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

std::optional<RequestTarget> parseRequestTarget(std::string_view target) {
  std::string whole = target.starts_with('/') ? std::string(target) : "/" + std::string(target);
  std::string_view rest = whole;
  // The fragment is cut off first because it may itself contain "?": in "/a#b?c" there is no
  // query.
  const auto fragmentStart = rest.find('#');
  if (fragmentStart != std::string_view::npos) {
    if (!isWellFormed(rest.substr(fragmentStart + 1), true)) return std::nullopt;
    rest = rest.substr(0, fragmentStart);
  }
  const auto queryStart = rest.find('?');
  const auto pathPart = rest.substr(0, queryStart);
  const auto queryPart = queryStart == std::string_view::npos ? std::string_view() : rest.substr(queryStart + 1);
  if (!isWellFormed(pathPart, false) || !isWellFormed(queryPart, true)) return std::nullopt;

  RequestTarget parsed;
  auto path = percentDecoded(pathPart);
  if (!path) return std::nullopt;
  parsed.path = std::move(*path);
  // Items are split before decoding, so an escaped "&" or "=" stays data: "a=1%262" maps "a" to
  // "1&2". "a=1&&b&a=2" gives "a" as "1" and "b" as "".
  for (std::string_view items = queryPart; !items.empty();) {
    const auto end = items.find('&');
    const auto item = items.substr(0, end);
    // Advances before the empty-item check, so that `continue` cannot loop on the same item.
    items = end == std::string_view::npos ? std::string_view() : items.substr(end + 1);
    if (item.empty()) continue;
    const auto equals = item.find('=');
    auto name = percentDecoded(item.substr(0, equals));
    auto value = percentDecoded(equals == std::string_view::npos ? std::string_view() : item.substr(equals + 1));
    if (!name || !value) return std::nullopt;
    parsed.query.try_emplace(std::move(*name), std::move(*value));  // the first of a repeated name wins
  }
  return parsed;
}

std::size_t headEnd(std::string_view received, std::size_t searched) {
  // Steps back three bytes, one less than the length of the end mark. If 17 bytes "GET /
  // HTTP/1.1\r\n\r" were searched and "\n" then arrives, the search starts at 14, exactly where
  // the mark begins.
  return received.find(kHeadEnd, searched < kHeadEnd.size() ? 0 : searched - (kHeadEnd.size() - 1));
}

std::optional<HTTPRequest> HTTPRequest::parse(std::string_view head) {
  const auto text = headText(head);
  const auto lines = headLines(text);
  // A CR or LF that does not end a line, or a NUL, makes the request malformed (RFC 9112 2.2, 5.5): no field
  // read here can carry a line break into a log line or an answer.
  constexpr std::string_view kStray("\r\n\0", 3);
  for (auto line : lines)
    if (line.find_first_of(kStray) != std::string_view::npos) return std::nullopt;
  const auto words = requestLineWords(lines.front());
  // The protocol version is not required: "GET /" is accepted.
  if (words.size() < 2) return std::nullopt;

  HTTPRequest request;
  request.method = words[0];
  request.target = words[1];
  if (auto parsed = parseRequestTarget(request.target)) {
    request.path = std::move(parsed->path);
    request.query = std::move(parsed->query);
  } else {
    request.path = "/";
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    // Lower-casing the name here is what lets header() find it by exact match, so callers of
    // header() must pass lower-case names.
    request.headers[asciiLowercased(trimmed(lines[i].substr(0, colon)))] = trimmed(lines[i].substr(colon + 1));
  }
  return request;
}

const std::string* HTTPRequest::header(const std::string& name) const {
  const auto found = headers.find(name);
  return found == headers.end() ? nullptr : &found->second;
}

std::optional<std::string> HTTPRequest::host() const {
  const auto* value = header("host");
  if (!value || value->empty()) return std::nullopt;
  // A bracketed IPv6 address contains colons itself, so it is cut at "]" before the port rule
  // below can split it at its first colon.
  if (value->starts_with('[')) {
    if (const auto close = value->find(']'); close != std::string::npos) return value->substr(0, close + 1);
  }
  auto host = value->substr(0, value->find(':'));
  // ":8380" names no host; a redirect to "https://:8380" would lead nowhere.
  if (host.empty()) return std::nullopt;
  return host;
}

bool HTTPRequest::isWebSocketUpgrade() const {
  const auto* upgrade = header("upgrade");
  // The whole "upgrade" value is compared, so a list of several protocols does not match; the key
  // only has to be present.
  return upgrade && equalsIgnoringAsciiCase(*upgrade, "websocket") && header("sec-websocket-key");
}

}  // namespace jx
