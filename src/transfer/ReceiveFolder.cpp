/*
 * Decides whether an offer may be saved, and keeps that decision current. ensureAccess() answers
 * from state(), which belongs to the chosen folder if there is one and to Downloads otherwise; it
 * may probe the disk or leave a Request pending first. That request ends through finishRequest(),
 * reached from the user's answer, the expiry timer or a failed transfer. Observed values are
 * touched on the main actor only, and recheckAccess() leaves it just for the disk work.
 * ReceiveFolderChoice has its own mutex and can be used apart from the model.
 */
#include "transfer/ReceiveFolder.h"

#include <dirent.h>
#include <unistd.h>

namespace jx {

std::optional<std::filesystem::path> ReceiveFolderChoice::currentURL() const {
  std::lock_guard lock(mutex_);
  // store() writes both keys; the second is read only when the first is missing, not a string or
  // empty.
  for (const std::string& key : {key_, key_ + ".path"}) {
    auto stored = defaults_.value(key);
    if (stored && stored->is_string() && !stored->get<std::string>().empty())
      return std::filesystem::path(stored->get<std::string>());
  }
  return std::nullopt;
}

Expected<std::filesystem::path, FileTransferIssue> ReceiveFolderChoice::store(const std::filesystem::path& folder) {
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error) || ::access(folder.c_str(), W_OK) != 0)
    return Unexpected(FileTransferIssue::noAccess);
  std::lock_guard lock(mutex_);
  defaults_.set(key_, folder.string());
  defaults_.set(key_ + ".path", folder.string());
  return folder;
}

void ReceiveFolderChoice::clear() {
  std::lock_guard lock(mutex_);
  defaults_.remove(key_);
  defaults_.remove(key_ + ".path");
}

std::string ReceiveFolderChoice::displayName(const std::filesystem::path& folder) {
  const auto normal = folder.lexically_normal();
  // "/data/in/" has no filename, so its parent "/data/in" gives "in". For "/" both are empty and
  // the root path is returned.
  const std::string name = normal.has_filename() ? normal.filename().string() : normal.parent_path().filename().string();
  return name.empty() ? normal.root_path().string() : name;
}

std::shared_ptr<ReceiveFolder> ReceiveFolder::make(Environment& env, std::filesystem::path downloads,
                                                   std::shared_ptr<ReceiveFolderChoice> choice, Platform platform) {
  return std::shared_ptr<ReceiveFolder>(
      new ReceiveFolder(env, std::move(downloads), std::move(choice), std::move(platform)));
}

ReceiveFolder::ReceiveFolder(Environment& env, std::filesystem::path downloads,
                             std::shared_ptr<ReceiveFolderChoice> choice, Platform platform)
    : env_(env), downloads_(std::move(downloads)), choice_(std::move(choice)), platform_(std::move(platform)) {
  chosen_.set(choice_->currentURL());
  const std::string stored = env_.settings.text(kDownloadsAccessKey, "undecided", {"undecided", "allowed", "denied"});
  downloadsState_.set(fromRawValue<State>(stored).value_or(State::undecided));
}

// The tasks started here take self and their callbacks as parameters. Parameters live in the
// coroutine frame, while captures would die with the temporary lambda at the first suspension.
void ReceiveFolder::spawn(Task<void> task, const char* what) {
  spawnDetached(env_.mainActor.executor(), std::move(task), what);
}

bool probeReceiveFolder(const std::filesystem::path& folder) {
  DIR* listing = ::opendir(folder.c_str());
  if (!listing) return false;
  ::closedir(listing);
  return ::access(folder.c_str(), W_OK) == 0;
}

void ReceiveFolder::refresh() {
  // Has to come first, since state() looks at chosen_ to pick which of the two states applies.
  chosen_.set(choice_->currentURL());
  if (state() == State::denied) recheckAccessEntry();
}

void ReceiveFolder::chooseFolder() {
  if (!platform_.pickFolder) return;
  std::weak_ptr<ReceiveFolder> weak = weak_from_this();
  // The picker may call back on another thread or after the model is gone, hence the post to the
  // main actor and the weak pointer.
  platform_.pickFolder(target(), [weak, main = env_.mainActor.executor()](std::optional<std::filesystem::path> folder) {
    if (!folder) return;
    asio::post(main, [weak, folder = *folder] {
      if (auto self = weak.lock()) self->useFolder(folder);
    });
  });
}

void ReceiveFolder::useFolder(const std::filesystem::path& folder) {
  chooseError_.set(std::nullopt);
  std::error_code ignored;
  if (std::filesystem::weakly_canonical(folder, ignored) == std::filesystem::weakly_canonical(downloads_, ignored))
    return clearChoice();
  auto stored = choice_->store(folder);
  // On failure the earlier choice stays in use.
  if (!stored) {
    chooseError_.set(std::string(kCannotUseFolder));
    return;
  }
  chosen_.set(*stored);
  // One state serves whichever folder is chosen, so a denial of the previous folder must not carry
  // over; store() has just checked this one.
  chosenState_.set(State::allowed);
}

void ReceiveFolder::clearChoice() {
  choice_->clear();
  chosen_.set(std::nullopt);
  chooseError_.set(std::nullopt);
}

void ReceiveFolder::ensureAccess(const FileOffer& offer, const std::string& peerName, std::function<void()> onWaiting,
                                 std::function<void(bool)> answer) {
  // While allowed, the answer comes before this call returns; after a probe or a question it comes
  // later.
  switch (state()) {
    case State::allowed:
      return answer(true);
    case State::denied:
      // A fresh look: the user may have fixed the folder meanwhile.
      spawn(
          [](std::shared_ptr<ReceiveFolder> self, std::function<void(bool)> answer) -> Task<void> {
            answer(co_await self->recheckAccess());
          }(shared_from_this(), std::move(answer)),
          "receive folder probe");
      return;
    case State::undecided:
      break;
  }
  // One question at a time; the one on screen stays.
  if (request()) return answer(false);
  if (onWaiting) onWaiting();
  request_.set(Request{offer.transfer, peerName, offer.names.empty() ? "A file" : offer.names.front(),
                       static_cast<std::int64_t>(offer.names.size()), std::move(answer)});
  std::weak_ptr<ReceiveFolder> weak = weak_from_this();
  // The weak pointer keeps the timer from holding the model alive.
  expiry_ = env_.clock.schedule(env_.mainActor.executor(), kRequestExpiry, [weak] {
    if (auto self = weak.lock()) self->expireRequest();
  });
}

void ReceiveFolder::expireRequest() {
  // Said before the request goes, so that whoever sees it go knows why.
  if (const auto& pending = request()) expiredRequest_.set(pending->id);
  finishRequest(false);
}

void ReceiveFolder::finishRequest(bool answer) {
  expiry_.reset();
  // A copy, because clearing request_ destroys the original. It is cleared before the answer is
  // called, so a callback that offers the next transfer finds no request pending.
  auto pending = request();
  if (!pending) return;
  request_.set(std::nullopt);
  if (pending->answer) pending->answer(answer);
}

void ReceiveFolder::continueRequest() {
  spawn(
      [](std::shared_ptr<ReceiveFolder> self) -> Task<void> {
        // The request stays pending during the probe, and its expiry keeps running.
        const bool allowed = co_await self->recheckAccess();
        self->finishRequest(allowed);
      }(shared_from_this()),
      "receive folder request");
}

Task<bool> ReceiveFolder::recheckAccess() {
  auto self = shared_from_this();
  // Both are read before leaving the main actor, where the observed values belong.
  const std::filesystem::path folder = target();
  const bool isDownloads = !hasChosenFolder();
  co_await resumeOn(env_.pool.executor());
  // Downloads is this application's own default: a missing one is made, as receiving would make it.
  if (isDownloads) {
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
  }
  // A failure to create the folder shows up here. A missing chosen folder is not created, so the
  // default probe reports it as denied.
  const bool allowed = platform_.probe(folder);
  co_await resumeOn(env_.mainActor.executor());
  setState(allowed ? State::allowed : State::denied);
  co_return allowed;
}

void ReceiveFolder::recheckAccessEntry() {
  spawn(
      [](std::shared_ptr<ReceiveFolder> self) -> Task<void> { co_await self->recheckAccess(); }(shared_from_this()),
      "receive folder probe");
}

void ReceiveFolder::setState(State state) {
  if (hasChosenFolder()) {
    chosenState_.set(state);
    return;
  }
  downloadsState_.set(state);
  // Only the Downloads answer is kept; the state of a chosen folder starts as allowed on each run.
  if (!env_.isTestRunner) env_.settings.set(kDownloadsAccessKey, std::string(rawValue(state)));
}

void ReceiveFolder::handleTransferStatus(const FileTransferStatus& status) {
  if (status.direction != FileTransferStatus::Direction::receiving || !status.phase.is(FileTransferPhase::Kind::failed))
    return;
  // Only allowed turns into denied: while undecided, the user still has to be asked.
  if (status.phase.issue() == FileTransferIssue::noAccess && state() == State::allowed) setState(State::denied);
  if (request() && request()->id == status.id) finishRequest(false);
}

}  // namespace jx
