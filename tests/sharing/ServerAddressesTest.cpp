// The page address, the second address, stream links and the code as shown.

#include <gtest/gtest.h>

#include "sharing/ServerAddresses.h"

namespace jx {
namespace {

// Feeds plain values to the functions that build the addresses shown to the user, and compares the
// whole strings they return. The inputs of the two address tables are the LAN addresses, whether
// to encrypt, the plain port, the HTTPS port and the host name, in that order. Of the two LAN
// entries here only the first turns up in an expected address.
const std::vector<LANAddresses::Address> kLAN{{"eth0", "192.168.1.20"}, {"wlan0", "10.0.0.7"}};

TEST(ServerAddresses, PageAndSecondAddressByEncryptionPortsAndHostName) {
  struct Case {
    const char* what;
    AddressInputs inputs;
    std::optional<std::string> page;
    std::optional<std::string> second;
  };
  // Encryption swaps the two roles: in plain mode the page uses the IP address and the second
  // address the host name, when encrypted the reverse. Without an HTTPS port the encrypted case
  // falls back to the plain form on 8377. The page ends in a slash, the second address does not.
  const std::vector<Case> cases{
      {"no LAN address", {{}, false, 8377, 8380, "studio.local"}, std::nullopt, "http://studio.local:8377"},
      {"no LAN address and no host name", {{}, false, 8377, 8380, std::nullopt}, std::nullopt, std::nullopt},
      {"plain", {kLAN, false, 8377, 8380, "studio.local"}, "http://192.168.1.20:8377/", "http://studio.local:8377"},
      {"encrypted", {kLAN, true, 8377, 8380, "studio.local"}, "https://studio.local:8380/", "https://192.168.1.20:8380"},
      {"encrypted without host name", {kLAN, true, 8377, 8380, std::nullopt}, "https://192.168.1.20:8380/",
       std::nullopt},
      {"encrypted without HTTPS port", {kLAN, true, 8377, std::nullopt, "studio.local"}, "http://192.168.1.20:8377/",
       "http://studio.local:8377"},
      {"stopped", {kLAN, false, std::nullopt, std::nullopt, "studio.local"}, std::nullopt, std::nullopt},
      {"a host name that is no URL host", {kLAN, true, 8377, 8380, "my mac<1>.local"}, std::nullopt,
       "https://192.168.1.20:8380"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(serverURL(test.inputs), test.page) << test.what;
    EXPECT_EQ(alternateAddress(test.inputs), test.second) << test.what;
  }
}

// With no LAN address the page still answers on loopback: it is shown, marked as this computer's only.
TEST(ServerAddresses, WithoutALANAddressThePageIsThisComputersOnly) {
  struct Case {
    const char* what;
    AddressInputs inputs;
    std::optional<PageAddress> page;
  };
  // Loopback replaces the missing LAN address, and the flag turns true with it. The port follows
  // the same rule as on the LAN: 8380 when encrypted, 8377 when there is no HTTPS port. With
  // neither port there is no address at all.
  const std::vector<Case> cases{
      {"on the LAN", {kLAN, false, 8377, 8380, "studio.local"}, PageAddress{"http://192.168.1.20:8377/", false}},
      {"encrypted on the LAN",
       {kLAN, true, 8377, 8380, "studio.local"},
       PageAddress{"https://studio.local:8380/", false}},
      {"loopback only", {{}, false, 8377, 8380, std::nullopt}, PageAddress{"http://127.0.0.1:8377/", true}},
      // A host name without a LAN address resolves nowhere but here: loopback is what this computer opens.
      {"loopback only with a host name", {{}, false, 8377, 8380, "studio.local"},
       PageAddress{"http://127.0.0.1:8377/", true}},
      {"loopback only, encrypted", {{}, true, 8377, 8380, std::nullopt}, PageAddress{"https://127.0.0.1:8380/", true}},
      {"loopback only, encrypted without HTTPS port", {{}, true, 8377, std::nullopt, std::nullopt},
       PageAddress{"http://127.0.0.1:8377/", true}},
      {"stopped", {{}, false, std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
      {"stopped on the LAN", {kLAN, false, std::nullopt, std::nullopt, "studio.local"}, std::nullopt},
  };
  for (const auto& test : cases) EXPECT_EQ(pageAddress(test.inputs), test.page) << test.what;
}

TEST(ServerAddresses, StreamLinksCarryTheDisplayAndTheTokenOnlyWhenGiven) {
  const auto display = *Uuid::parse("6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab");
  // The id is parsed from lower case but written in upper case. The page address brings its own
  // slash, so the path is joined without another.
  EXPECT_EQ(streamLinkURL("http://192.168.1.20:8377/", display, std::nullopt),
            "http://192.168.1.20:8377/stream.mjpg?display=6F1C2D3E-4A5B-4C6D-8E7F-0123456789AB");
  EXPECT_EQ(streamLinkURL("https://studio.local:8380/", display, "a1b2"),
            "https://studio.local:8380/stream.mjpg?display=6F1C2D3E-4A5B-4C6D-8E7F-0123456789AB&token=a1b2");
}

TEST(ServerAddresses, TheCodeIsShownInTwoGroupsOfThree) {
  // Only the six-digit code is split; the five-digit and empty texts come back unchanged.
  EXPECT_EQ(pinDisplayText("004219"), "004 219");
  EXPECT_EQ(pinDisplayText("12345"), "12345");
  EXPECT_EQ(pinDisplayText(""), "");
}

}  // namespace
}  // namespace jx
