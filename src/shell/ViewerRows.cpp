/*
 * Turns the server's live state into plain values for the page and works out which rows differ
 * between two such readings. A reading stops early while sharing is off, so it then carries
 * neither rows nor an address.
 */
#include "shell/ViewerRows.h"

#include "sharing/ServerController.h"
#include "shell/ViewerTexts.h"

namespace jx {

ViewersPageState::Shows ViewersPageState::shows() const {
  if (!running) return Shows::sharingOff;
  return rows.empty() ? Shows::nobody : Shows::viewers;
}

ViewerRowState readViewerRow(ServerController& server, const ClientSummary& client) {
  std::optional<std::string> watched;
  if (client.watching) {
    // A saved configuration's name wins over the screen's own; an id found in neither leaves the
    // name empty, and viewerActivity picks the words.
    if (auto saved = server.manager().configuration(*client.watching)) {
      watched = saved->name;
    } else if (auto screen = server.screens().screenWithID(*client.watching)) {
      watched = screen->name;
    }
  }
  return {.client = client,
          .activity = viewerActivity(client, server.requiresPairing(), watched),
          .limits = deviceLimits(client, server.webRTC())};
}

ViewersPageState readViewersPage(ServerController& server) {
  ViewersPageState state{.running = server.isRunning()};
  if (!state.running) return state;
  for (const auto& client : server.clients()) state.rows.push_back(readViewerRow(server, client));
  if (state.rows.empty()) state.serverURL = server.serverURL();
  return state;
}

ViewerRowChanges viewerRowChanges(const std::vector<ViewerRowState>& shown, const std::vector<ViewerRowState>& next) {
  ViewerRowChanges changes;
  changes.sameViewers = shown.size() == next.size();
  // Ids are compared position by position, so viewers 1, 2 read again as 2, 1 count as different
  // and no indexes are given.
  for (std::size_t index = 0; changes.sameViewers && index < next.size(); ++index)
    changes.sameViewers = shown[index].client.id == next[index].client.id;
  if (!changes.sameViewers) return changes;
  // Both lists have the same length here, so one index fits both.
  for (std::size_t index = 0; index < next.size(); ++index)
    if (shown[index] != next[index]) changes.changed.push_back(index);
  return changes;
}

}  // namespace jx
