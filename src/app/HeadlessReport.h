#pragma once
// Without a window, standard output is where the user reads how to connect: the pairing code and the viewer
// addresses, printed once sharing runs and again whenever the code or an address changes.

#include <functional>
#include <memory>
#include <string>

#include "sharing/ServerController.h"

namespace jx {

class HeadlessReport : public std::enable_shared_from_this<HeadlessReport> {
 public:
  // `print` takes each report (lines ending in "\n"); the first, at once, is the notice of stored files that could
  // not be read, when there are any.
  static std::shared_ptr<HeadlessReport> follow(ServerController& controller, MainActor& mainActor,
                                                std::function<void(const std::string&)> print);

  // The report for the controller's state now; empty before sharing runs.
  static std::string compose(const ServerController& controller);

 private:
  HeadlessReport(ServerController& controller, MainActor& mainActor, std::function<void(const std::string&)> print)
      : controller_(controller), mainActor_(mainActor), print_(std::move(print)) {}
  void track();

  ServerController& controller_;
  MainActor& mainActor_;
  std::function<void(const std::string&)> print_;
  std::string last_;
};

}  // namespace jx
