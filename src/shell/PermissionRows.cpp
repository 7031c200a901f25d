#include "shell/PermissionRows.h"

#include "sharing/ServerController.h"

namespace jx {

namespace {

using Result = LocalNetworkCheck::Result;

constexpr const char* kChecking = "Checking\u2026";

// Where devices still reach this computer when they cannot find it by name, or why they cannot.
std::string stillReachable(const LocalNetworkContext& context) {
  if (!context.hasAddress) return "It has no address on the local network either: connect it to Wi-Fi or Ethernet.";
  if (!context.sharingOn) return "Display Sharing is off: once it is on, they can still connect to its address.";
  if (context.pageAddress) return "They can still connect to its address, " + *context.pageAddress + ".";
  return "They can still connect to its address.";
}

// A probe that heard nothing, by what explains it: no address, sharing off, or an announcement not seen.
std::string notFoundReason(const LocalNetworkContext& context) {
  if (!context.hasAddress && context.sharingOn)
    return "This computer has no address on the local network, so devices can't find or reach it. Connect it to "
           "Wi-Fi or Ethernet.";
  if (!context.hasAddress)
    return "Devices on this network find this computer only while Display Sharing is on, and it has no address on "
           "the local network: connect it to Wi-Fi or Ethernet.";
  if (!context.sharingOn) return "Devices on this network find this computer only while Display Sharing is on.";
  return "This computer wasn't seen on the local network, so devices may not find it by name. " +
         stillReachable(context);
}

std::string notFoundWord(const LocalNetworkContext& context) {
  if (!context.hasAddress) return "No Network";
  if (!context.sharingOn) return "Sharing Off";
  return "Not Announced";
}

}  // namespace

LocalNetworkContext localNetworkContext(const ServerController& server) {
  return {
      .sharingOn = server.isRunning(), .hasAddress = !server.addresses().empty(), .pageAddress = server.serverURL()};
}

std::optional<std::string> localNetworkProblem(Result result, const LocalNetworkContext& context) {
  switch (result) {
    case Result::unreachable:
      return "Devices on this network can't find this computer by name: the Avahi daemon (avahi-daemon) isn't "
             "running. " +
             stillReachable(context);
    case Result::notFound:
      return notFoundReason(context);
    case Result::unknown:
    case Result::allowed:
    case Result::denied:
      break;
  }
  return std::nullopt;
}

PermissionRowView localNetworkRow(Result result, bool checking, const LocalNetworkContext& context) {
  switch (result) {
    case Result::unknown:
      return {
          "Lets devices on the same network find and connect to this computer. Vellumar Redozo can check it "
          "while sharing is on.",
          PermissionMark::off, checking ? kChecking : "Unknown"};
    case Result::allowed:
      // Avahi also sees the announcement when it goes out on loopback alone, where no other device hears it.
      if (!context.hasAddress)
        return {notFoundReason(context), context.sharingOn ? PermissionMark::attention : PermissionMark::off,
                notFoundWord(context)};
      return {context.sharingOn ? "Local Network is allowed. Devices on the same network can find and connect to this "
                                  "computer."
                                : "Local Network is allowed. Devices on the same network can find and connect to this "
                                  "computer while Display Sharing is on.",
              PermissionMark::on, "Allowed"};
    case Result::denied:
      // There is no settings place to send the user to here.
      return {"Allow Local Network so devices on the same network can find and connect to this computer.",
              PermissionMark::attention, ""};
    case Result::unreachable:
      return {*localNetworkProblem(result, context), PermissionMark::attention,
              checking ? kChecking : "Avahi Not Running"};
    case Result::notFound:
      // With sharing off nothing is wrong: the computer is not meant to be found.
      return {*localNetworkProblem(result, context),
              context.sharingOn ? PermissionMark::attention : PermissionMark::off,
              checking ? kChecking : notFoundWord(context)};
  }
  return {};
}

PermissionRowView screenRecordingRow(bool permitted) {
  if (permitted)
    return {"Screen Recording is allowed. You can share and preview displays.", PermissionMark::on, "Allowed"};
  return {"Allow Screen Recording to share and preview displays, then quit and reopen Vellumar Redozo.",
          PermissionMark::attention, ""};
}

PermissionRowView remoteControlRow(bool hasPermission, bool allowsControl) {
  if (hasPermission)
    return {"Remote Control is allowed. Turn it on or off in Display Sharing.", PermissionMark::on, "Allowed"};
  // Input goes through the X server's XTEST extension; no setting turns it on.
  return {
      "Only needed for Remote Control. It needs the XTEST extension of this computer's X server; once that is "
      "available, quit and reopen Vellumar Redozo.",
      allowsControl ? PermissionMark::attention : PermissionMark::off, ""};
}

}  // namespace jx
