// Viewer-to-redozo messages: two-step decoding, the hello's lenient and strict keys, golden encodings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ProtocolExpectations.h"
#include "protocol/ClientMessage.h"

namespace jx::JXProtocol {
namespace {

using test::ReaderError;
using C = ClientMessage;
using Hello = ClientMessage::Hello;

// Written in upper case while the watch case spells the same UUID in lower case, so that case also
// shows that decoding ignores the case of the digits. The parse result is dereferenced unchecked,
// so the literal must stay a valid UUID.
const Uuid display = *Uuid::parse("6A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");

// Builds a JSON array of texts by hand: a and b become ["a","b"], and no items give []. Nothing is
// escaped, so an item must not hold a quote, a backslash or a control character.
std::string quotedList(const std::vector<std::string>& items) {
  std::string list = "[";
  // A list longer than one character already has an item after the opening bracket, so only then
  // does a comma go before the quote.
  for (const auto& item : items) list += (list.size() > 1 ? ",\"" : "\"") + item + "\"";
  return list + "]";
}

// Applies `change` to a default hello and returns it, so an expectation names only the fields that
// differ from the defaults.
Hello helloWith(auto change) {
  Hello hello;
  change(hello);
  return hello;
}

// Decoding can end in three ways here. Text that is not one whole JSON object, has no textual
// type, or has a missing or mistyped key gives a ReaderError. A textual type that is not a client
// message gives unknownType with that text. Input that reads well but names no known event gives
// badInput.
TEST(ClientMessage, DecodesEachCaseAndRejectsWhatIsNotAMessage) {
  struct Case {
    const char* why;
    std::string json;
    // ReaderError is expected without any detail, while the ProtocolError rows spell out the error
    // and the value it quotes.
    test::Outcome<C> expected;
  };
  // Keys a message does not use are ignored even when their values are junk, as with unwatch and
  // streamLink. Leaving out a key is an error only where it is required: settings without
  // lowestLatency means true, but localPointer without on fails.
  const Case cases[] = {
      {"ack", R"({"type":"ack","seq":7})", C{C::Ack{7}}},
      {"ack without seq", R"({"type":"ack"})", ReaderError{}},
      {"negative seq", R"({"type":"ack","seq":-1})", ReaderError{}},
      {"fractional seq", R"({"type":"ack","seq":1.5})", ReaderError{}},
      {"ping", R"({"type":"ping"})", C{C::Ping{}}},
      {"ping with sent", R"({"type":"ping","sent":123456789012})", C{C::Ping{123456789012}}},
      {"watch", R"({"type":"watch","display":"6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"})", C{C::Watch{display}}},
      {"watch of no UUID", R"({"type":"watch","display":"display-1"})", ReaderError{}},
      {"unwatch ignores keys", R"({"type":"unwatch","display":"x"})", C{C::Unwatch{}}},
      {"streamLink", R"({"type":"streamLink","seq":"junk"})", C{C::StreamLink{}}},
      {"answer", R"({"type":"answer","sdp":"v=0\r\n"})", C{C::Answer{"v=0\r\n"}}},
      {"answer without sdp", R"({"type":"answer"})", ReaderError{}},
      {"candidate", R"({"type":"candidate","candidate":"candidate:1 1 udp 1 10.0.0.2 5000 typ host"})",
       C{C::Candidate{{"candidate:1 1 udp 1 10.0.0.2 5000 typ host", {}, {}}}}},
      {"candidate in full", R"({"type":"candidate","candidate":"c","sdpMid":"0","sdpMLineIndex":0})",
       C{C::Candidate{{"c", "0", 0}}}},
      {"candidate without candidate", R"({"type":"candidate","sdpMid":"0"})", ReaderError{}},
      {"candidate with a text index", R"({"type":"candidate","candidate":"c","sdpMLineIndex":"0"})", ReaderError{}},
      {"report", R"({"type":"report","text":"decoder reset"})", C{C::Report{"decoder reset"}}},
      {"report without text", R"({"type":"report"})", ReaderError{}},
      {"settings without a value", R"({"type":"settings"})", C{C::Settings{{true}}}},
      {"settings", R"({"type":"settings","lowestLatency":false})", C{C::Settings{{false}}}},
      {"settings with a text", R"({"type":"settings","lowestLatency":"no"})", ReaderError{}},
      {"pair", R"({"type":"pair","pin":"042917"})", C{C::Pair{"042917"}}},
      {"pair with a number", R"({"type":"pair","pin":42917})", ReaderError{}},
      {"localPointer without on", R"({"type":"localPointer"})", ReaderError{}},
      {"localPointer", R"({"type":"localPointer","on":true})", C{C::LocalPointer{true}}},
      {"localPointer with 1", R"({"type":"localPointer","on":1})", ReaderError{}},
      {"input", R"({"type":"input","event":"key","code":36,"down":true})", C{C::Input{InputEvent::Key{36, true}}}},
      {"input failing validation", R"({"type":"input","event":"Move"})",
       ProtocolError::badInput("no such input: Move")},
      {"input without event", R"({"type":"input"})", ReaderError{}},
      {"type is case-sensitive", R"({"type":"Hello"})", ProtocolError::unknownType("Hello")},
      {"a server message", R"({"type":"welcome"})", ProtocolError::unknownType("welcome")},
      {"empty type", R"({"type":""})", ProtocolError::unknownType("")},
      {"no type", R"({"seq":1})", ReaderError{}},
      {"an array", "[]", ReaderError{}},
      {"a numeric type", R"({"type":5})", ReaderError{}},
      {"not JSON", "ack 7", ReaderError{}},
      {"empty", "", ReaderError{}},
      {"trailing garbage", R"({"type":"ping"} x)", ReaderError{}},
      {"two objects", R"({"type":"ping"}{"type":"ping"})", ReaderError{}},
  };
  for (const auto& c : cases) test::expectDecodes(c.json, c.expected, c.why);
}

// An unknown kind, an unusable device or a malformed features list falls back to the default and
// the hello still decodes. A wrong JSON type for kind, name, codecs, token, pin or version rejects
// the whole message.
TEST(ClientMessage, HelloReadsLenientlyWhereAllowedAndStrictlyElsewhere) {
  // Four bytes per character show that the limit of 64 counts characters: a limit in bytes would
  // drop this device. One more x makes 65 characters, and the device is then left unset.
  const std::string device64 = repeated("\xf0\x9f\x93\xb1", 64);  // 64 phone emoji, 256 bytes
  // One character over the longest feature that is kept, which is 32.
  const std::string feature33 = std::string(33, 'f');
  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back("f" + std::to_string(i));
  // f0 to f15, the ones expected to survive from twenty: the surplus is cut from the end and the
  // order stays.
  std::vector<std::string> sixteen(twenty.begin(), twenty.begin() + 16);
  // Seventeen entries with the overlong one in front. Dropping it first leaves all sixteen good
  // ones; cutting to sixteen first would lose f15 and leave fifteen.
  std::vector<std::string> longFirst{feature33};
  longFirst.insert(longFirst.end(), sixteen.begin(), sixteen.end());

  struct Case {
    const char* why;
    // Bare JSON members without a leading comma; the loop below adds it.
    std::string keys;  // besides "type"
    test::Outcome<C> expected;
  };
  // The lambdas that capture device64 and sixteen by reference run while the table is being built,
  // so the cases hold finished copies.
  const Case cases[] = {
      {"nothing", "", C{Hello{}}},
      {"known kind", R"("kind":"ios")", C{helloWith([](Hello& h) { h.kind = ClientKind::ios; })}},
      {"unknown kind", R"("kind":"tv")", C{Hello{}}},
      {"numeric kind", R"("kind":3)", ReaderError{}},
      {"name", R"("name":"Ana's iPad")", C{helloWith([](Hello& h) { h.name = "Ana's iPad"; })}},
      {"numeric name", R"("name":1)", ReaderError{}},
      {"codecs", R"("codecs":["hevc","h264"])", C{helloWith([](Hello& h) {
         // Codecs keep their order. Unlike in features, a single number in this list fails the
         // whole hello.
         h.codecs = {"hevc", "h264"};
       })}},
      {"codecs not a list", R"("codecs":"h264")", ReaderError{}},
      {"codecs with a number", R"("codecs":["h264",5])", ReaderError{}},
      {"token and pin", R"("token":"t0k","pin":"123456")", C{helloWith([](Hello& h) {
         h.token = "t0k";
         h.pin = "123456";
       })}},
      {"numeric token", R"("token":5)", ReaderError{}},
      {"numeric pin", R"("pin":123456)", ReaderError{}},
      {"device of 64 characters", "\"device\":\"" + device64 + "\"",
       C{helloWith([&](Hello& h) { h.device = device64; })}},
      {"device of 65 characters", "\"device\":\"" + device64 + "x\"", C{Hello{}}},
      {"empty device", R"("device":"")", C{Hello{}}},
      {"numeric device", R"("device":5)", C{Hello{}}},
      {"features as a text", R"("features":"files")", C{Hello{}}},
      {"features with a number", R"("features":[1,"files"])", C{Hello{}}},
      {"20 features keep 16", "\"features\":" + quotedList(twenty),
       C{helloWith([&](Hello& h) { h.features = sixteen; })}},
      {"long feature dropped before counting", "\"features\":" + quotedList(longFirst),
       C{helloWith([&](Hello& h) { h.features = sixteen; })}},
      {"feature of 32 characters kept", "\"features\":[\"" + std::string(32, 'f') + "\"]",
       C{helloWith([](Hello& h) { h.features = {std::string(32, 'f')}; })}},
      {"version as text", R"("version":"2")", ReaderError{}},
      {"fractional version", R"("version":2.5)", ReaderError{}},
      {"version", R"("version":2)", C{helloWith([](Hello& h) { h.version = 2; })}},
      {"negative version", R"("version":-3)", C{helloWith([](Hello& h) { h.version = -3; })}},
  };
  for (const auto& c : cases) {
    // Empty keys must add no comma, or the JSON would be invalid. With "version":2 the result is
    // {"type":"hello","version":2}.
    std::string json = R"({"type":"hello")" + (c.keys.empty() ? "" : "," + c.keys) + "}";
    test::expectDecodes(json, c.expected, c.why);
  }
}

// Keys come out in byte order without spaces, so sdpMLineIndex stands before sdpMid because L
// sorts before i. Optional values that are unset are left out, as in a ping without sent, and a
// slash is not escaped.
TEST(ClientMessage, GoldenEncodings) {
  // A default hello still writes codecs, kind, name and version; device, features, pin and token
  // appear only once they are set.
  const std::pair<C, std::string> cases[] = {
      {C::Ack{7}, R"({"seq":7,"type":"ack"})"},
      {C::Ping{}, R"({"type":"ping"})"},
      {C::Ping{99}, R"({"sent":99,"type":"ping"})"},
      {C::Settings{{false}}, R"({"lowestLatency":false,"type":"settings"})"},
      {C::Settings{{true}}, R"({"lowestLatency":true,"type":"settings"})"},
      {C::Report{"GPU/decoder"}, R"({"text":"GPU/decoder","type":"report"})"},
      {C::Candidate{{"c", {}, {}}}, R"({"candidate":"c","type":"candidate"})"},
      {C::Candidate{{"c", "video", 1}}, R"({"candidate":"c","sdpMLineIndex":1,"sdpMid":"video","type":"candidate"})"},
      {C::LocalPointer{false}, R"({"on":false,"type":"localPointer"})"},
      {C::Unwatch{}, R"({"type":"unwatch"})"},
      {C::StreamLink{}, R"({"type":"streamLink"})"},
      {Hello{}, R"({"codecs":[],"kind":"unknown","name":"","type":"hello","version":1})"},
      {helloWith([](Hello& h) {
         h.kind = ClientKind::mac;
         h.name = "Studio";
         h.codecs = {"hevc"};
         h.token = "tk";
         // The pin is text, so its leading zeros survive; a number would reduce it to 1.
         h.pin = "000001";
         h.device = "Mac14,3";
         h.features = {"files", "webrtc"};
       }),
       R"({"codecs":["hevc"],"device":"Mac14,3","features":["files","webrtc"],"kind":"mac","name":"Studio","pin":"000001","token":"tk","type":"hello","version":1})"},
      {C::Input{InputEvent::Key{36, true}}, R"({"code":36,"down":true,"event":"key","type":"input"})"},
  };
  for (const auto& [message, json] : cases) test::expectGolden(message, json);
}

// Every case, hellos within their limits and valid input events, reads back equal.
TEST(ClientMessage, EveryCaseRoundTrips) {
  // Values sit at edges where encoding could lose something: zeros and empty texts that must not
  // turn into absent keys, an index of -1, a line separator and a control character inside a text,
  // the largest 16-bit key code, and a fraction that needs all its digits to read back as the same
  // double.
  const C messages[] = {
      Hello{},
      helloWith([](Hello& h) {
        h.kind = ClientKind::browser;
        h.name = "Küche / 🍳";
        h.codecs = {"jpeg"};
        // Set but empty, which must read back as an empty text and not as unset. An empty device
        // could not be used this way, since decoding drops it.
        h.token = "";
        h.pin = "";
        // Exactly at the limit; one character more would be dropped on reading and the hello would
        // not come back equal.
        h.device = std::string(64, 'd');
        // At both limits, sixteen features of 32 characters. They are all the same text, so the
        // case also needs duplicates to be kept.
        h.features = std::vector<std::string>(16, std::string(32, 'x'));
        h.version = -1;
      }),
      C::Ack{0},
      C::Ping{0},
      C::Watch{display},
      C::Answer{""},
      C::Candidate{{"", "", -1}},
      C::Report{"line\nline\u2028\x01"},
      C::Settings{{false}},
      C::Input{InputEvent::Move{0, 1}},
      C::Input{InputEvent::Button{MouseButton::middle, false, 0.1, 0.9, 3}},
      C::Input{InputEvent::Scroll{-10000, 0.0001, ScrollPhase::cancelled, MomentumPhase::began}},
      C::Input{InputEvent::Magnify{-1, ScrollPhase::mayBegin}},
      C::Input{InputEvent::Magnify{0.333333333333333314829616256247, {}}},
      C::Input{InputEvent::Key{65535, false}},
      C::Input{InputEvent::Text{"é"}},
      C::Pair{"123456"},
      C::LocalPointer{true},
      C::Unwatch{},
      C::StreamLink{},
  };
  test::expectEveryCaseRoundTrips<C>(messages);
}

}  // namespace
}  // namespace jx::JXProtocol
