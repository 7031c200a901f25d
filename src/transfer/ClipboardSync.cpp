/*
 * Runs clipboard exchange on one strand: public calls post their work there, so the fields need no
 * lock. A timer, alive only while sync is enabled and a peer is attached, compares the clipboard's
 * change count with a baseline and sends new text to the accepting peers. Text from a peer takes
 * the opposite path through handleEvent to the board. Both directions record the last exchanged
 * digest, which is how each recognises the other's text coming back.
 */
#include "transfer/ClipboardSync.h"

#include <sys/utsname.h>

#include <boost/asio/post.hpp>

namespace jx {

std::string operatingSystemVersion() {
  utsname name{};
  if (::uname(&name) != 0) return {};
  return std::string(name.sysname) + " " + name.release + " " + name.version;
}

std::shared_ptr<ClipboardSync> ClipboardSync::make(Environment& env, std::shared_ptr<ClipboardBoard> board,
                                                   Options options) {
  // The constructor is private, so make_shared cannot reach it; shared ownership is required
  // because the methods call shared_from_this.
  return std::shared_ptr<ClipboardSync>(new ClipboardSync(env, std::move(board), std::move(options)));
}

ClipboardSync::ClipboardSync(Environment& env, std::shared_ptr<ClipboardBoard> board, Options options)
    : env_(env), strand_(env.pool.makeStrand()), board_(std::move(board)), options_(std::move(options)) {}

ClipboardSync::~ClipboardSync() = default;

void ClipboardSync::setOnStatus(std::function<void(const Status&)> onStatus) {
  asio::post(strand_, [self = shared_from_this(), onStatus = std::move(onStatus)]() mutable {
    self->onStatus_ = std::move(onStatus);
  });
}

void ClipboardSync::setOnTooLong(std::function<void()> onTooLong) {
  asio::post(strand_, [self = shared_from_this(), onTooLong = std::move(onTooLong)]() mutable {
    self->onTooLong_ = std::move(onTooLong);
  });
}

void ClipboardSync::setEnabled(bool enabled) {
  asio::post(strand_, [self = shared_from_this(), enabled] {
    if (self->enabled_ == enabled) return;
    self->enabled_ = enabled;
    // Peers are told at once, so they learn whether text is still welcome here.
    for (auto& [key, peer] : self->peers_) peer.session->sendClipboardState(enabled);
    self->updatePolling();
    self->publishStatus();
  });
}

void ClipboardSync::attach(const std::shared_ptr<FileSession>& session) {
  std::weak_ptr<ClipboardSync> weakSync = weak_from_this();
  // The raw pointer serves only as a map key and is not dereferenced. Capturing the session itself
  // would make its own callback keep it alive.
  const FileSession* key = session.get();
  session->setOnClipboard([weakSync, key](const FileSession::ClipboardEvent& event) {
    if (auto self = weakSync.lock())
      asio::post(self->strand_, [self, event, key] { self->handleEvent(event, key); });
  });
  asio::post(strand_, [self = shared_from_this(), session] {
    // A new peer counts as not accepting until its ClipboardState event arrives, so nothing is
    // sent to it before then.
    self->peers_[session.get()] = Peer{session, false};
    self->updatePolling();
  });
}

void ClipboardSync::detach(const std::shared_ptr<FileSession>& session) {
  // The session's callback stays: it holds the sync weakly and the session is closing.
  asio::post(strand_, [self = shared_from_this(), key = session.get()] {
    // An event already posted for this session then finds no peer and is dropped.
    self->peers_.erase(key);
    self->updatePolling();
  });
}

void ClipboardSync::announce(const std::shared_ptr<FileSession>& session) {
  asio::post(strand_, [self = shared_from_this(), session] { session->sendClipboardState(self->enabled_); });
}

void ClipboardSync::refreshStatus() {
  asio::post(strand_, [self = shared_from_this()] { self->publishStatus(); });
}

void ClipboardSync::requestAccess() {
  // Reading may make the system ask the user; it runs off the strand and reports back.
  asio::post(env_.pool.executor(), [self = shared_from_this()] {
    const bool hadText = self->board_->hasText();
    asio::post(self->strand_, [self, hadText] { self->finishAccessRequest(hadText); });
  });
}

void ClipboardSync::finishAccessRequest(bool hadText) {
  needsCopyFirst_ = false;
  if (board_->access() == ClipboardAccess::unasked) {
    // Text was there and the system still reports no decision, so this system version is
    // remembered as one that needs no prompt. With no text the attempt proved nothing, and the
    // user has to copy something first.
    if (hadText)
      env_.settings.set(options_.noPromptKey, operatingSystemVersion());
    else
      needsCopyFirst_ = true;
  }
  publishStatus();
}

ClipboardAccess ClipboardSync::effectiveAccess() const {
  const ClipboardAccess access = board_->access();
  // The memo only fills in for a missing decision; any other answer from the board stands. A memo
  // written under a different system version no longer matches, so access is unasked again.
  if (access != ClipboardAccess::unasked) return access;
  auto memo = env_.settings.value(options_.noPromptKey);
  if (memo && memo->is_string() && memo->get<std::string>() == operatingSystemVersion())
    return ClipboardAccess::allowed;
  return ClipboardAccess::unasked;
}

void ClipboardSync::publishStatus() {
  if (!enabled_) return;
  const Status status{effectiveAccess(), needsCopyFirst_};
  // Each tick of poll() comes through here, so only a changed status reaches the callback.
  if (lastStatus_ == status) return;
  lastStatus_ = status;
  if (onStatus_) onStatus_(status);
}

void ClipboardSync::updatePolling() {
  // Called after every change to enabled_ or peers_; calling it again while the timer runs changes
  // nothing.
  if (enabled_ && !peers_.empty()) {
    if (timer_) return;
    std::weak_ptr<ClipboardSync> weak = weak_from_this();
    timer_ = std::make_unique<RepeatingTimer>(env_.clock, strand_, options_.pollEvery, [weak] {
      if (auto self = weak.lock()) self->poll();
    });
    timer_->start();
    return;
  }
  timer_.reset();
  // Without a baseline the next start takes a fresh count, so text copied while polling was
  // stopped is not sent.
  baseline_.reset();
}

void ClipboardSync::poll() {
  publishStatus();
  const bool anyAccepts =
      std::any_of(peers_.begin(), peers_.end(), [](const auto& entry) { return entry.second.accepts; });
  // Text copied while nothing could be sent is never sent: the first tick after only takes the count.
  if (!lastStatus_ || lastStatus_->access != ClipboardAccess::allowed || !anyAccepts) {
    baseline_.reset();
    return;
  }
  const std::int64_t count = board_->changeCount();
  if (!baseline_) {
    baseline_ = count;
    return;
  }
  if (count == *baseline_) return;
  // Moved before the checks below, so a change that is skipped is not looked at again on the next
  // tick.
  baseline_ = count;
  // Our own write of received text.
  if (lastWritten_ == count) return;
  // Reached only when the count moved and the change was not our own write, so the clipboard is
  // not read on every tick.
  auto text = board_->read();
  if (!text || text->empty()) return;
  const auto digest = crypto::sha256(*text);
  if (isEcho(digest)) return;
  auto encoded = FileMessage(FileMessage::ClipboardText{*text}).encode();
  // The encoded message is measured too, since a text within the limit can exceed it once wrapped.
  if (text->size() > ClipboardLimits::maxBytes || !encoded || encoded->size() > ClipboardLimits::maxBytes) {
    // The baseline has moved on: the same copy is reported once.
    if (onTooLong_) onTooLong_();
    return;
  }
  lastExchanged_ = Exchanged{digest, env_.clock.now()};
  for (auto& [key, peer] : peers_)
    if (peer.accepts) peer.session->sendClipboardText(*text);
}

bool ClipboardSync::isEcho(const crypto::Sha256Digest& digest) const {
  // With the default window of 10 seconds, the same text is dropped 9 seconds after the last
  // exchange and passes again after 10. This also holds back a user's repeated copy of that text.
  return lastExchanged_ && lastExchanged_->digest == digest &&
         env_.clock.now() - lastExchanged_->at < options_.echoWindow;
}

void ClipboardSync::handleEvent(const FileSession::ClipboardEvent& event, const FileSession* session) {
  auto peer = peers_.find(session);
  if (peer == peers_.end()) return;
  if (auto state = std::get_if<FileSession::ClipboardState>(&event)) {
    peer->second.accepts = state->accepts;
    return;
  }
  const std::string& text = std::get<FileSession::ClipboardText>(event).text;
  // The length is checked again here, as the peer decides what it sends.
  if (!enabled_ || text.empty() || text.size() > ClipboardLimits::maxBytes) return;
  const auto digest = crypto::sha256(text);
  if (isEcho(digest)) return;
  // Writing does not depend on the read access.
  lastExchanged_ = Exchanged{digest, env_.clock.now()};
  // Remembering the count of this write lets poll() skip it, so text from one peer is not passed
  // on to the others.
  lastWritten_ = board_->write(text);
}

}  // namespace jx
