// Arbitrary bytes as what a browser sends on its WebSocket. Fed at once or in pieces, the codec must yield
// the same events or fail the same way, within its size limits.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "net/WebSocketFrames.h"

namespace {

// Names the broken expectation before stopping, so a crash report says which one.
void check(bool condition, int line = __builtin_LINE()) {
  if (condition) return;
  std::fprintf(stderr, "expectation broken at line %d\n", line);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace jx;
  using Kind = WebSocketFrames::Event::Kind;
  if (size == 0) return 0;
  // The first byte picks the piece size; the rest is the stream.
  const std::size_t piece = 1 + data[0] % 32;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  WebSocketFrames whole;
  const auto all = whole.feed(stream);
  if (all) {
    for (const auto& event : *all) {
      check(event.payload.size() <= WebSocketFrames::kMaxPayloadBytes);
      if (event.kind == Kind::ping) check(event.payload.size() <= WebSocketFrames::kMaxControlPayloadBytes);
      if (event.kind == Kind::close) check(event.payload.empty());
    }
  }

  WebSocketFrames pieces;
  std::vector<WebSocketFrames::Event> collected;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    auto some = pieces.feed(stream.subspan(at, std::min(piece, stream.size() - at)));
    if (!some) {
      check(!all && some.error() == all.error());
      return 0;
    }
    collected.insert(collected.end(), some->begin(), some->end());
  }
  check(all && collected == *all);

  // What the server builds from an event's payload has the length the header says.
  for (const auto& event : collected) {
    auto frame = WebSocketFrames::frame(WebSocketFrames::Opcode::binary, event.payload);
    const auto header = WebSocketFrames::frameHeader(WebSocketFrames::Opcode::binary, event.payload.size());
    check(frame.size() == header.size() + event.payload.size());
  }
  return 0;
}
