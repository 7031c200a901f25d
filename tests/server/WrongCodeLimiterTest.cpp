// The wrong-code rules on their own: per address, the total, and codes replaced lately.
#include <gtest/gtest.h>

#include "server/WrongCodeLimiter.h"

namespace jx {
namespace {

using namespace std::chrono_literals;

const Clock::TimePoint kStart{std::chrono::hours(1000)};

TEST(WrongCodeLimiter, CountsPerAddressNetworkWithinTheWindowAndTellsWhenTheTotalIsReached) {
  WrongCodeLimiter limiter({.perAddress = 3, .total = 5, .window = 10min});
  EXPECT_EQ(limiter.recordWrongCode("192.0.2.10:50000", kStart).fromAddress, 1u);
  EXPECT_EQ(limiter.recordWrongCode("192.0.2.10:50001", kStart + 1min).fromAddress, 2u) << "any port of the host";
  EXPECT_FALSE(limiter.refuses("192.0.2.10:50002", kStart + 1min));
  EXPECT_EQ(limiter.recordWrongCode("192.0.2.11:50000", kStart + 2min).fromAddress, 1u) << "its neighbour apart";
  auto third = limiter.recordWrongCode("192.0.2.10:50003", kStart + 3min);
  EXPECT_EQ(third.fromAddress, 3u);
  EXPECT_FALSE(third.totalReached);
  EXPECT_TRUE(limiter.refuses("192.0.2.10:50004", kStart + 3min));
  EXPECT_FALSE(limiter.refuses("192.0.2.11:50001", kStart + 3min));
  EXPECT_TRUE(limiter.recordWrongCode("192.0.2.12:50000", kStart + 4min).totalReached);

  // The total is voided by the renewal, each address keeps its own count.
  limiter.voidTotal();
  EXPECT_FALSE(limiter.recordWrongCode("192.0.2.13:50000", kStart + 4min).totalReached);
  EXPECT_TRUE(limiter.refuses("192.0.2.10:50004", kStart + 4min));
  // Ten minutes after its first wrong code, the address may try once more.
  EXPECT_FALSE(limiter.refuses("192.0.2.10:50005", kStart + 10min));
  EXPECT_EQ(limiter.recordWrongCode("192.0.2.10:50005", kStart + 10min).fromAddress, 3u);
}

// How long an address stays refused: until so many of its wrong codes have left the window that it is below the
// limit again, which the refusal tells the viewer.
TEST(WrongCodeLimiter, TellsHowLongAnAddressStaysRefused) {
  WrongCodeLimiter limiter({.perAddress = 3, .total = 50, .window = 10min});
  for (auto at : {0min, 1min, 3min, 4min}) limiter.recordWrongCode("192.0.2.10:50000", kStart + at);
  limiter.recordWrongCode("192.0.2.11:50000", kStart + 4min);
  struct Case {
    const char* what;
    const char* address;
    Clock::Duration at;
    std::optional<Clock::Duration> refusedFor;
  } cases[] = {
      {"its neighbour, with one code", "192.0.2.11:50001", 4min, std::nullopt},
      {"an address without codes", "198.51.100.1:50001", 4min, std::nullopt},
      {"four codes: until the second oldest leaves", "192.0.2.10:50001", 4min, 7min},
      {"the oldest gone, three left", "192.0.2.10:50001", 10min + 30s, 30s},
      {"the second oldest gone", "192.0.2.10:50001", 11min, std::nullopt},
  };
  // In order of time: asking forgets what lies before the window.
  for (const auto& c : cases) {
    EXPECT_EQ(limiter.refusedFor(c.address, kStart + c.at), c.refusedFor) << c.what;
    EXPECT_EQ(limiter.refuses(c.address, kStart + c.at), c.refusedFor.has_value()) << c.what;
  }
}

TEST(WrongCodeLimiter, ACodeReplacedWithinTheWindowIsKnownUntilTheWindowEnds) {
  struct Case {
    const char* what;
    std::string code;
    Clock::Duration after;
    bool replaced;
  } cases[] = {
      {"the replaced code at once", "012345", 0s, true},
      {"the replaced code just before ten minutes", "012345", 10min - 1s, true},
      {"the replaced code ten minutes on", "012345", 10min, false},
      {"a later replaced code", "222222", 14min, true},
      {"the later one ten minutes after it", "222222", 15min, false},
      {"another code", "012346", 0s, false},
      {"no code", "", 0s, false},
  };
  for (const auto& c : cases) {
    // A limiter per case: asking at a later time forgets what lies before the window.
    WrongCodeLimiter limiter;
    EXPECT_FALSE(limiter.replacedLately(c.code, kStart)) << c.what;
    limiter.codeReplaced("012345", kStart);
    limiter.codeReplaced("", kStart);
    limiter.codeReplaced("222222", kStart + 5min);
    EXPECT_EQ(limiter.replacedLately(c.code, kStart + c.after), c.replaced) << c.what;
  }

  // The owner's own renewal forgets the wrong codes, not which codes were replaced.
  WrongCodeLimiter limiter;
  limiter.recordWrongCode("192.0.2.10:50000", kStart);
  limiter.codeReplaced("012345", kStart);
  limiter.reset();
  EXPECT_TRUE(limiter.replacedLately("012345", kStart + 1min));
  EXPECT_EQ(limiter.recordWrongCode("192.0.2.10:50000", kStart + 1min).fromAddress, 1u);
}

}  // namespace
}  // namespace jx
