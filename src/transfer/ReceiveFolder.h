#pragma once
// Where received files go and whether the application may write there: the user's Downloads folder
// (asked once, the answer kept under "downloadsAccess") or a folder the user chose (kept by
// ReceiveFolderChoice under "receiveFolder" and "receiveFolder.path"). ReceiveFolder is a main-actor
// model; it asks before the first transfer into Downloads with a request the transfer panel shows,
// withdrawn after 120 s.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/Clock.h"
#include "core/Environment.h"
#include "core/Observed.h"
#include "protocol/RawValue.h"
#include "transfer/FileMessage.h"
#include "transfer/FileTransferStatus.h"

namespace jx {

// The chosen folder, stored as its plain path (there is no security scope to keep on Linux). Safe from
// any thread: the hub asks it for the destination of every offer.
class ReceiveFolderChoice {
 public:
  ReceiveFolderChoice(SettingsStore& defaults, std::string key) : defaults_(defaults), key_(std::move(key)) {}

  std::optional<std::filesystem::path> currentURL() const;
  // Remembers a folder the user picked; noAccess when it cannot be written.
  Expected<std::filesystem::path, FileTransferIssue> store(const std::filesystem::path& folder);
  void clear();
  // How a folder is named to the user: its last component ("/" for the root).
  static std::string displayName(const std::filesystem::path& folder);

 private:
  SettingsStore& defaults_;
  const std::string key_;
  mutable std::mutex mutex_;
};

enum class ReceiveFolderState { undecided, allowed, denied };

template <>
struct RawValues<ReceiveFolderState> {
  static constexpr std::array<std::string_view, 3> texts{"undecided", "allowed", "denied"};
  static constexpr std::optional<ReceiveFolderState> fallback = std::nullopt;
};

// Lists the folder and checks it is writable.
bool probeReceiveFolder(const std::filesystem::path& folder);

// What the receive folder needs of its surroundings.
struct ReceiveFolderPlatform {
  // Lists the folder and checks it can be written; called off the main actor.
  std::function<bool(const std::filesystem::path&)> probe = probeReceiveFolder;
  // The folder picker: starts at the folder given and calls back with the folder chosen, or none. Set by
  // the application (a Qt directory dialog); without one, choosing does nothing.
  std::function<void(const std::filesystem::path& startAt,
                     std::function<void(std::optional<std::filesystem::path>)> chosen)>
      pickFolder;
};

class ReceiveFolder : public std::enable_shared_from_this<ReceiveFolder> {
 public:
  using State = ReceiveFolderState;

  // The one question the transfer panel shows: may the offered items be saved into Downloads?
  struct Request {
    Uuid id;
    std::string peerName;
    // The offer's first name, or "A file".
    std::string firstName;
    // Names the offer carries (at most 16), not its item count.
    std::int64_t itemCount = 0;
    std::function<void(bool)> answer;
    // A request is the offer it asks about.
    bool operator==(const Request& other) const { return id == other.id; }
  };

  using Platform = ReceiveFolderPlatform;

  static constexpr std::string_view kDownloadsAccessKey = "downloadsAccess";
  static constexpr std::chrono::seconds kRequestExpiry{120};
  static constexpr std::string_view kCannotUseFolder =
      "Vellumar Redozo can't save files to that folder. Please choose another one.";

  // Main actor. Asks nothing and probes nothing.
  static std::shared_ptr<ReceiveFolder> make(Environment& env, std::filesystem::path downloads,
                                             std::shared_ptr<ReceiveFolderChoice> choice, Platform platform);
  static std::shared_ptr<ReceiveFolder> make(Environment& env, std::filesystem::path downloads,
                                             std::shared_ptr<ReceiveFolderChoice> choice) {
    return make(env, std::move(downloads), std::move(choice), Platform());
  }

  // Observed, main actor.
  State downloadsState() const { return downloadsState_.get(); }
  State chosenState() const { return chosenState_.get(); }
  const std::optional<Request>& request() const { return request_.get(); }
  // The last request withdrawn because nobody answered it within kRequestExpiry.
  const std::optional<Uuid>& expiredRequest() const { return expiredRequest_.get(); }
  const std::optional<std::filesystem::path>& chosen() const { return chosen_.get(); }
  const std::optional<std::string>& chooseError() const { return chooseError_.get(); }
  bool hasChosenFolder() const { return chosen().has_value(); }
  // The state of the folder in use.
  State state() const { return hasChosenFolder() ? chosenState() : downloadsState(); }
  // The chosen folder, else Downloads.
  std::filesystem::path target() const { return chosen().value_or(downloads_); }
  const std::filesystem::path& downloads() const { return downloads_; }
  const std::shared_ptr<ReceiveFolderChoice>& choice() const { return choice_; }

  // Re-reads the chosen folder; checks access again while denied.
  void refresh();
  // Runs the folder picker at the current target.
  void chooseFolder();
  // Applies a picked folder; Downloads itself (links resolved) clears the choice.
  void useFolder(const std::filesystem::path& folder);
  // Back to Downloads.
  void clearChoice();
  // Whether an offer may be saved: at once while allowed, after a fresh probe while denied, after asking
  // the user while undecided (`onWaiting` is called when the asking starts). A second offer while one
  // request is pending is answered false at once.
  void ensureAccess(const FileOffer& offer, const std::string& peerName, std::function<void()> onWaiting,
                    std::function<void(bool)> answer);
  // Ends the pending request ("Not Now" answers false).
  void finishRequest(bool answer);
  // "Continue": probes, then answers the pending request with the result.
  void continueRequest();
  // Probes the current target off the main actor and records the result.
  Task<bool> recheckAccess();
  void recheckAccessEntry();
  // A receiving transfer that failed for lack of access marks the folder denied; one whose request is
  // pending withdraws it.
  void handleTransferStatus(const FileTransferStatus& status);

 private:
  ReceiveFolder(Environment& env, std::filesystem::path downloads, std::shared_ptr<ReceiveFolderChoice> choice,
                Platform platform);
  void setState(State state);
  // Nobody answered the pending request in time: "Not Now".
  void expireRequest();
  void spawn(Task<void> task, const char* what);

  Environment& env_;
  const std::filesystem::path downloads_;
  const std::shared_ptr<ReceiveFolderChoice> choice_;
  const Platform platform_;

  Observed<State> downloadsState_{State::undecided};
  Observed<State> chosenState_{State::allowed};
  Observed<std::optional<Request>> request_;
  Observed<std::optional<Uuid>> expiredRequest_;
  Observed<std::optional<std::filesystem::path>> chosen_;
  Observed<std::optional<std::string>> chooseError_;
  std::unique_ptr<Timer> expiry_;
};

}  // namespace jx
