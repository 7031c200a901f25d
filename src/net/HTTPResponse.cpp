/*
 * Builds small complete responses and turns them into the bytes sent to the peer, with headers
 * that tell it not to store the answer and that the connection closes afterwards.
 */
#include "net/HTTPResponse.h"

#include "net/HTTPRequest.h"

namespace jx {

HTTPResponse HTTPResponse::html(std::string body) {
  return HTTPResponse{200, "text/html; charset=utf-8", std::move(body), std::nullopt};
}

HTTPResponse HTTPResponse::text(std::string body, int status) {
  return HTTPResponse{status, "text/plain; charset=utf-8", std::move(body), std::nullopt};
}

const HTTPResponse& HTTPResponse::notFound() {
  // Built on the first call and shared by later ones, which get a reference to the same object.
  static const HTTPResponse response = text("not found", 404);
  return response;
}

bool HTTPResponse::headersAreSafe() const {
  return !hasControlCharacters(contentType) && !(location && hasControlCharacters(*location));
}

// Header values are written as they stand, so headersAreSafe has to be consulted beforehand.
// Content-Length counts bytes, not characters: a body of "é" in UTF-8 gives 2.
std::string HTTPResponse::serialize() const {
  std::string bytes = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reasonPhrase(status)) + "\r\n";
  bytes += "Content-Type: " + contentType + "\r\n";
  bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (location) bytes += "Location: " + *location + "\r\n";
  bytes += "Cache-Control: no-store\r\n";
  bytes += "Connection: close\r\n\r\n";
  bytes += body;
  return bytes;
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

}  // namespace jx
