// The envelope every protocol message shares: one compact object, sorted keys, nothing written as null,
// strict numbers, UUIDs and Base64; and the protocol's clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "ProtocolExpectations.h"
#include "protocol/Base64.h"
#include "protocol/Graphemes.h"
#include "protocol/JXProtocol.h"

namespace jx::JXProtocol {
namespace {

using test::ReaderError;
using C = ClientMessage;
using S = ServerMessage;

// The literal must parse, because the result is dereferenced without a check. The Watch cases
// compare against this one value, so upper, lower and mixed case in the JSON all have to decode to
// the same UUID.
const Uuid envelopeDisplay = *Uuid::parse("0F8E3A52-7C1D-4B9E-A0D6-3B2F5C8E1A47");

TEST(Envelope, GoldenEncodings) {
  struct Case {
    const char* why;
    // Holding either direction in one variant lets a single table cover client and server
    // messages.
    std::variant<ClientMessage, ServerMessage> message;
    std::string json;
  };
  // The Base64 case can be checked by hand: ff fe 00 gives "//4A", and the single byte 01 left
  // over gives "AQ" plus two padding signs. Doubles keep their fraction when whole, so 16 is
  // written 16.0, while integers such as seq have none.
  const Case cases[] = {
      {"keys ascend, no spaces", C::Ack{7}, R"({"seq":7,"type":"ack"})"},
      {"absent optional left out, never null", C::Ping{}, R"({"type":"ping"})"},
      {"slash written as it is", C::Report{"a/b </script>"}, R"({"text":"a/b </script>","type":"report"})"},
      {"UUID upper-case", C::Watch{envelopeDisplay},
       R"({"display":"0F8E3A52-7C1D-4B9E-A0D6-3B2F5C8E1A47","type":"watch"})"},
      {"type alone", S::Reload{}, R"({"type":"reload"})"},
      {"control characters escaped, other text raw", S::Error{"tab\there \"é\" 👍"},
       "{\"reason\":\"tab\\there \\\"é\\\" 👍\",\"type\":\"error\"}"},
      {"bytes as padded Base64", S::PointerShapeChanged{{{0xff, 0xfe, 0x00, 0x01}, 16, 24.5, 1, 2}},
       R"({"height":24.5,"hotX":1.0,"hotY":2.0,"png":"//4AAQ==","type":"pointerShape","width":16.0})"},
      {"unsigned 64-bit beyond the signed range", C::Ack{std::numeric_limits<std::uint64_t>::max()},
       R"({"seq":18446744073709551615,"type":"ack"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The visit unpacks the variant so that expectGolden receives the concrete message type and
    // not the variant.
    std::visit([&](const auto& message) { test::expectGolden(message, c.json); }, c.message);
  }
}

// Null counts as a missing key. An optional field then stays empty and the message still decodes,
// but a required one fails in the reader, just as it would if the key were not there.
TEST(Envelope, NullReadsAsAbsentAndFailsWhereRequired) {
  test::expectDecodes<C>(R"({"type":"ping","sent":null})", C{C::Ping{}}, "optional null");
  test::expectDecodes<C>(R"({"type":"ack","seq":null})", ReaderError{}, "required null");
  test::expectDecodes<C>(R"({"type":null})", ReaderError{}, "null type");
  test::expectDecodes<S>(R"({"type":"pong","sent":null,"time":null})", S{S::Pong{}}, "both optional");
}

TEST(Envelope, UuidsReadInEitherCase) {
  test::expectDecodes<C>(R"({"type":"watch","display":"0f8e3a52-7c1d-4b9e-a0d6-3b2f5c8e1a47"})",
                         C{C::Watch{envelopeDisplay}}, "lower case");
  test::expectDecodes<C>(R"({"type":"watch","display":"0F8E3A52-7c1d-4B9E-a0d6-3B2F5C8E1A47"})",
                         C{C::Watch{envelopeDisplay}}, "mixed case");
  // These lack the hyphens, add braces, end in a non-hex G at the right length, or are too short.
  // Only the hyphenated form of 36 characters is accepted, and the failure comes from the reader.
  for (const char* bad : {"0F8E3A527C1D4B9EA0D63B2F5C8E1A47", "{0F8E3A52-7C1D-4B9E-A0D6-3B2F5C8E1A47}",
                          "0F8E3A52-7C1D-4B9E-A0D6-3B2F5C8E1A4G", "", "x"})
    test::expectDecodes<C>(std::string(R"({"type":"watch","display":")") + bad + "\"}", ReaderError{}, "not a UUID");
  test::expectDecodes<C>(R"({"type":"watch","display":7})", ReaderError{}, "a number");
}

// A number that does not fit its field is an error, never wrapped, truncated or rounded.
TEST(Envelope, NumbersMustFitTheirField) {
  // The pairs sit on either side of each limit: 2^64-1 for seq, 65535 for code, 2^31-1 for
  // sdpMLineIndex and 2^63-1 for version. For an integer field the way the number is written
  // matters too: 7.0 and 7e0 are refused although their value is whole.
  const std::pair<const char*, bool> cases[] = {
      {R"({"type":"ack","seq":0})", true},
      {R"({"type":"ack","seq":18446744073709551615})", true},
      {R"({"type":"ack","seq":18446744073709551616})", false},  // beyond 64 bits
      {R"({"type":"ack","seq":-1})", false},
      {R"({"type":"ack","seq":7.0})", false},
      {R"({"type":"ack","seq":7.5})", false},
      {R"({"type":"ack","seq":7e0})", false},
      {R"({"type":"ack","seq":"7"})", false},
      {R"({"type":"ack","seq":true})", false},
      {R"({"type":"input","event":"key","down":true,"code":65535})", true},
      {R"({"type":"input","event":"key","down":true,"code":65536})", false},
      {R"({"type":"input","event":"key","down":true,"code":70000})", false},
      {R"({"type":"input","event":"key","down":true,"code":-1})", false},
      {R"({"type":"candidate","candidate":"c","sdpMLineIndex":2147483647})", true},
      {R"({"type":"candidate","candidate":"c","sdpMLineIndex":2147483648})", false},
      {R"({"type":"candidate","candidate":"c","sdpMLineIndex":-2147483649})", false},
      {R"({"type":"input","event":"move","x":1e400,"y":0})", false},  // no finite double
      {R"({"type":"hello","version":9223372036854775807})", true},
      {R"({"type":"hello","version":9223372036854775808})", false},
  };
  for (const auto& [json, fits] : cases) {
    auto decoded = C::decode(json);
    EXPECT_EQ(decoded.has_value(), fits) << json;
    // The error may be read only when decoding failed. A wrong success has already been reported
    // by the expectation above, so it is skipped here.
    if (!fits && !decoded) {
      EXPECT_TRUE(std::holds_alternative<json::Error>(decoded.error())) << json;
    }
  }
}

TEST(Envelope, EncodingFailsForWhatJsonCannotCarry) {
  // The bad value goes into the width, with the other fields valid, so nothing else can explain
  // the failure.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    auto encoded = S{S::PointerShapeChanged{{{1}, bad, 1, 0, 0}}}.encode();
    EXPECT_FALSE(encoded) << "the JSON library would write null for " << bad;
  }
  // Three ways to break UTF-8: ff occurs in no sequence, e2 82 is a three-byte sequence without
  // its last byte, and ed a0 80 would be the surrogate U+D800. Encoding has to fail instead of
  // replacing the bytes.
  EXPECT_FALSE(C{C::Report{"bad \xff byte"}}.encode());
  EXPECT_FALSE(S{S::Error{"cut \xe2\x82"}}.encode());
  EXPECT_FALSE(C{C::Report{"lone surrogate \xed\xa0\x80"}}.encode());
}

TEST(Envelope, ReceivedTextMustBeValidUtf8) {
  test::expectDecodes<C>("{\"type\":\"report\",\"text\":\"\xff\"}", ReaderError{}, "invalid byte");
  // In a raw string the backslash reaches the decoder, so this tests the JSON escape and not a raw
  // byte. Half a pair has no UTF-8 form, whereas d83d with dc4d combines to U+1F44D.
  test::expectDecodes<C>(R"({"type":"report","text":"\ud800"})", ReaderError{}, "escaped lone surrogate");
  test::expectDecodes<C>(R"({"type":"report","text":"\ud83d\udc4d"})", C{C::Report{"👍"}}, "escaped pair");
}

TEST(Envelope, SharedEncoderIsOneAndSafeAcrossThreads) {
  // Comparing addresses shows that repeated calls return the same object, not equal copies.
  EXPECT_EQ(&sharedEncoder(), &sharedEncoder());
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // With i * 4 + t the threads never share a number: thread 1 encodes 1, 5, 9 and so on up to
      // 7997. Text mixed up between threads therefore shows as a mismatch. The lambda copies t
      // because the loop goes on changing it.
      for (std::uint64_t i = 0; i < 2000; ++i) {
        auto text = C{C::Ack{i * 4 + t}}.encode();
        if (!text || *text != R"({"seq":)" + std::to_string(i * 4 + t) + R"(,"type":"ack"})") ++wrong;
      }
    });
  // Joining comes before the check so that the count is final, and before the locals captured by
  // reference go away.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

TEST(Envelope, NowMicrosIsWallClockMicroseconds) {
  auto before =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // Taking the same clock before and after brackets the result, so no tolerance is needed. The
  // bounds hold as long as the system clock is not set back in between.
  std::uint64_t now = nowMicros();
  auto after =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_GE(now, static_cast<std::uint64_t>(before));
  EXPECT_LE(now, static_cast<std::uint64_t>(after));
}

TEST(Base64, EncodesWithPaddingAndDecodesStrictly) {
  // The lengths run through all three remainders modulo 3, giving two, one or no padding signs.
  // The last entry, fb ff bf, splits into 62, 63, 62, 63 and so reaches both non-alphanumeric
  // signs, + and /.
  const std::pair<std::string, std::string> known[] = {{"", ""},
                                                       {"f", "Zg=="},
                                                       {"fo", "Zm8="},
                                                       {"foo", "Zm9v"},
                                                       {"foob", "Zm9vYg=="},
                                                       {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"},
                                                       {std::string("\xfb\xff\xbf", 3), "+/+/"}};
  for (const auto& [bytes, text] : known) {
    EXPECT_EQ(base64::encode(bytes), text);
    auto decoded = base64::decode(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), bytes);
  }
  // Refused are missing or surplus padding, padding before the end, whitespace, the URL-safe signs
  // - and _, and two padded texts joined together.
  for (const char* bad : {"Zg", "Zm8", "Zg=", "Z===", "====", "Zm9v\n", " Zm9v", "Zm=v", "Zm9-", "Zm9_", "Zg==Zg=="})
    EXPECT_FALSE(base64::decode(bad)) << bad;
}

TEST(Graphemes, CountsWhatTheUserSees) {
  const std::pair<const char*, std::size_t> cases[] = {
      {"", 0},
      {"abc", 3},
      {"e\xcc\x81", 1},                                                                 // e + combining acute
      {"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", 1},                                          // thumbs up, skin tone
      {"\xf0\x9f\x87\xab\xf0\x9f\x87\xb7", 1},                                          // flag of France
      {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7", 1},  // family, joined
      {"\r\n", 1},
      {"\xed\x95\x9c\xea\xb8\x80", 2},  // two Hangul syllables
  };
  for (const auto& [text, count] : cases) EXPECT_EQ(graphemeCount(text, 100), count) << text;
  // Counting ends at limit + 1, so a caller can tell "too long" from "exactly at the limit"
  // without walking a huge text. The limit of 100 above is larger than any count in the table, so
  // those results are exact.
  EXPECT_EQ(graphemeCount(std::string(5000, 'a'), 10), 11u) << "stops one past the limit";
}

}  // namespace
}  // namespace jx::JXProtocol
