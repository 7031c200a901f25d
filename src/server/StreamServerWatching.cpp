// What each viewer may see and watch.
#include <algorithm>

#include "server/StreamServer.h"

namespace jx {

using JXProtocol::ServerMessage;

std::vector<DisplaySummary> StreamServer::displaysFor(const Client& client) const {
  std::vector<DisplaySummary> displays = offeredDisplays_;
  for (auto& display : displays)
    if (display.screen) display.locked = requiresPairing_ && !client.holdsToken;
  return displays;
}

bool StreamServer::mayWatch(const Uuid& display, const Client& client) const {
  auto offered = std::find_if(offeredDisplays_.begin(), offeredDisplays_.end(),
                              [&](const DisplaySummary& summary) { return summary.id == display; });
  if (offered == offeredDisplays_.end()) return false;
  if (!offered->screen || !requiresPairing_) return true;
  return client.holdsToken;
}

void StreamServer::resendDisplays(const Uuid& id) {
  assertOnServer();
  Client* client = find(id);
  if (!client || !client->authenticated) return;
  auto displays = displaysFor(*client);
  if (displays == client->shownDisplays) return;
  send(*client, ServerMessage::Displays{displays});
  client->shownDisplays = std::move(displays);
}

// Watching, stream links and frame delivery come with their own change; until then these requests are
// ignored.
Task<void> StreamServer::watch(const Uuid&, const Uuid&) {
  co_return;
}

void StreamServer::stopWatching(const Uuid&) {}

Task<std::optional<std::string>> StreamServer::streamLinkToken(const Uuid&) {
  co_return std::nullopt;
}

}  // namespace jx
