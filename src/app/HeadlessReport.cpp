/*
 * Prints what a user without a window needs to connect: pairing code, page address, stream link
 * and displays. follow() prints the one-time notice and starts tracking; after that, changes in
 * what compose() read post track() to the main actor, which composes the whole text again and
 * prints it if it differs from the last one printed.
 */
#include "app/HeadlessReport.h"

#include <boost/asio/post.hpp>

#include "core/Log.h"

namespace jx {

std::shared_ptr<HeadlessReport> HeadlessReport::follow(ServerController& controller, MainActor& mainActor,
                                                       std::function<void(const std::string&)> print) {
  std::shared_ptr<HeadlessReport> report(new HeadlessReport(controller, mainActor, std::move(print)));
  // Said once, before anything else: it holds for the whole run.
  if (const auto& kept = controller.keptFilesNotice()) report->print_(kept->text + "\n");
  report->track();
  return report;
}

// Empty means there is nothing to report yet, and track() then prints nothing.
std::string HeadlessReport::compose(const ServerController& controller) {
  if (!controller.isRunning() || controller.pin().empty()) return {};
  std::string text = "Pairing code: " + controller.pinDisplayText() + "\n";
  const auto page = controller.pageAddress();
  if (!page) {
    text += "Viewer page: none (no address on the local network)\n";
  } else if (page->thisComputerOnly) {
    text += "Viewer page: " + page->url + " (" + std::string(kThisComputerOnly) + ")\n";
  } else {
    text += "Viewer page: " + page->url;
    if (auto other = controller.alternateAddress()) text += " (also " + *other + ")";
    text += "\n";
  }
  // The path is appended directly, so the page's URL has to end in a slash. The bracketed parts
  // are printed literally for the user to fill in; the display ids are listed just below.
  if (page)
    text += "Stream link: " + page->url + "stream.mjpg?display=<display id>" +
            (controller.requiresPairing() ? "&token=<stream link token>" : "") + "\n";
  for (const auto& display :
       ServerController::displaySummaries(controller.manager(), &controller.screens(), controller.sharesScreens()))
    text += "Display " + display.id.string() + ": " + log::escapeControl(display.name) + (display.connected ? "" : " (off)") + "\n";
  return text;
}

void HeadlessReport::track() {
  auto text = withObservationTracking([this] { return compose(controller_); },
                                      [weak = weak_from_this(), &mainActor = mainActor_] {
                                        asio::post(mainActor.executor(), [weak] {
                                          if (auto self = weak.lock()) self->track();
                                        });
                                      });
  // An empty text does not reset `last_`, so sharing that stops and returns with identical details
  // is not printed again, while a change from A to B and back to A prints three times.
  if (text.empty() || text == last_) return;
  last_ = text;
  print_(text);
}

}  // namespace jx
