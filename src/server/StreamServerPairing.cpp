// Pairing by code: the "pair" message, issuing tokens, and wrong codes counted per connection, per
// host and in total.
#include "server/StreamServer.h"

#include <utility>

namespace jx {

using JXProtocol::ControlState;
using JXProtocol::ServerMessage;

void StreamServer::pair(const Uuid& id, const std::string& code) {
  Client* client = find(id);
  if (!client || client->mjpeg) return;
  if (!client->authenticated) {
    // Only a hello admits a viewer; the code is neither checked nor counted.
    send(*client, ServerMessage::PairingRequired{});
    return;
  }
  if (client->holdsToken) {
    sendControlState(*client);
    return;
  }
  if (!acceptsPairingCode(id, code)) return;

  std::string token = addPairing(*client);
  client->holdsToken = true;
  client->tokenHash = PairedDeviceStore::tokenHash(token);
  client->streamLinkToken.reset();
  notePairingProven(*client);
  send(*client, ServerMessage::Paired{std::move(token)});
  sendControlState(*client);
  resendDisplays(id);
  log_->info("{} paired to control", log::priv(client->summary.name));
  publishState();
}

bool StreamServer::acceptsPairingCode(const Uuid& id, const std::string& code) {
  Client* client = find(id);
  if (!client) return false;
  if (wrongCodes_.refuses(client->summary.address, env_.clock.now())) {
    refusePairingCodes(*client, "too many wrong codes lately");
    return false;
  }
  // No code is set before the sharing controller sets one; an empty code never pairs.
  if (!pin_.empty() && code == pin_) return true;
  if (wrongCodes_.replacedLately(code, env_.clock.now())) {
    // Most likely one of the owner's devices that has not seen the new code yet: told so, and not counted, so
    // that a renewal someone forced by guessing does not lock the owner out.
    log_->info("{} at {} entered the pairing code that was just replaced, not counted", log::priv(client->summary.name),
               client->summary.address);
    send(*client, ServerMessage::Error{"the pairing code has changed"});
    return false;
  }
  wrongPairingCode(id);
  return false;
}

std::string StreamServer::addPairing(const Client& client) {
  std::string token = PairedDeviceStore::newToken(env_.random);
  PairedDevice device;
  device.tokenHash = PairedDeviceStore::tokenHash(token);
  device.name = client.summary.name;
  device.kind = client.summary.kind;
  device.pairedAt = std::chrono::floor<std::chrono::microseconds>(env_.clock.wallNow());
  device.watchOnly = false;
  paired_.push_back(std::move(device));
  savePairedDevices();
  return token;
}

const PairedDevice* StreamServer::pairedDevice(const std::string& token) const {
  const std::string hash = PairedDeviceStore::tokenHash(token);
  auto device = std::find_if(paired_.begin(), paired_.end(),
                             [&](const PairedDevice& device) { return device.tokenHash == hash; });
  return device == paired_.end() ? nullptr : &*device;
}

void StreamServer::wrongPairingCode(const Uuid& id) {
  assertOnServer();
  Client* client = find(id);
  if (!client) return;
  client->pinAttempts += 1;
  const auto recorded = wrongCodes_.recordWrongCode(client->summary.address, env_.clock.now());
  if (recorded.totalReached && !pin_.empty()) renewPinAfterGuessing();
  // The count logged is the one that locks: the address's within the window. The connection's own count only
  // closes this connection.
  log_->info("{} at {} entered a wrong pairing code, {} of {}", log::priv(client->summary.name),
             client->summary.address, recorded.fromAddress, wrongCodes_.limits().perAddress);
  if (client->pinAttempts < JXProtocol::maxPairingAttempts) {
    send(*client, ServerMessage::Error{"wrong pairing code"});
    return;
  }
  refusePairingCodes(*client, "too many wrong codes on this connection");
}

void StreamServer::refusePairingCodes(Client& client, std::string_view why) {
  log_->info("closing connection {} from {}: {}", client.summary.id.string(), client.summary.address, why);
  // The viewer is told when its address may try again, so that it does not keep coming back meanwhile.
  std::optional<std::int64_t> minutes;
  if (auto left = wrongCodes_.refusedFor(client.summary.address, env_.clock.now()))
    minutes = std::chrono::ceil<std::chrono::minutes>(*left).count();
  send(client, ServerMessage::Error{"too many wrong pairing codes", minutes});
  client.connection->close();
}

void StreamServer::renewPinAfterGuessing() {
  // Six digits, never the code the guesses were aimed at.
  std::string fresh;
  do {
    fresh = std::to_string(env_.random.uniform(1'000'000));
    fresh.insert(0, 6 - fresh.size(), '0');
  } while (fresh == pin_);
  wrongCodes_.codeReplaced(std::exchange(pin_, std::move(fresh)), env_.clock.now());
  wrongCodes_.voidTotal();
  log_->warn("too many wrong pairing codes lately from all addresses: a new pairing code was made, the old one's "
             "guesses no longer count");
  // The window, the tray and the headless report show the new code.
  publishState();
}

ControlState StreamServer::effectiveControlState(const Client& client) const {
  if (controlState_ == ControlState::allowed && !client.holdsToken) return ControlState::needsPairing;
  return controlState_;
}

void StreamServer::sendControlState(const Client& client) {
  if (client.mjpeg) return;
  send(client, ServerMessage::Control{effectiveControlState(client)});
}

}  // namespace jx
