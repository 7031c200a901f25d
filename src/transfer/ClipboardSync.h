#pragma once
// Keeps copied text in step with the linked machines: while switched on and at least one link is up it
// polls the clipboard twice a second and sends newly copied text to every peer that accepts it, and puts
// the text a peer sends on this machine's clipboard. Echoes (what it just received coming back, what it
// just sent returning) are suppressed, and a copy too long to send is reported once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/Clock.h"
#include "core/Environment.h"
#include "platform/crypto/Digest.h"
#include "transfer/FileSession.h"

namespace jx {

namespace ClipboardLimits {
// A text travels only when its UTF-8 form and its whole encoded message are each at most this long.
inline constexpr std::size_t maxBytes = 921600;
}  // namespace ClipboardLimits

// Whether this program may read the clipboard.
enum class ClipboardAccess { unasked, ask, denied, allowed };

// The clipboard as the sync sees it. Called from the sync's strand only.
class ClipboardBoard {
 public:
  virtual ~ClipboardBoard() = default;
  virtual ClipboardAccess access() const = 0;
  // Moves whenever the clipboard's contents change, our own writes included.
  virtual std::int64_t changeCount() = 0;
  virtual bool hasText() = 0;
  // The plain text on the clipboard; none when there is none or it must not be read (concealed, files).
  virtual std::optional<std::string> read() = 0;
  // Replaces the contents with the text; the change count this write produced.
  virtual std::int64_t write(const std::string& text) = 0;
};

class ClipboardSync : public std::enable_shared_from_this<ClipboardSync> {
 public:
  struct Status {
    ClipboardAccess access = ClipboardAccess::unasked;
    // The last access request found no text to read: the user must copy some and ask again.
    bool needsCopyFirst = false;
    bool operator==(const Status&) const = default;
  };
  struct Options {
    Clock::Duration pollEvery = std::chrono::milliseconds(500);
    Clock::Duration echoWindow = std::chrono::seconds(10);
    // The settings key of the system version on which reading once worked without a prompt.
    std::string noPromptKey = "clipboardNoPrompt";
  };

  static std::shared_ptr<ClipboardSync> make(Environment& env, std::shared_ptr<ClipboardBoard> board,
                                             Options options);
  ~ClipboardSync();
  ClipboardSync(const ClipboardSync&) = delete;
  ClipboardSync& operator=(const ClipboardSync&) = delete;

  const Executor& executor() const { return strand_; }

  // Both are called on the sync's strand; set them before enabling.
  void setOnStatus(std::function<void(const Status&)> onStatus);
  void setOnTooLong(std::function<void()> onTooLong);

  void setEnabled(bool enabled);
  // A link became ready: its session's clipboard events come here from now on.
  void attach(const std::shared_ptr<FileSession>& session);
  void detach(const std::shared_ptr<FileSession>& session);
  // Tells the peer of a new link whether this machine accepts clipboard text.
  void announce(const std::shared_ptr<FileSession>& session);
  // The user asks for clipboard access: reads the clipboard once off the strand.
  void requestAccess();
  void refreshStatus();

 private:
  struct Peer {
    std::shared_ptr<FileSession> session;
    bool accepts = false;
  };
  struct Exchanged {
    crypto::Sha256Digest digest;
    Clock::TimePoint at;
  };

  ClipboardSync(Environment& env, std::shared_ptr<ClipboardBoard> board, Options options);
  ClipboardAccess effectiveAccess() const;
  void publishStatus();
  void updatePolling();
  void poll();
  bool isEcho(const crypto::Sha256Digest& digest) const;
  void handleEvent(const FileSession::ClipboardEvent& event, const FileSession* session);
  void finishAccessRequest(bool hadText);

  Environment& env_;
  const Executor strand_;
  const std::shared_ptr<ClipboardBoard> board_;
  const Options options_;

  // Strand only.
  std::function<void(const Status&)> onStatus_;
  std::function<void()> onTooLong_;
  bool enabled_ = false;
  std::unordered_map<const FileSession*, Peer> peers_;
  std::optional<std::int64_t> baseline_;
  std::optional<std::int64_t> lastWritten_;
  std::optional<Exchanged> lastExchanged_;
  bool needsCopyFirst_ = false;
  std::optional<Status> lastStatus_;
  std::unique_ptr<RepeatingTimer> timer_;
};

// The system's version text, which the no-prompt memo is tied to.
std::string operatingSystemVersion();

}  // namespace jx
