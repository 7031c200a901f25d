#include <gtest/gtest.h>

#include "platform/crypto/NameBasedUuid.h"

namespace jx::crypto {
namespace {

// Expected values from Python's uuid.uuid5, computed apart from this code.
TEST(NameBasedUuid, MatchesVersion5OfOtherImplementations) {
  const Uuid dns = *Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  const Uuid url = *Uuid::parse("6ba7b811-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(nameBasedUuid(dns, "www.example.com").string(), "2ED6657D-E927-568B-95E1-2665A8AEA6A2");
  EXPECT_EQ(nameBasedUuid(url, "https://example.org/").string(), "527DDA32-A0DE-5105-A042-CB475B5F7D11");
  EXPECT_EQ(nameBasedUuid(dns, "").string(), "4EBD0208-8328-5D69-8C44-EC50939C0967");
  EXPECT_NE(nameBasedUuid(dns, "a"), nameBasedUuid(url, "a"));
}

}  // namespace
}  // namespace jx::crypto
