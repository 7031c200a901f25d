// The main of every test program. A skipped case fails the run unless it is listed below with its reason:
// a skip must never hide a feature that a machine prepared by scripts/install-deps can test. A listed skip
// exits with 77, which CTest reports as skipped; a failure anywhere (a suite's set-up included) exits non-zero.

#include <gtest/gtest.h>

#include <cstdio>
#include <string_view>

namespace {

struct ListedSkip {
  std::string_view test;  // "Suite.Case"
  std::string_view reason;
};

// The only cases that may skip.
constexpr ListedSkip kListedSkips[] = {
    {"WebSocketConnection.IPv6PeerAddressHasNoBrackets",
     "machines and containers without an IPv6 loopback address cannot connect to ::1"},
};

const ListedSkip* listedSkip(const testing::TestInfo& test) {
  const std::string name = std::string(test.test_suite_name()) + "." + test.name();
  for (const auto& listed : kListedSkips)
    if (listed.test == name) return &listed;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  if (result != 0) return result;

  const auto& unit = *testing::UnitTest::GetInstance();
  int listed = 0, unlisted = 0;
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const auto& suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const auto& test = *suite.GetTestInfo(j);
      if (!test.should_run() || !test.result()->Skipped()) continue;
      if (const ListedSkip* skip = listedSkip(test)) {
        std::printf("[  LISTED  ] %s.%s may skip: %s\n", suite.name(), test.name(), skip->reason.data());
        ++listed;
      } else {
        std::printf("[  FAILED  ] %s.%s skipped; only the cases listed in tests/support/TestMain.cpp may skip\n",
                    suite.name(), test.name());
        ++unlisted;
      }
    }
  }
  if (unlisted > 0) return 1;
  // Only when every case that ran skipped is the run as a whole reported as skipped.
  if (listed > 0 && listed == unit.test_to_run_count()) return 77;
  return 0;
}
