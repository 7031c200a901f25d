// Arbitrary bytes as what a browser or media player sends to the streaming routes, arriving in pieces whose
// sizes the first byte picks. The head gathered from the pieces must be the one the whole bytes give, and
// what the routes read from it (the WebSocket upgrade, the MJPEG link's display and token) must hold together.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "net/HTTPListener.h"
#include "net/HTTPRequest.h"

namespace {

void check(bool condition, int line = __builtin_LINE()) {
  if (condition) return;
  std::fprintf(stderr, "expectation broken at line %d\n", line);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace jx;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto blank = bytes.find("\r\n\r\n");

  RequestHeadReader reader;
  const std::size_t piece = size == 0 ? 1 : 1 + data[0] % 97;
  std::optional<ReceivedHead> head;
  std::size_t read = 0;
  while (read < size && !head && !reader.tooLong()) {
    const std::size_t n = std::min(piece, size - read);
    head = reader.add(std::span(data + read, n));
    read += n;
  }
  if (blank == std::string_view::npos) {
    check(!head);
    return 0;
  }
  if (!head) {
    // Only a head longer than the limit goes unread.
    check(reader.tooLong() && blank + 4 > read);
    return 0;
  }
  check(head->head == bytes.substr(0, blank));
  check(head->rest.size() == read - blank - 4);
  check(std::equal(head->rest.begin(), head->rest.end(), data + blank + 4));

  auto request = HTTPRequest::parse(head->head);
  if (!request) return 0;
  if (request->isWebSocketUpgrade()) check(request->header("sec-websocket-key") != nullptr);
  if (const std::string* key = request->header("sec-websocket-key"))
    check(key->find_first_of("\r\n") == std::string::npos);
  // The MJPEG link's display and token are text: percent-decoded bytes that are not UTF-8 are refused.
  for (const auto& [name, value] : request->query) check(headText(name) == name && headText(value) == value);
  return 0;
}
