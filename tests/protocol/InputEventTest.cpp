// Input events: the wire record, validation with its clamps, defaults and sentences, and key codes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "ProtocolExpectations.h"
#include "protocol/InputEvent.h"
#include "protocol/MacKeyCode.h"

namespace jx::JXProtocol {
namespace {

using test::ReaderError;
using C = ClientMessage;
using E = InputEvent;

// A table row expects one of three outcomes: a decoded message from here, a validation failure
// from sentence(), or a ReaderError when the JSON does not fit the record's types at all.
test::Outcome<C> event(InputEvent e) {
  return C{C::Input{std::move(e)}};
}
// The whole text is compared, so rewording a validation sentence means changing these tests too.
test::Outcome<C> sentence(const char* text) {
  return ProtocolError::badInput(text);
}

TEST(InputEvent, ValidatesDecodedMessages) {
  // One sentence covers every way a key event can be incomplete: no down, neither code nor usage,
  // or a usage that maps to no key.
  const char* keySentence = "key needs down, and code or the usage of a key a Mac has";
  struct Case {
    const char* why;
    std::string keys;  // besides "type":"input"
    test::Outcome<C> expected;
  };
  // Out-of-range values are clamped, not refused: positions to 0..1, clicks to 1..3, scroll deltas
  // to ±10000 and magnify to ±1. So x 1.5 becomes 1, clicks 7 becomes 3 and clicks -5 becomes 1.
  // Where several fields are missing, the order of checks decides the sentence: button and down
  // come before x, and x before y. The whole record is read before the event is looked at, so code
  // 70000 fails even on a move, which has no use for it. An unknown event is reported by
  // validation, an unknown button or phase by the reader.
  const Case cases[] = {
      {"move clamped", R"("event":"move","x":1.5,"y":-0.2)", event(E::Move{1, 0})},
      {"move inside", R"("event":"move","x":0.999,"y":0)", event(E::Move{0.999, 0})},
      {"move from integers", R"("event":"move","x":1,"y":0)", event(E::Move{1, 0})},
      {"move without y", R"("event":"move","x":0.5)", sentence("move needs y")},
      {"move without either", R"("event":"move")", sentence("move needs x")},
      {"move ignores other keys", R"("event":"move","x":0.5,"y":0.5,"down":true,"text":"")", event(E::Move{0.5, 0.5})},
      {"button without x", R"("event":"button","button":"left","down":true,"y":0.5)", sentence("button needs x")},
      {"button without down, nor x", R"("event":"button","button":"left","y":0.5)",
       sentence("button needs button and down")},
      {"button without button", R"("event":"button","down":true,"x":0,"y":0)",
       sentence("button needs button and down")},
      {"button without clicks", R"("event":"button","button":"right","down":true,"x":0.2,"y":0.3)",
       event(E::Button{MouseButton::right, true, 0.2, 0.3, 1})},
      {"clicks 0", R"("event":"button","button":"left","down":false,"x":0,"y":0,"clicks":0)",
       event(E::Button{MouseButton::left, false, 0, 0, 1})},
      {"clicks -5", R"("event":"button","button":"left","down":false,"x":0,"y":0,"clicks":-5)",
       event(E::Button{MouseButton::left, false, 0, 0, 1})},
      {"clicks 2", R"("event":"button","button":"left","down":true,"x":0,"y":0,"clicks":2)",
       event(E::Button{MouseButton::left, true, 0, 0, 2})},
      {"clicks 7", R"("event":"button","button":"middle","down":true,"x":0,"y":0,"clicks":7)",
       event(E::Button{MouseButton::middle, true, 0, 0, 3})},
      {"unknown button", R"("event":"button","button":"back","down":true,"x":0,"y":0)", ReaderError{}},
      {"fractional clicks", R"("event":"button","button":"left","down":true,"x":0,"y":0,"clicks":1.5)", ReaderError{}},
      {"scroll with dx alone", R"("event":"scroll","dx":25)", event(E::Scroll{25, 0, {}, {}})},
      {"scroll clamped", R"("event":"scroll","dx":20000,"dy":-1000000)", event(E::Scroll{10000, -10000, {}, {}})},
      {"scroll with phases", R"("event":"scroll","dx":-3.5,"dy":1,"phase":"ended","momentum":"began")",
       event(E::Scroll{-3.5, 1, ScrollPhase::ended, MomentumPhase::began})},
      {"scroll with an unknown phase", R"("event":"scroll","dx":1,"phase":"Began")", ReaderError{}},
      {"scroll with an unknown momentum", R"("event":"scroll","momentum":"mayBegin")", ReaderError{}},
      {"magnify clamped", R"("event":"magnify","amount":3)", event(E::Magnify{1, {}})},
      {"magnify without amount", R"("event":"magnify")", event(E::Magnify{0, {}})},
      {"magnify drops momentum", R"("event":"magnify","amount":-0.25,"phase":"changed","momentum":"ended")",
       event(E::Magnify{-0.25, ScrollPhase::changed})},
      {"key code wins over usage", R"("event":"key","code":36,"usage":4,"down":true)", event(E::Key{36, true})},
      {"key by usage of A", R"("event":"key","usage":4,"down":false)", event(E::Key{0, false})},
      {"key by usage of Return", R"("event":"key","usage":40,"down":true)", event(E::Key{36, true})},
      {"key by a usage without a Mac key", R"("event":"key","usage":101,"down":true)", sentence(keySentence)},
      {"key by usage 0", R"("event":"key","usage":0,"down":true)", sentence(keySentence)},
      {"key with neither", R"("event":"key","down":true)", sentence(keySentence)},
      {"key without down", R"("event":"key","code":36)", sentence(keySentence)},
      {"key code out of range", R"("event":"key","code":70000,"down":true)", ReaderError{}},
      {"key code out of range on a move", R"("event":"move","x":0,"y":0,"code":70000)", ReaderError{}},
      {"text", R"("event":"text","text":"héllo")", event(E::Text{"héllo"})},
      {"empty text", R"("event":"text","text":"")", sentence("text needs 1 to 1000 characters")},
      {"no text", R"("event":"text")", sentence("text needs 1 to 1000 characters")},
      {"numeric text", R"("event":"text","text":5)", ReaderError{}},
      {"capitalised event", R"("event":"Move","x":0,"y":0)", sentence("no such input: Move")},
      {"empty event", R"("event":"")", sentence("no such input: ")},
      {"numeric event", R"("event":1)", ReaderError{}},
  };
  // The row's keys are spliced in after the type, and the brace is closed here.
  for (const auto& c : cases) test::expectDecodes(R"({"type":"input",)" + c.keys + "}", c.expected, c.why);
}

// Records built in code can carry what JSON cannot: non-finite numbers.
TEST(InputEvent, NonFiniteNumbersAreRepairedOrRefused) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  InputWire scroll;
  scroll.event = "scroll";
  scroll.dx = nan;
  scroll.dy = -inf;
  // A non-finite delta becomes 0 and not the nearest limit: -inf gives 0, not -10000. A plain
  // clamp would turn it into the largest possible scroll.
  EXPECT_EQ(scroll.validate().value(), InputEvent(E::Scroll{0, 0, {}, {}}));
  InputWire magnify;
  magnify.event = "magnify";
  magnify.amount = inf;
  EXPECT_EQ(magnify.validate().value(), InputEvent(E::Magnify{0, {}}));
  InputWire move;
  move.event = "move";
  move.x = 0.5;
  move.y = nan;
  // A position has no harmless substitute, so NaN counts as missing and gives the same sentence as
  // an absent y. The assertion guards the error access that follows.
  ASSERT_FALSE(move.validate());
  EXPECT_EQ(move.validate().error(), ProtocolError::badInput("move needs y"));
  InputWire button;
  button.event = "button";
  // Button and down are checked before the position, so both must be set for the test to reach the
  // infinite x.
  button.button = MouseButton::left;
  button.down = true;
  button.x = inf;
  button.y = 0;
  EXPECT_EQ(button.validate().error(), ProtocolError::badInput("button needs x"));
}

TEST(InputEvent, TextCountsGraphemeClusters) {
  // Each piece is one cluster but from 1 to 11 bytes long. The joined emoji passes at 1000
  // repetitions, which is 11000 bytes, so a limit on bytes or code points would refuse it.
  // Repeated flags also test that regional indicators are paired two by two and not merged into
  // one run.
  const std::string pieces[] = {
      "a",
      "\xc3\xa9",                                      // é, two bytes
      "e\xcc\x81",                                     // e and a combining accent
      "\xf0\x9f\x98\x80",                              // an emoji, four bytes
      "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd",              // emoji with a skin tone
      "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb",  // woman technologist, joined
      "\xf0\x9f\x87\xaf\xf0\x9f\x87\xb5",              // a flag
  };
  for (const auto& piece : pieces) {
    SCOPED_TRACE(piece);
    InputWire wire;
    wire.event = "text";
    wire.text = repeated(piece, 1000);
    auto passed = wire.validate();
    ASSERT_TRUE(passed) << passed.error().text;
    EXPECT_EQ(passed.value(), InputEvent(E::Text{*wire.text}));
    // A single cluster more is refused, which together with the 1000 accepted above fixes the
    // limit exactly.
    wire.text = repeated(piece, 1001);
    ASSERT_FALSE(wire.validate());
    EXPECT_EQ(wire.validate().error(), ProtocolError::badInput("text needs 1 to 1000 characters"));
  }
  // Through the decoder as well, escaped and raw.
  test::expectDecodes<C>(R"({"type":"input","event":"text","text":")" + repeated("\\ud83d\\ude00", 1000) + "\"}",
                         event(E::Text{repeated("\xf0\x9f\x98\x80", 1000)}), "1000 escaped emoji");
  // Raw emoji reach the same limit through the decoder, and the failure is the validation
  // sentence, not a reader error.
  test::expectDecodes<C>(R"({"type":"input","event":"text","text":")" + repeated("\xf0\x9f\x98\x80", 1001) + "\"}",
                         sentence("text needs 1 to 1000 characters"), "1001 emoji");
}

TEST(InputEvent, WireFormWritesOnlyTheCaseKeys) {
  // Keys come out in ascending order and only those belonging to the event appear. An empty phase
  // is left out, but a delta of 0 is still written.
  const std::pair<InputEvent, std::string> cases[] = {
      {E::Key{36, true}, R"({"code":36,"down":true,"event":"key","type":"input"})"},
      {E::Move{0.5, 0.25}, R"({"event":"move","type":"input","x":0.5,"y":0.25})"},
      {E::Button{MouseButton::right, false, 1, 0, 2},
       R"({"button":"right","clicks":2,"down":false,"event":"button","type":"input","x":1.0,"y":0.0})"},
      {E::Scroll{25, -1.5, {}, {}}, R"({"dx":25.0,"dy":-1.5,"event":"scroll","type":"input"})"},
      {E::Scroll{0, 3, ScrollPhase::mayBegin, MomentumPhase::ended},
       R"({"dx":0.0,"dy":3.0,"event":"scroll","momentum":"ended","phase":"mayBegin","type":"input"})"},
      {E::Magnify{0.125, {}}, R"({"amount":0.125,"event":"magnify","type":"input"})"},
      {E::Magnify{-1, ScrollPhase::began}, R"({"amount":-1.0,"event":"magnify","phase":"began","type":"input"})"},
      {E::Text{"a/b"}, R"({"event":"text","text":"a/b","type":"input"})"},
  };
  for (const auto& [e, json] : cases) {
    test::expectGolden(C{C::Input{e}}, json);
    // Validating the wire form must give back the same event. That works because the values here
    // already lie within the clamping ranges.
    EXPECT_EQ(InputWire(e).validate().value(), e) << json;
  }
  InputWire byUsage;
  byUsage.event = "key";
  byUsage.down = true;
  // Usage 4 would validate to key code 0. The JSON is made directly from the unvalidated record,
  // so usage is still set when toJson leaves it out.
  byUsage.usage = 4;
  EXPECT_FALSE(byUsage.toJson().contains("usage")) << "usage is read, never written";
}

TEST(MacKeyCode, NamedCodesModifiersAndHidUsages) {
  EXPECT_EQ(MacKeyCode::returnKey, 36);
  EXPECT_EQ(MacKeyCode::deleteKey, 51);
  EXPECT_EQ(MacKeyCode::function, 63);
  EXPECT_EQ(MacKeyCode::upArrow, 126);
  // The modifiers form the unbroken range 54 to 63, so both ends are covered along with everything
  // between them.
  EXPECT_EQ(MacKeyCode::modifiers(), (std::set<std::uint16_t>{54, 55, 56, 57, 58, 59, 60, 61, 62, 63}));

  const auto& table = MacKeyCode::hidUsageTable();
  EXPECT_EQ(table.size(), 119u);
  // Usage 4 maps to code 0, which is a real key, so "no key" has to be an empty optional and never
  // 0. The mapping is not one to one: 49 and 50 both give 42, and 70 and 104 both give 105. The
  // empty entries sit at the edges of gaps in the table, such as 132 and 134 around 133. Negative
  // usages, down to the smallest 64-bit value, find nothing and must not be narrowed into a valid
  // one.
  const std::pair<std::int64_t, std::optional<std::uint16_t>> usages[] = {
      {4, 0},
      {29, 6},
      {30, 18},
      {39, 29},
      {40, 36},
      {42, 51},
      {44, 49},
      {49, 42},
      {50, 42},
      {57, 57},
      {58, 122},
      {69, 111},
      {70, 105},
      {76, 117},
      {79, 124},
      {82, 126},
      {83, 71},
      {88, 76},
      {98, 82},
      {99, 65},
      {100, 10},
      {103, 81},
      {104, 105},
      {111, 90},
      {133, 95},
      {135, 94},
      {137, 93},
      {144, 104},
      {145, 102},
      {224, 59},
      {227, 55},
      {231, 54},
      {0, {}},
      {3, {}},
      {101, {}},
      {102, {}},
      {112, {}},
      {132, {}},
      {134, {}},
      {136, {}},
      {138, {}},
      {143, {}},
      {146, {}},
      {223, {}},
      {232, {}},
      {-1, {}},
      {std::numeric_limits<std::int64_t>::min(), {}},
  };
  for (const auto& [usage, code] : usages) EXPECT_EQ(MacKeyCode::fromHIDUsage(usage), code) << "usage " << usage;
  // Every letter and digit usage lands on a distinct code, and every code of the table names a real key.
  std::set<std::uint16_t> lettersAndDigits;
  // Usages 4 to 29 are the letters and 30 to 39 the digits, 36 in all. A missing one makes at()
  // throw, and two sharing a code would leave the set smaller than 36.
  for (std::int64_t usage = 4; usage <= 39; ++usage) lettersAndDigits.insert(table.at(usage));
  EXPECT_EQ(lettersAndDigits.size(), 36u);
  // The codes are stored in 16 bits, so the type alone would not catch a mistyped entry above 127.
  for (const auto& [usage, code] : table) EXPECT_LE(code, 127) << "usage " << usage;
}

}  // namespace
}  // namespace jx::JXProtocol
