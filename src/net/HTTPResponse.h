#pragma once
// A small complete HTTP response, written whole before the connection closes.

#include <optional>
#include <string>
#include <string_view>

namespace jx {

struct HTTPResponse {
  int status = 200;
  std::string contentType;
  std::string body;
  // The "Location" header.
  std::optional<std::string> location;

  // 200, "text/html; charset=utf-8".
  static HTTPResponse html(std::string body);
  // "text/plain; charset=utf-8".
  static HTTPResponse text(std::string body, int status);
  // 404, "not found" as plain text.
  static const HTTPResponse& notFound();

  // False when a header value holds a control character: written out, it could split the header.
  bool headersAreSafe() const;
  // Status line, Content-Type, Content-Length, Location when present, Cache-Control: no-store,
  // Connection: close, the blank line and the body.
  std::string serialize() const;
};

// "OK", "Found", "Bad Request", "Forbidden", "Not Found"; "Status" for any other code.
std::string_view reasonPhrase(int status);

}  // namespace jx
