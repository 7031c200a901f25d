#pragma once
// A request head as the HTTP listener reads it: the request line, a parsed target and the header fields.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jx {

// Ends a request's head.
inline constexpr std::string_view kHeadEnd = "\r\n\r\n";

// Where kHeadEnd begins in the bytes of a request received so far, of which the first `searched` were looked
// through before without finding it: the search starts where an end that spans old and new bytes would begin.
// npos while there is none.
std::size_t headEnd(std::string_view received, std::size_t searched);

struct HTTPRequest {
  // The request line's first word, as received.
  std::string method;
  // The request line's second word, as received.
  std::string target;
  // The target's path, percent-decoded; "/" when the target cannot be parsed.
  std::string path;
  // The target's query items, percent-decoded ("+" stays "+"); a name without "=" maps to "". The first of
  // repeated names wins. Empty when the target cannot be parsed.
  std::map<std::string, std::string> query;
  // Names lower-cased and trimmed, values trimmed; the last of repeated names wins.
  std::map<std::string, std::string> headers;

  // The "host" header without its port: "[fe80::1]" of "[fe80::1]:8380", "192.168.1.5" of
  // "192.168.1.5:8380". Nothing when the header is absent or names no host (empty, ":8380").
  std::optional<std::string> host() const;
  // "upgrade" is "websocket" in any letter case and "sec-websocket-key" is present.
  bool isWebSocketUpgrade() const;
  const std::string* header(const std::string& name) const;

  // The bytes before the blank line that ends a head. Nothing when the request line has fewer than two words
  // or a line holds a CR or LF that does not end it, or a NUL.
  static std::optional<HTTPRequest> parse(std::string_view head);
};

struct RequestTarget {
  std::string path;
  std::map<std::string, std::string> query;
};

// Path and query of a request target, with "/" put in front when it lacks one. Nothing when the target
// cannot be parsed: a character outside RFC 3986's path, query and fragment (control characters and spaces
// included), a "%" not followed by two hexadecimal digits, or percent-decoded bytes that are not UTF-8.
// A fragment is dropped.
std::optional<RequestTarget> parseRequestTarget(std::string_view target);

// The head's bytes as text, every invalid UTF-8 sequence replaced by U+FFFD.
std::string headText(std::string_view bytes);
// The lines of a head's text, split at every CR LF.
std::vector<std::string_view> headLines(std::string_view text);
// The words of a request line: split at spaces, empty pieces dropped.
std::vector<std::string_view> requestLineWords(std::string_view line);
// Without spaces and tabs at either end.
std::string_view trimmed(std::string_view text);
// Any byte below 0x20, or 0x7F.
bool hasControlCharacters(std::string_view text);

}  // namespace jx
