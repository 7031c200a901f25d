#include <gtest/gtest.h>

#include <string>

#include "core/AsciiCase.h"

namespace jx {
namespace {

TEST(AsciiCase, LowersOnlyTheLettersAToZ) {
  // '@' and '[' border the capitals; 0xC0 to 0xDE are capitals in Latin-1 and parts of UTF-8 sequences here.
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    const char expected = byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + 32) : c;
    EXPECT_EQ(asciiLowercase(c), expected) << "byte " << byte;
  }
  EXPECT_EQ(asciiLowercased("Sec-WebSocket-Key: ÄÖ Straße\r\n"), "sec-websocket-key: ÄÖ straße\r\n");
  EXPECT_EQ(asciiLowercased(std::string("A\0B", 3)), std::string("a\0b", 3));
}

TEST(AsciiCase, ComparesWholeTextsAndPrefixesWithoutCase) {
  struct Case {
    std::string_view text;
    std::string_view other;
    bool equal;
    bool startsWith;  // text starts with other
  };
  const Case cases[] = {
      {"WebSocket", "websocket", true, true},
      {"Host: a", "host:", false, true},
      {"Hos", "host:", false, false},
      {"", "", true, true},
      {"eDP-1", "EDP", false, true},
      {"DUMMY1", "dummy1", true, true},
      {"ÄB", "äb", false, false},  // only ASCII letters compare without case
      {"@", "`", false, false},    // neighbours of the letters are not letters
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalsIgnoringAsciiCase(c.text, c.other), c.equal) << c.text << " / " << c.other;
    EXPECT_EQ(equalsIgnoringAsciiCase(c.other, c.text), c.equal) << c.other << " / " << c.text;
    EXPECT_EQ(startsWithIgnoringAsciiCase(c.text, c.other), c.startsWith) << c.text << " / " << c.other;
  }
}

}  // namespace
}  // namespace jx
