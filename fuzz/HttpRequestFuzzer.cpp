// Arbitrary bytes as the head of a request to the HTTP listener, and as a plain-HTTP request to the TLS port
// arriving in pieces. What is parsed must hold together, and no answer may carry a control character that
// would split a header.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "net/HTTPRequest.h"
#include "net/HTTPResponse.h"
#include "net/PlainHTTPRedirect.h"

namespace {

// Names the broken expectation before stopping, so a crash report says which one.
void check(bool condition, int line = __builtin_LINE()) {
  if (condition) return;
  std::fprintf(stderr, "expectation broken at line %d\n", line);
  std::abort();
}

std::size_t count(std::string_view text, std::string_view part) {
  std::size_t found = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace jx;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto head = bytes.substr(0, bytes.find("\r\n\r\n"));

  const auto text = headText(head);
  check(headText(text) == text);  // replacement leaves valid text as it is

  if (auto request = HTTPRequest::parse(head)) {
    check(!request->method.empty() && !request->target.empty() && !request->path.empty());
    const auto target = parseRequestTarget(request->target);
    if (target) {
      check(target->path == request->path && target->query == request->query);
      check(target->path.starts_with('/'));
    } else {
      check(request->path == "/" && request->query.empty());
    }
    for (const auto& [name, value] : request->headers) {
      check(name == trimmed(name) && value == trimmed(value));
      for (char c : name) check(c < 'A' || c > 'Z');
    }
    if (auto host = request->host()) check(!host->empty() && host->size() <= request->headers.at("host").size());
    (void)request->isWebSocketUpgrade();

    // A redirect built from the request, as the viewer server's plain listener does.
    HTTPResponse redirect{302, "text/plain; charset=utf-8", "",
                          "https://" + request->host().value_or("localhost") + request->target};
    const auto wire = redirect.serialize();
    if (redirect.headersAreSafe()) check(count(wire, "\n") == 7 && count(wire, "\r") == 7);
  }

  // Whatever the Host, the Location names this machine.
  const MachineNames names({"mac", "mac.local"}, {"192.168.1.5"});
  if (auto answer = PlainHTTPRedirect::answer(head, names, 8380)) {
    const std::string_view prefix = "HTTP/1.1 302 Found\r\nLocation: https://";
    check(answer->starts_with(prefix));
    check(count(*answer, "\n") == 6 && count(*answer, "\r") == 6);
    const std::string_view location = std::string_view(*answer).substr(prefix.size());
    const auto port = location.find(":8380");
    check(port != std::string_view::npos && names.includes(location.substr(0, port)));
  }

  // The same bytes in pieces whose sizes the first byte picks.
  PlainHTTPRedirect redirect;
  redirect.decide('G');
  const std::size_t piece = size == 0 ? 1 : 1 + data[0] % 64;
  for (std::size_t at = 0; at < size; at += piece) {
    auto step = redirect.receive(std::span(data + at, std::min(piece, size - at)), names, 8380);
    if (step.action == PlainHTTPRedirect::Step::Action::readMore) continue;
    const auto whole = PlainHTTPRedirect::answer(head, names, 8380);
    if (step.action == PlainHTTPRedirect::Step::Action::answer) {
      check(whole && step.answer == *whole);
    } else if (step.action == PlainHTTPRedirect::Step::Action::refuse) {
      check(!whole && step.refusal == whole.error());
    } else {
      check(std::min(at + piece, size) > PlainHTTPRedirect::kMaxRequestBytes);
    }
    break;
  }
  return 0;
}
