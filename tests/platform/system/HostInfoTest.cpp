/*
 * Checks that the pretty host name is picked out of machine-info text and that the list of network
 * interfaces includes IPv4 loopback.
 */
#include <gtest/gtest.h>

#include "platform/system/HostInfo.h"

namespace jx::system {
namespace {

TEST(HostInfo, PrettyHostNameOfMachineInfo) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  // An empty value counts as no name, the last of several assignments wins, and a key must match
  // from the start of its line, so XPRETTY_HOSTNAME does not count.
  const Case cases[] = {
      {"", std::nullopt},
      {"PRETTY_HOSTNAME=\n", std::nullopt},
      {"PRETTY_HOSTNAME=Office\n", "Office"},
      {"CHASSIS=laptop\nPRETTY_HOSTNAME=\"Ann's Laptop\"\nDEPLOYMENT=home\n", "Ann's Laptop"},
      {"PRETTY_HOSTNAME='Say \"hi\"'", "Say \"hi\""},
      {"PRETTY_HOSTNAME=\"a \\\"quoted\\\" name\"", "a \"quoted\" name"},
      {"#PRETTY_HOSTNAME=Commented\nXPRETTY_HOSTNAME=Other\n", std::nullopt},
      {"PRETTY_HOSTNAME=First\nPRETTY_HOSTNAME=Second\n", "Second"},
  };
  for (const auto& c : cases) EXPECT_EQ(prettyHostNameIn(c.text), c.expected) << c.text;
}

TEST(HostInfo, InterfaceListHasLoopback) {
  auto list = interfaceAddresses();
  ASSERT_TRUE(list);
  bool loopback = false;
  for (const auto& entry : *list)
    if (entry.loopback && entry.ipv4) loopback = entry.numericHost == "127.0.0.1";
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace jx::system
