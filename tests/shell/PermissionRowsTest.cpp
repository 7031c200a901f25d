// The Permissions page's rows without Qt: for every answer of the local-network probe and every sharing state,
// the explanation gives the real reason, the mark says whether the user has something to do, and the word beside
// it names the state; the setup's closing note says the same as the row.

#include <gtest/gtest.h>

#include "shell/PermissionRows.h"

namespace jx {
namespace {

using Result = LocalNetworkCheck::Result;
using Mark = PermissionMark;

const std::string kPage = "http://10.0.0.5:8377/";
const LocalNetworkContext kSharing{.sharingOn = true, .hasAddress = true, .pageAddress = kPage};
const LocalNetworkContext kSharingWithoutAddress{.sharingOn = true, .hasAddress = false};
// Sharing off serves no page, whatever the addresses.
const LocalNetworkContext kOff{.sharingOn = false, .hasAddress = true};
const LocalNetworkContext kOffWithoutAddress{.sharingOn = false, .hasAddress = false};

const std::string kAvahi =
    "Devices on this network can't find this computer by name: the Avahi daemon (avahi-daemon) isn't running. ";
const std::string kNoAddress =
    "This computer has no address on the local network, so devices can't find or reach it. Connect it to Wi-Fi or "
    "Ethernet.";
const std::string kNoAddressSharingOff =
    "Devices on this network find this computer only while Display Sharing is on, and it has no address on the "
    "local network: connect it to Wi-Fi or Ethernet.";

struct RowCase {
  const char* what;
  Result result;
  LocalNetworkContext context;
  PermissionRowView row;
};

const RowCase kRowCases[] = {
    {"unknown", Result::unknown, kOff,
     {"Lets devices on the same network find and connect to this computer. Vellumar Redozo can check it while "
      "sharing is on.",
      Mark::off, "Unknown"}},
    {"allowed while sharing", Result::allowed, kSharing,
     {"Local Network is allowed. Devices on the same network can find and connect to this computer.", Mark::on,
      "Allowed"}},
    {"allowed, sharing off", Result::allowed, kOff,
     {"Local Network is allowed. Devices on the same network can find and connect to this computer while Display "
      "Sharing is on.",
      Mark::on, "Allowed"}},
    {"denied", Result::denied, kSharing,
     {"Allow Local Network so devices on the same network can find and connect to this computer.", Mark::attention,
      ""}},
    {"Avahi down while sharing", Result::unreachable, kSharing,
     {kAvahi + "They can still connect to its address, http://10.0.0.5:8377/.", Mark::attention,
      "Avahi Not Running"}},
    {"Avahi down while sharing, page not up yet", Result::unreachable,
     LocalNetworkContext{.sharingOn = true, .hasAddress = true},
     {kAvahi + "They can still connect to its address.", Mark::attention, "Avahi Not Running"}},
    // Sharing is off and the computer has an address: it is the sharing that keeps devices out.
    {"Avahi down, sharing off", Result::unreachable, kOff,
     {kAvahi + "Display Sharing is off: once it is on, they can still connect to its address.", Mark::attention,
      "Avahi Not Running"}},
    {"Avahi down without an address", Result::unreachable, kSharingWithoutAddress,
     {kAvahi + "It has no address on the local network either: connect it to Wi-Fi or Ethernet.", Mark::attention,
      "Avahi Not Running"}},
    {"Avahi down without an address, sharing off", Result::unreachable, kOffWithoutAddress,
     {kAvahi + "It has no address on the local network either: connect it to Wi-Fi or Ethernet.", Mark::attention,
      "Avahi Not Running"}},
    {"not announced while sharing", Result::notFound, kSharing,
     {"This computer wasn't seen on the local network, so devices may not find it by name. They can still connect "
      "to its address, http://10.0.0.5:8377/.",
      Mark::attention, "Not Announced"}},
    {"sharing off", Result::notFound, kOff,
     {"Devices on this network find this computer only while Display Sharing is on.", Mark::off, "Sharing Off"}},
    {"no address while sharing", Result::notFound, kSharingWithoutAddress, {kNoAddress, Mark::attention, "No Network"}},
    {"no address, sharing off", Result::notFound, kOffWithoutAddress, {kNoAddressSharingOff, Mark::off, "No Network"}},
    // Seen on loopback alone: no other device hears it there.
    {"seen, no address while sharing", Result::allowed, kSharingWithoutAddress,
     {kNoAddress, Mark::attention, "No Network"}},
    {"seen, no address, sharing off", Result::allowed, kOffWithoutAddress,
     {kNoAddressSharingOff, Mark::off, "No Network"}},
};

TEST(LocalNetworkRow, EachStateGivesItsRealReason) {
  for (const auto& c : kRowCases) EXPECT_EQ(localNetworkRow(c.result, false, c.context), c.row) << c.what;
}

// While a probe runs the word says so; the explanation and the mark keep what is known. An answer heard stays.
TEST(LocalNetworkRow, WhileCheckingTheWordSaysSoUnlessTheAnswerIsIn) {
  for (const auto& c : kRowCases) {
    const auto row = localNetworkRow(c.result, true, c.context);
    EXPECT_EQ(row.detail, c.row.detail) << c.what;
    EXPECT_EQ(row.mark, c.row.mark) << c.what;
    const bool answered = c.result == Result::allowed || c.result == Result::denied;
    EXPECT_EQ(row.state, answered ? c.row.state : "Checking\u2026") << c.what;
  }
}

TEST(LocalNetworkProblem, TheClosingNoteSaysWhatTheRowSaysForAFailedCheck) {
  for (const auto& c : kRowCases) {
    const bool failed = c.result == Result::unreachable || c.result == Result::notFound;
    EXPECT_EQ(localNetworkProblem(c.result, c.context), failed ? std::optional(c.row.detail) : std::nullopt)
        << c.what;
  }
}

// Without an address nothing says devices can find or connect to it; with sharing off no page address is given.
TEST(LocalNetworkRow, NoTextPromisesAnAddressItHasNot) {
  for (const auto& c : kRowCases) {
    const auto row = localNetworkRow(c.result, false, c.context);
    const auto& detail = row.detail;
    EXPECT_EQ(detail.find("once it has one"), std::string::npos) << c.what;
    if (!c.context.hasAddress) {
      EXPECT_EQ(detail.find("connect to its address"), std::string::npos) << c.what;
      EXPECT_EQ(detail.find("can find and connect"), std::string::npos) << c.what;
      EXPECT_NE(row.state, "Allowed") << c.what;
    }
    if (!c.context.sharingOn) {
      EXPECT_EQ(detail.find("http"), std::string::npos) << c.what;
    }
  }
}

TEST(PermissionRows, ScreenRecordingAndRemoteControl) {
  EXPECT_EQ(screenRecordingRow(true),
            (PermissionRowView{"Screen Recording is allowed. You can share and preview displays.", Mark::on,
                               "Allowed"}));
  EXPECT_EQ(screenRecordingRow(false),
            (PermissionRowView{
                "Allow Screen Recording to share and preview displays, then quit and reopen Vellumar Redozo.",
                Mark::attention, ""}));
  EXPECT_EQ(remoteControlRow(true, false),
            (PermissionRowView{"Remote Control is allowed. Turn it on or off in Display Sharing.", Mark::on,
                               "Allowed"}));
  const std::string missing =
      "Only needed for Remote Control. It needs the XTEST extension of this computer's X server; once that is "
      "available, quit and reopen Vellumar Redozo.";
  // Missing matters only while control is allowed.
  EXPECT_EQ(remoteControlRow(false, true), (PermissionRowView{missing, Mark::attention, ""}));
  EXPECT_EQ(remoteControlRow(false, false), (PermissionRowView{missing, Mark::off, ""}));
}

}  // namespace
}  // namespace jx
