#pragma once
// Without a window there is no transfer panel to ask whether files may be saved into Downloads. With a
// terminal on standard input the question is asked there, with the panel's answers (Continue, Not Now, or
// none, withdrawn after 120 s) and the same keeping of the answer ("downloadsAccess"); without one the
// offer is turned away at once and standard output says how to allow it.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/MainActor.h"
#include "core/Uuid.h"
#include "transfer/ReceiveFolder.h"

namespace jx {

class HeadlessConsent : public std::enable_shared_from_this<HeadlessConsent> {
 public:
  // `terminal`: standard input is a terminal the user answers on (read from `input`). `print` takes each text for
  // standard output.
  static std::shared_ptr<HeadlessConsent> follow(ReceiveFolder& folder, MainActor& mainActor, bool terminal,
                                                 std::filesystem::path settingsFile,
                                                 std::function<void(const std::string&)> print,
                                                 int input = STDIN_FILENO);
  ~HeadlessConsent();
  HeadlessConsent(const HeadlessConsent&) = delete;
  HeadlessConsent& operator=(const HeadlessConsent&) = delete;

  // A line the user typed; answers the pending question when it is one of its answers.
  void answer(const std::string& line);

  static std::string question(const ReceiveFolder::Request& request);
  static std::string refusal(const ReceiveFolder::Request& request, const std::filesystem::path& settingsFile);
  // What became of a question nobody answered, as the answer "n" says what became of it.
  static std::string expiry();

 private:
  HeadlessConsent(ReceiveFolder& folder, MainActor& mainActor, bool terminal, std::filesystem::path settingsFile,
                  std::function<void(const std::string&)> print);
  void track();
  void handle(const std::optional<ReceiveFolder::Request>& request, const std::optional<Uuid>& expired);
  // Reads `input` on a thread of its own and hands each line to the main actor.
  void startReading(int input);

  ReceiveFolder& folder_;
  MainActor& mainActor_;
  const bool terminal_;
  const std::filesystem::path settingsFile_;
  std::function<void(const std::string&)> print_;
  // The request asked about (or turned away) last.
  std::optional<Uuid> handled_;
  // The question on the terminal that has had no answer yet.
  std::optional<Uuid> unanswered_;
  std::thread reader_;
  std::atomic<bool> stopping_{false};
};

}  // namespace jx
