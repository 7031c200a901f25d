#pragma once
// The Connected Devices page as plain values: whether sharing is on, the address to show while nobody is
// connected, and per viewer what its row says and which limits it offers. Read from the models in one go
// (reading registers the observations); the page compares what it shows with a fresh reading and redraws only
// what differs.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "protocol/ProtocolTypes.h"
#include "shell/DeviceLimits.h"

namespace jx {

class ServerController;

struct ViewerRowState {
  ClientSummary client;
  // What the viewer is at, or the name of the display it watches.
  std::string activity;
  // None unless it has limits of its own.
  std::optional<DeviceLimits> limits;
  bool operator==(const ViewerRowState&) const = default;
};

struct ViewersPageState {
  bool running = false;
  // Read only while sharing is on and nobody is connected; none: no network.
  std::optional<std::string> serverURL;
  std::vector<ViewerRowState> rows;
  bool operator==(const ViewersPageState&) const = default;

  enum class Shows { sharingOff, nobody, viewers };
  Shows shows() const;
};

ViewerRowState readViewerRow(ServerController& server, const ClientSummary& client);
ViewersPageState readViewersPage(ServerController& server);

// How the list of rows goes from what is shown to what is read: the whole list again when the viewers differ
// (one came, one went, the order changed), else only the rows whose state changed, by index.
struct ViewerRowChanges {
  bool sameViewers = false;
  std::vector<std::size_t> changed;
  bool operator==(const ViewerRowChanges&) const = default;
};
ViewerRowChanges viewerRowChanges(const std::vector<ViewerRowState>& shown, const std::vector<ViewerRowState>& next);

}  // namespace jx
