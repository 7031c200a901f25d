/*
 * Checks how JSON text is parsed, read field by field and written back. The read tests ask
 * required or optional for a typed field, and a value that does not fit gives a false result
 * rather than a wrapped or converted one. The encode tests compare exact text, so key order,
 * spacing and line ends are part of the contract.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/Json.h"

namespace jx::json {
namespace {

// For text known to be valid; tests of malformed input call parse directly and look at its result.
Json parsed(std::string_view text) { return parse(text).value(); }

TEST(JsonRead, NumbersThatDoNotFitTheirFieldAreErrors) {
  Json object = parsed(R"({"seq": -1, "port": 70000, "ok": 8080, "fraction": 7.5, "whole": 7.0, "big": 18446744073709551615})");
  EXPECT_FALSE(required<std::uint64_t>(object, "seq"));
  EXPECT_FALSE(required<std::uint16_t>(object, "port"));
  EXPECT_EQ(required<std::uint16_t>(object, "ok").value(), 8080);
  EXPECT_FALSE(required<std::int64_t>(object, "fraction"));
  EXPECT_FALSE(required<int>(object, "whole"));  // a float where an integer is expected
  // 2^64 - 1 just fits here, but it is above the signed maximum of 2^63 - 1, so the same field
  // fails as int64_t on the next line.
  EXPECT_EQ(required<std::uint64_t>(object, "big").value(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(required<std::int64_t>(object, "big"));
  EXPECT_EQ(required<double>(object, "ok").value(), 8080.0);
  EXPECT_EQ(required<std::uint16_t>(object, "port").error().message, "\"port\": 70000 is out of range");
}

TEST(JsonRead, TypesAreNotConverted) {
  Json object = parsed(R"({"flag": 1, "name": 5, "count": "5", "yes": true})");
  EXPECT_FALSE(required<bool>(object, "flag"));
  EXPECT_FALSE(required<std::string>(object, "name"));
  EXPECT_FALSE(required<int>(object, "count"));
  EXPECT_TRUE(required<bool>(object, "yes").value());
}

TEST(JsonRead, NullReadsAsAbsent) {
  Json object = parsed(R"({"lastPosition": null, "slot": 2})");
  // Two layers: the outer result succeeds and the inner optional is empty. Only a present value of
  // the wrong type makes the outer result fail.
  EXPECT_EQ(optional<int>(object, "lastPosition").value(), std::nullopt);
  EXPECT_EQ(optional<int>(object, "missing").value(), std::nullopt);
  EXPECT_EQ(optional<int>(object, "slot").value(), 2);
  EXPECT_FALSE(required<int>(object, "lastPosition"));
  EXPECT_FALSE(optional<std::string>(object, "slot"));  // present with the wrong type
}

TEST(JsonParse, RejectsMalformedTextTrailingGarbageAndBadUtf8) {
  EXPECT_FALSE(parse("{"));
  EXPECT_FALSE(parse("{} x"));
  // The byte 0xff occurs nowhere in valid UTF-8, even inside a properly quoted string.
  EXPECT_FALSE(parse("\"\xff\""));
  EXPECT_TRUE(parse(" {} \n"));
}

TEST(JsonEncode, SortedKeysUnescapedSlashesCompactAndPretty) {
  // Keys are entered unsorted at both levels, so the expected text also shows that sorting reaches
  // the nested object.
  Json value = {{"type", "reload"}, {"url", "https://host/a/b"}, {"a", {{"z", 1}, {"b", true}}}};
  EXPECT_EQ(encodeCompact(value).value(), R"({"a":{"b":true,"z":1},"type":"reload","url":"https://host/a/b"})");
  EXPECT_EQ(encodePretty(Json{{"b", 1}, {"a", Json::array()}}).value(), "{\n  \"a\": [],\n  \"b\": 1\n}\n");
}

TEST(JsonEncode, NonFiniteNumbersAndInvalidUtf8Fail) {
  EXPECT_FALSE(encodeCompact(Json{{"rate", std::nan("")}}));
  EXPECT_FALSE(encodeCompact(Json{{"list", {1.0, std::numeric_limits<double>::infinity()}}}));
  // 0xc3 opens a two-byte sequence, but 0x28 is no continuation byte; 0xc3 0xa9 below is a
  // complete one.
  EXPECT_FALSE(encodeCompact(Json{{"name", std::string("\xc3\x28")}}));
  EXPECT_TRUE(encodeCompact(Json{{"name", "H\xc3\xa9"}}));
}

}  // namespace
}  // namespace jx::json
