// Server-wide settings that the sharing controller passes in and that viewers are told of when they change.
#include "server/StreamServer.h"

namespace jx {

using JXProtocol::ControlState;
using JXProtocol::ServerMessage;

bool StreamServer::browserEncryption() const {
  std::lock_guard lock(browserEncryptionMutex_);
  return browserEncryption_;
}

void StreamServer::setBrowserEncryption(bool on) {
  assertOnServer();
  {
    std::lock_guard lock(browserEncryptionMutex_);
    browserEncryption_ = on;
  }
  if (!on) return;
  for (const auto& [id, client] : clients_)
    if (client.summary.kind == ClientKind::browser && !client.connection->encrypted() && !client.mjpeg)
      send(client, ServerMessage::Reload{});
}

void StreamServer::setLowestLatency(bool on) {
  assertOnServer();
  if (receiverSettings_.lowestLatency == on) return;
  receiverSettings_.lowestLatency = on;
  auto text = ServerMessage(ServerMessage::Settings{receiverSettings_}).encode();
  if (!text) return;
  for (const auto& [id, client] : clients_)
    if (client.authenticated && client.isAppViewer()) client.connection->sendText(*text);
}

const JXProtocol::ReceiverSettings& StreamServer::receiverSettings() const {
  return receiverSettings_;
}
ReceiverCodec StreamServer::receiverCodec() const {
  return receiverCodec_;
}

void StreamServer::setControlState(ControlState state) {
  assertOnServer();
  if (state == controlState_) return;
  ControlState old = std::exchange(controlState_, state);
  for (const auto& [id, client] : clients_) {
    if (!client.authenticated || client.mjpeg) continue;
    if (old == ControlState::allowed && inputHandler_) inputHandler_(InputDelivery::ended(id));
    sendControlState(client);
  }
  refreshPointerShapes();
}
ControlState StreamServer::controlState() const {
  return controlState_;
}

void StreamServer::setPointerMode(JXProtocol::PointerMode mode) {
  assertOnServer();
  if (mode == pointerMode_) return;
  pointerMode_ = mode;
  auto text = ServerMessage(ServerMessage::Pointer{mode}).encode();
  if (text)
    for (const auto& [id, client] : clients_)
      if (client.authenticated && !client.mjpeg) client.connection->sendText(*text);
  refreshPointerShapes();
}
JXProtocol::PointerMode StreamServer::pointerMode() const {
  return pointerMode_;
}

void StreamServer::setPointerShape(JXProtocol::PointerShape shape) {
  assertOnServer();
  if (pointerShape_ == shape) return;
  pointerShape_ = std::move(shape);
  auto text = ServerMessage(ServerMessage::PointerShapeChanged{*pointerShape_}).encode();
  for (auto& [id, client] : clients_) {
    if (!wantsPointerShape(client)) continue;
    if (text) client.connection->sendText(*text);
    client.hasPointerShape = true;
  }
}

std::vector<Uuid> StreamServer::watchedDisplays() const {
  std::vector<Uuid> displays;
  for (const auto& [id, client] : clients_)
    if (client.authenticated && client.summary.watching) displays.push_back(*client.summary.watching);
  return displays;
}

}  // namespace jx
