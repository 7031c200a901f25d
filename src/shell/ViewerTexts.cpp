/*
 * Derives a viewer's badge, icon and activity line from its client summary alone, plus the pairing
 * setting and display name the caller passes in. The functions keep no state; each tests its cases
 * in order and the first match wins, so the order of the tests is part of the result.
 */
#include "shell/ViewerTexts.h"

namespace jx {

namespace {

bool has(const std::string& name, std::string_view part) {
  return name.find(part) != std::string::npos;
}

}  // namespace

std::string transportBadge(ViewerTransport transport) {
  switch (transport) {
    case ViewerTransport::webRTC:
      return "WebRTC";
    case ViewerTransport::jpeg:
      return "JPEG";
    case ViewerTransport::h264:
      return "H.264";
    case ViewerTransport::hevc:
      return "HEVC";
    case ViewerTransport::streamLink:
      return "Stream Link";
  }
  return {};
}

std::optional<ViewerTransport> viewerTransport(const ClientSummary& client) {
  if (client.usesWebRTC) return ViewerTransport::webRTC;
  if (client.kind == ClientKind::mac || client.kind == ClientKind::ios) {
    // The feed the server chose from the codecs of the hello; a hello without codecs gets none.
    if (!client.codec) return std::nullopt;
    // Any codec other than "hevc" counts as H.264.
    return *client.codec == "hevc" ? ViewerTransport::hevc : ViewerTransport::h264;
  }
  // The name the server gives stream-link players.
  if (client.name == "Stream link") return ViewerTransport::streamLink;
  // What is left is a viewer that is neither an app nor a stream link and does not use WebRTC.
  return ViewerTransport::jpeg;
}

std::string viewerSymbol(const ClientSummary& client) {
  const auto& name = client.name;
  // Name tests come before the kind, so an ios client named "My iPhone" gets "iphone", while one
  // whose name says nothing falls through to "ipad". The tests are case-sensitive.
  if (has(name, "TV")) return "tv";
  if (has(name, "iPad")) return "ipad";
  if (has(name, "iPhone")) return "iphone";
  if (has(name, "Android")) return "candybarphone";
  if (client.kind == ClientKind::ios) return "ipad";
  if (client.kind == ClientKind::mac) return "laptopcomputer";
  if (has(name, "Mac") || has(name, "Windows") || has(name, "Linux")) return "desktopcomputer";
  if (viewerTransport(client) == ViewerTransport::streamLink) return "link";
  return "globe";
}

std::string viewerActivity(const ClientSummary& client, bool requiresPairing,
                           const std::optional<std::string>& watchedDisplayName) {
  if (client.watching) return watchedDisplayName.value_or("A display");
  if (client.paired) return "Choosing a display";
  // An unnamed client is still shown as connecting, even when pairing is required.
  if (requiresPairing && !client.name.empty()) return "Entering the pairing code";
  return "Connecting\u2026";
}

std::string viewersSummary(bool isRunning, std::size_t clients) {
  if (!isRunning) return "Display Sharing is off.";
  if (clients == 0) return "No devices connected";
  return "Connected devices: " + std::to_string(clients);
}

}  // namespace jx
