#pragma once
// One running application per user session: the first instance holds a lock in the user's runtime folder and
// listens on a local socket beside it; a later launch finds the lock taken, asks the first instance to show
// itself and ends, instead of fighting over ports and displays.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/Executors.h"

namespace jx {

class SingleInstance {
 public:
  // $XDG_RUNTIME_DIR, else /tmp/vellumar-redozo-<uid> (made private to the user).
  static std::filesystem::path defaultFolder();

  // Takes the lock in `folder`. None when another instance holds it: that instance has then been asked to
  // show itself (when it could be reached), and `reason` tells what happened.
  static std::unique_ptr<SingleInstance> claim(const std::filesystem::path& folder, std::string* reason = nullptr);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Listens for later launches on `executor`'s context; `onShow` runs there for each.
  void listen(const Executor& executor, std::function<void()> onShow);
  // Before the executor's context goes: the lock stays held until this object goes.
  void stopListening();

 private:
  SingleInstance(int lockFd, std::filesystem::path socketPath);
  struct Listener;
  int lockFd_ = -1;
  std::filesystem::path socketPath_;
  std::shared_ptr<Listener> listener_;
};

}  // namespace jx
