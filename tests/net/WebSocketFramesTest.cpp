/*
 * Feeds hand-built client frames to the WebSocketFrames parser and compares the events, or the
 * failure, that come back; a last test checks the frames built for sending byte for byte. Bytes
 * reach the parser through feed(), or by filling the room from prepare() and then calling commit()
 * with the count received. The parser keeps unfinished frames and an open fragmented message
 * between calls, so table cases each start with a new parser and a single case may hold several
 * frames.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "HTTPTestSupport.h"
#include "net/WebSocketFrames.h"

namespace jx {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Event = WebSocketFrames::Event;
using Failure = WebSocketFrames::Failure;
using Kind = Event::Kind;

Bytes bytesOf(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// The cases pass headerBytes of 4 or 10 to ask for the 16-bit or 64-bit length form, 2 + 2 or 2 +
// 8 bytes, where a shorter one would do. The count leaves out the four mask bytes.
Bytes clientFrame(std::uint8_t opcode, const Bytes& payload, bool final = true, int headerBytes = 0) {
  return test::maskedFrame(opcode, payload, final, headerBytes);
}

// Joins frames into one input as if they had arrived back to back. The left operand is taken by
// value, so it can be extended without touching the caller's vector.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Replaces the final flag, the reserved bits and the opcode together, since they share this byte.
// The frame must not be empty.
Bytes withFirstByte(std::uint8_t first, Bytes frame) {
  frame[0] = first;
  return frame;
}

TEST(WebSocketFrames, AcceptKeyOfTheRfcSample) {
  EXPECT_EQ(WebSocketFrames::acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketFrames, OpcodesFromRawValues) {
  // The counter is an int because a std::uint8_t wraps from 255 to 0 and would never end the loop.
  for (int raw = 0; raw < 256; ++raw) {
    const bool known = raw <= 2 || (raw >= 8 && raw <= 10);
    auto opcode = WebSocketFrames::opcodeFromRawValue(static_cast<std::uint8_t>(raw));
    EXPECT_EQ(opcode.has_value(), known) << raw;
    if (opcode) {
      EXPECT_EQ(static_cast<int>(*opcode), raw);
    }
  }
}

TEST(WebSocketFrames, ParsesWhatBrowsersSend) {
  const Bytes hel = bytesOf("Hel"), lo = bytesOf("lo"), ping = bytesOf("abc");
  // 70000 is above 65535, so this payload needs the 64-bit length form.
  const Bytes big(70000, 'x');
  struct Case {
    const char* name;
    Bytes input;
    std::vector<Event> events;
  };
  // A fragmented message takes its kind from the first fragment, as continuations carry opcode 0,
  // and yields its event at the final one; a ping in between is therefore reported first. In the
  // 16-bit case, 126 is the first length the 7-bit field cannot hold, because 126 and 127 there
  // announce the longer forms. 0xF1 is the final flag 0x80, the three reserved bits 0x70 and
  // opcode 1.
  const std::vector<Case> cases = {
      {"text", clientFrame(1, bytesOf("hello")), {{Kind::text, bytesOf("hello")}}},
      {"empty text", clientFrame(1, {}), {{Kind::text, {}}}},
      {"binary", clientFrame(2, {1, 2, 3}), {{Kind::binary, {1, 2, 3}}}},
      {"fragments with a ping between",
       clientFrame(1, hel, false) + clientFrame(9, ping) + clientFrame(0, lo),
       {{Kind::ping, ping}, {Kind::text, bytesOf("Hello")}}},
      {"binary fragments",
       clientFrame(2, {1}, false) + clientFrame(0, {2}, false) + clientFrame(0, {3}),
       {{Kind::binary, {1, 2, 3}}}},
      {"pong yields nothing", clientFrame(10, ping) + clientFrame(1, lo), {{Kind::text, lo}}},
      {"close, status unread", clientFrame(8, {0x03, 0xE9, 'x'}), {{Kind::close, {}}}},
      {"ping of 125 bytes", clientFrame(9, Bytes(125, 'p')), {{Kind::ping, Bytes(125, 'p')}}},
      {"two frames in one read", clientFrame(1, hel) + clientFrame(1, lo), {{Kind::text, hel}, {Kind::text, lo}}},
      {"16-bit length", clientFrame(1, Bytes(126, 'a')), {{Kind::text, Bytes(126, 'a')}}},
      {"64-bit length", clientFrame(2, big), {{Kind::binary, big}}},
      {"longer length forms than needed",
       clientFrame(1, hel, true, 4) + clientFrame(1, lo, true, 10),
       {{Kind::text, hel}, {Kind::text, lo}}},
      {"reserved bits ignored", withFirstByte(0xF1, clientFrame(1, hel)), {{Kind::text, hel}}},
      {"exactly 1 MiB", clientFrame(2, Bytes(1 << 20, 7)), {{Kind::binary, Bytes(1 << 20, 7)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebSocketFrames whole;
    auto events = whole.feed(c.input);
    ASSERT_TRUE(events) << name(events.error());
    EXPECT_EQ(*events, c.events);

    // Byte by byte gives the same events, each once its frame is complete.
    WebSocketFrames piecemeal;
    std::vector<Event> collected;
    // The span covers the loop's own copy of the byte, which is gone in the next round, so the
    // parser has to keep what it needs before feed() returns.
    for (auto byte : c.input) {
      auto some = piecemeal.feed(std::span(&byte, 1));
      ASSERT_TRUE(some);
      collected.insert(collected.end(), some->begin(), some->end());
    }
    EXPECT_EQ(collected, c.events);
  }
}

TEST(WebSocketFrames, FrameSplitAcrossReadsYieldsAfterTheLastPiece) {
  const auto frame = clientFrame(1, bytesOf("split me"));
  WebSocketFrames frames;
  // With a two-byte header the cut at five falls inside the mask key, after three of its four
  // bytes, so not even the first payload byte has arrived.
  auto first = frames.feed(std::span(frame).first(5));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->empty());
  auto second = frames.feed(std::span(frame).subspan(5));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (std::vector<Event>{{Kind::text, bytesOf("split me")}}));
}

TEST(WebSocketFrames, BytesReceivedIntoItsRoomInUnevenReadsYieldEveryFrameWhole) {
  // Chunk-sized binary frames among small ones, received as a socket gives them: reads that end anywhere, each
  // filling only part of the room asked for, so that what is left of a frame moves forward now and then.
  std::vector<Event> expected;
  Bytes stream;
  for (int i = 0; i < 12; ++i) {
    // Messages 0, 3, 6 and 9 carry 65572 bytes, more than the 65536 asked of prepare(), so they
    // need at least two reads. The others run from 7 to 77 bytes.
    Bytes payload(i % 3 == 0 ? 65536 + 36 : static_cast<std::size_t>(i * 7), static_cast<std::uint8_t>(i));
    // Marks every 997th byte with the low byte of its offset, 229 at 997 for example, so data
    // moved to the wrong place shows even though the rest of the payload is uniform.
    for (std::size_t j = 0; j < payload.size(); j += 997) payload[j] = static_cast<std::uint8_t>(j);
    stream = stream + clientFrame(2, payload);
    expected.push_back(Event{Kind::binary, payload});
  }
  WebSocketFrames frames;
  std::vector<Event> got;
  std::size_t offset = 0;
  for (std::size_t read = 0; offset < stream.size(); ++read) {
    auto room = frames.prepare(65536);
    // The last term gives 1, 7920, 15839 and so on, between 1 and 40000. The other two keep the
    // copy inside the room and the stream; none is zero while bytes remain, so the loop advances.
    const std::size_t count = std::min({room.size(), stream.size() - offset, 1 + (read * 7919) % 40000});
    std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(offset), count, room.begin());
    offset += count;
    auto events = frames.commit(count);
    ASSERT_TRUE(events);
    got.insert(got.end(), events->begin(), events->end());
  }
  EXPECT_TRUE(got == expected) << got.size() << " events of " << expected.size();
  // Nothing received makes no event and keeps what waits.
  auto nothing = frames.prepare(100);
  EXPECT_EQ(nothing.size(), 100u);
  EXPECT_TRUE(frames.commit(0) && frames.feed(clientFrame(1, bytesOf("after")))->size() == 1);
}

TEST(WebSocketFrames, ProtocolFailures) {
  Bytes unmasked = clientFrame(1, bytesOf("hi"));
  // Clears the mask flag, the top bit of the second byte, and leaves the length in the low seven
  // bits.
  unmasked[1] &= 0x7F;
  Bytes tooLongHeader = {0x82, 0xFF, 0, 0, 0, 0, 0, 0x10, 0, 0x01};  // 1,048,577
  struct Case {
    const char* name;
    Bytes input;
    Failure failure;
  };
  // Both a continuation with no message open and a new data frame inside an open message give
  // strayContinuation. The size limit covers the sum of the fragments: 1 MiB plus one byte fails
  // although each fragment alone is within it. In the last case the finished text is lost, because
  // feed() returns either events or a failure.
  const std::vector<Case> cases = {
      {"unmasked, decided on two bytes", Bytes(unmasked.begin(), unmasked.begin() + 2), Failure::unmasked},
      {"64-bit length above 1 MiB, decided on ten bytes", tooLongHeader, Failure::tooLarge},
      {"64-bit length near 2^64", {0x82, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, Failure::tooLarge},
      {"reassembled message above 1 MiB", clientFrame(2, Bytes(1 << 20, 1), false) + clientFrame(0, {1}),
       Failure::tooLarge},
      {"stray continuation", clientFrame(0, bytesOf("lo")), Failure::strayContinuation},
      {"text while a message is open", clientFrame(1, bytesOf("Hel"), false) + clientFrame(1, bytesOf("x")),
       Failure::strayContinuation},
      {"binary while a message is open", clientFrame(1, bytesOf("Hel"), false) + clientFrame(2, {1}),
       Failure::strayContinuation},
      {"ping of 126 bytes", clientFrame(9, Bytes(126, 'p')), Failure::badControlFrame},
      {"fragmented ping", clientFrame(9, bytesOf("p"), false), Failure::badControlFrame},
      {"fragmented close", clientFrame(8, {}, false), Failure::badControlFrame},
      {"long pong", clientFrame(10, Bytes(200, 'p')), Failure::badControlFrame},
      {"opcode 3", clientFrame(3, {}), Failure::unknownOpcode},
      {"opcode 11", clientFrame(11, {}), Failure::unknownOpcode},
      {"opcode 15", clientFrame(15, {}), Failure::unknownOpcode},
      {"events before a failure are dropped", clientFrame(1, bytesOf("ok")) + clientFrame(3, {}),
       Failure::unknownOpcode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebSocketFrames frames;
    auto events = frames.feed(c.input);
    ASSERT_FALSE(events);
    EXPECT_EQ(events.error(), c.failure);
  }
  // The first nine bytes of the too-long header are not enough to decide.
  WebSocketFrames waiting;
  auto nine = waiting.feed(std::span(tooLongHeader).first(9));
  ASSERT_TRUE(nine);
  EXPECT_TRUE(nine->empty());
  // Nine bytes still allow a length of 0x100000, exactly 1 MiB, which is accepted; the tenth makes
  // it 0x100001 and decides the failure.
  EXPECT_FALSE(waiting.feed(std::span(tooLongHeader).subspan(9)));

  const std::pair<Failure, std::string_view> names[] = {{Failure::unmasked, "unmasked"},
                                                        {Failure::tooLarge, "tooLarge"},
                                                        {Failure::unknownOpcode, "unknownOpcode"},
                                                        {Failure::strayContinuation, "strayContinuation"},
                                                        {Failure::badControlFrame, "badControlFrame"}};
  for (auto [failure, text] : names) EXPECT_EQ(name(failure), text);
}

TEST(WebSocketFrames, BuildsUnmaskedFinalFrames) {
  using Opcode = WebSocketFrames::Opcode;
  struct Case {
    Opcode opcode;
    std::size_t length;
    Bytes header;
  };
  // The first byte is the final flag 0x80 plus the opcode, and the second has no mask flag.
  // Lengths up to 125 sit in the second byte, 126 to 65535 follow 0x7E in two bytes, and 65536
  // needs 0x7F and eight bytes, highest first.
  const Case cases[] = {
      {Opcode::text, 125, {0x81, 0x7D}},
      {Opcode::text, 126, {0x81, 0x7E, 0x00, 0x7E}},
      {Opcode::text, 65535, {0x81, 0x7E, 0xFF, 0xFF}},
      {Opcode::text, 65536, {0x81, 0x7F, 0, 0, 0, 0, 0, 0x01, 0, 0}},
      {Opcode::binary, 0, {0x82, 0x00}},
      {Opcode::close, 2, {0x88, 0x02}},
      {Opcode::ping, 1, {0x89, 0x01}},
      {Opcode::pong, 3, {0x8A, 0x03}},
  };
  for (const auto& c : cases) {
    const Bytes payload(c.length, 'z');
    auto frame = WebSocketFrames::frame(c.opcode, payload);
    // Checked with ASSERT because the iterator arithmetic below would leave the vector if the
    // frame were shorter than its header.
    ASSERT_EQ(frame.size(), c.header.size() + c.length) << c.length;
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(c.header.size())), c.header);
    EXPECT_EQ(Bytes(frame.begin() + static_cast<std::ptrdiff_t>(c.header.size()), frame.end()), payload);
    // frameHeader() gets only the length, so a payload can be sent from its own buffer; its bytes
    // must match the start of what frame() builds.
    auto header = WebSocketFrames::frameHeader(c.opcode, c.length);
    EXPECT_EQ(Bytes(header.begin(), header.end()), c.header);
  }
}

}  // namespace
}  // namespace jx
