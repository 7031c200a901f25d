#pragma once
// What the Connected Devices page says of a viewer: how it receives video, which icon stands for it and what
// it is doing. Everything here is plain text; the page shows it as such.

#include <optional>
#include <string>

#include "protocol/ProtocolTypes.h"

namespace jx {

enum class ViewerTransport { webRTC, jpeg, h264, hevc, streamLink };

// "WebRTC", "JPEG", "H.264", "HEVC", "Stream Link"
std::string transportBadge(ViewerTransport transport);
// None for an app viewer that receives no video: its hello listed no codec the server streams.
std::optional<ViewerTransport> viewerTransport(const ClientSummary& client);
// The symbol's name: "tv", "ipad", "iphone", "candybarphone", "laptopcomputer", "desktopcomputer", "link",
// "globe".
std::string viewerSymbol(const ClientSummary& client);
// The watched display's name (none: no display of that id is known), else what the viewer is at.
std::string viewerActivity(const ClientSummary& client, bool requiresPairing,
                           const std::optional<std::string>& watchedDisplayName);
// The page's subtitle.
std::string viewersSummary(bool isRunning, std::size_t clients);

}  // namespace jx
