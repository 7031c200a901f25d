/*
 * Puts the folder's pending save request to the user as text and carries the typed answer back. An
 * observation on the folder leads to handle(), which prints a question, or a refusal when there is
 * no terminal. A separate thread splits the input into lines and posts them to the main actor,
 * where answer() continues or finishes the request. The request state is touched on the main
 * actor's side, and the reader shares only the stop flag with it.
 */
#include "app/HeadlessConsent.h"

#include <poll.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "core/AsciiCase.h"
#include "core/Log.h"

namespace jx {

namespace {

// One item gives "a.txt", three give "a.txt and 2 more".
std::string itemsText(const ReceiveFolder::Request& request) {
  return request.itemCount < 2 ? request.firstName
                               : request.firstName + " and " + std::to_string(request.itemCount - 1) + " more";
}

// Lowercases and trims, so "  Yes\r" becomes "yes" (first 2, last 4, length 3). A line of blanks
// gives an empty string, which answer() treats as no valid answer.
std::string lowered(std::string_view line) {
  const std::string text = asciiLowercased(line);
  const auto first = text.find_first_not_of(" \t\r");
  const auto last = text.find_last_not_of(" \t\r");
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

}  // namespace

// Set-up happens here and not in the constructor because track() and startReading() call
// weak_from_this(), which yields nothing until a shared_ptr owns the object.
std::shared_ptr<HeadlessConsent> HeadlessConsent::follow(ReceiveFolder& folder, MainActor& mainActor, bool terminal,
                                                         std::filesystem::path settingsFile,
                                                         std::function<void(const std::string&)> print, int input) {
  std::shared_ptr<HeadlessConsent> consent(
      new HeadlessConsent(folder, mainActor, terminal, std::move(settingsFile), std::move(print)));
  consent->track();
  if (terminal) consent->startReading(input);
  return consent;
}

HeadlessConsent::HeadlessConsent(ReceiveFolder& folder, MainActor& mainActor, bool terminal,
                                 std::filesystem::path settingsFile, std::function<void(const std::string&)> print)
    : folder_(folder),
      mainActor_(mainActor),
      terminal_(terminal),
      settingsFile_(std::move(settingsFile)),
      print_(std::move(print)) {}

// The reader uses `this` for the stop flag, so it must be joined before the members go. Its poll
// and its sleep last 200 ms each, which bounds how long it takes to notice. The reader itself
// never locks the weak pointer, so this destructor cannot run on the thread it joins.
HeadlessConsent::~HeadlessConsent() {
  stopping_ = true;
  if (reader_.joinable()) reader_.join();
}

// Names come from the sender, so control characters are escaped before they reach the terminal.
// The 120 s is literal text, unlike in expiry(), and must be kept equal to kRequestExpiry by hand.
std::string HeadlessConsent::question(const ReceiveFolder::Request& request) {
  return log::escapeControl(request.peerName) + " wants to send " + log::escapeControl(itemsText(request)) +
         ". To save it, Vellumar Redozo needs access to your Downloads folder.\n"
         "Type c and Enter to continue, or n and Enter for not now (no answer in 120 s counts as not now): ";
}

std::string HeadlessConsent::refusal(const ReceiveFolder::Request& request, const std::filesystem::path& settingsFile) {
  return "Turned away " + log::escapeControl(itemsText(request)) + " from " + log::escapeControl(request.peerName) +
         ": saving received files into Downloads has not been allowed. To allow it, run vellumar-redozo --headless "
         "in a terminal and answer the question, or set \"downloadsAccess\" to \"allowed\" in " +
         settingsFile.string() + ", which takes effect at the next start.\n";
}

std::string HeadlessConsent::expiry() {
  return "No answer in " + std::to_string(ReceiveFolder::kRequestExpiry.count()) +
         " s, so not now: the offer is turned away.\n";
}

// Both values are read inside the tracked closure, so a change to either posts another track(),
// which reads afresh and registers again. The callback captures the main actor separately and this
// object weakly, since it may fire after the object is gone.
void HeadlessConsent::track() {
  auto [request, expired] =
      withObservationTracking([this] { return std::pair(folder_.request(), folder_.expiredRequest()); },
                              [weak = weak_from_this(), &mainActor = mainActor_] {
                                asio::post(mainActor.executor(), [weak] {
                                  if (auto self = weak.lock()) self->track();
                                });
                              });
  handle(request, expired);
}

void HeadlessConsent::handle(const std::optional<ReceiveFolder::Request>& request, const std::optional<Uuid>& expired) {
  // Handled before the new request, so that the old question is closed on the terminal before the
  // next one appears. Clearing `unanswered_` keeps the same expired id from being reported twice.
  if (expired && expired == unanswered_) {
    unanswered_.reset();
    print_(expiry());
  }
  if (!request || request->id == handled_) return;
  // Recorded before finishRequest(), since track() runs again on changes and must not ask about or
  // refuse the same request twice.
  handled_ = request->id;
  if (!terminal_) {
    print_(refusal(*request, settingsFile_));
    folder_.finishRequest(false);
    return;
  }
  unanswered_ = request->id;
  print_(question(*request));
}

// Lines typed while no request is pending are dropped. A recognised answer clears `unanswered_`
// first, so the question is not later reported as expired; any other text, an empty line included,
// leaves it open and prompts again.
void HeadlessConsent::answer(const std::string& line) {
  const auto& request = folder_.request();
  if (!request) return;
  const auto text = lowered(line);
  if (text == "c" || text == "continue" || text == "y" || text == "yes") {
    unanswered_.reset();
    print_("Continuing: checking that Downloads can be written.\n");
    folder_.continueRequest();
  } else if (text == "n" || text == "not now" || text == "no") {
    unanswered_.reset();
    print_("Not now: the offer is turned away.\n");
    folder_.finishRequest(false);
  } else {
    print_("Type c to continue or n for not now: ");
  }
}

void HeadlessConsent::startReading(int input) {
  std::weak_ptr<HeadlessConsent> weak = weak_from_this();
  auto main = mainActor_.executor();
  reader_ = std::thread([this, weak, main, input] {
    std::string pending;
    char buffer[256];
    while (!stopping_) {
      pollfd waiting{input, POLLIN, 0};
      // The timeout lets the loop look at `stopping_` while nothing is typed. Timeouts and
      // interrupted calls both go round again.
      const int ready = ::poll(&waiting, 1, 200);
      if (ready <= 0) continue;
      // A run in the background of its terminal would be stopped (SIGTTIN) by reading it: the answer waits
      // until the run is brought to the foreground.
      const pid_t foreground = ::tcgetpgrp(input);
      // -1 means `input` is not this process's controlling terminal, a pipe for example, and is
      // read without this check. The sleep matters because poll() returns at once while unread
      // input waits, and the loop would otherwise spin.
      if (foreground != -1 && foreground != ::getpgrp()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        continue;
      }
      const ssize_t got = ::read(input, buffer, sizeof buffer);
      // The terminal went away: no more answers come.
      if (got <= 0) return;
      pending.append(buffer, static_cast<std::size_t>(got));
      // Takes out each complete line and leaves the rest for the next read: "y\nno" posts "y" and
      // keeps "no".
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        asio::post(main, [weak, line = pending.substr(0, end)] {
          if (auto self = weak.lock()) self->answer(line);
        });
        pending.erase(0, end + 1);
      }
      // What is left here is an unfinished line. Dropping it above 4096 bytes bounds the memory
      // that input without a newline can take.
      if (pending.size() > 4096) pending.clear();
    }
  });
}

}  // namespace jx
