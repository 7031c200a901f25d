#pragma once
// What each permission row of the Permissions page shows, without Qt: its explanation, its mark and the word
// beside the mark, as plain functions of what the probe learnt and of the sharing state. Each explanation gives
// the real reason (sharing off, no address on the local network, the Avahi daemon not running, not announced).
// The page sets what a row's view says; the setup's closing page shows the local-network problem as its note.

#include <optional>
#include <string>

#include "shell/LocalNetworkCheck.h"

namespace jx {

class ServerController;

// The row's mark: green when granted, grey when nothing is wrong yet, orange when something needs the user.
enum class PermissionMark { on, off, attention };

struct PermissionRowView {
  std::string detail;
  PermissionMark mark = PermissionMark::off;
  // The word beside the mark ("Allowed", "Checking…"); empty: none, where a button stands instead.
  std::string state;
  bool operator==(const PermissionRowView&) const = default;
};

// What the local-network texts depend on besides the probe.
struct LocalNetworkContext {
  bool sharingOn = false;
  // Whether this computer has an address on the local network.
  bool hasAddress = false;
  // The viewer page's address while sharing serves one.
  std::optional<std::string> pageAddress;
  bool operator==(const LocalNetworkContext&) const = default;
};
// Read from the controller (reading registers the observations).
LocalNetworkContext localNetworkContext(const ServerController& server);

PermissionRowView localNetworkRow(LocalNetworkCheck::Result result, bool checking, const LocalNetworkContext& context);
PermissionRowView screenRecordingRow(bool permitted);
PermissionRowView remoteControlRow(bool hasPermission, bool allowsControl);

// Why devices cannot find this computer, and where they can still reach it. None unless the result is
// unreachable or notFound.
std::optional<std::string> localNetworkProblem(LocalNetworkCheck::Result result, const LocalNetworkContext& context);

}  // namespace jx
