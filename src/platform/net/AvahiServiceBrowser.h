#pragma once
// Browsing for one DNS-SD service type through the Avahi daemon (over the system D-Bus), in the default
// domain on every interface. The Avahi calls run on a thread of the browser's own, so making the browser
// returns at once whatever state the daemon is in; the browser follows the daemon as the publisher does
// (waits while it is missing, browses again when it restarts, retries a missing system bus).

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace jx::net {

class AvahiServiceBrowser {
 public:
  // The names of the services seen now, sorted, each once (one service shows on every interface and
  // protocol it is announced on). Empty when the last one went, or when the daemon went away.
  using ResultsChanged = std::function<void(const std::vector<std::string>& names)>;

  // `serviceType` such as "_http._tcp". `resultsChanged` runs on the browser's thread after every change of
  // the set, `unreachable` (optional) whenever the daemon cannot be reached; neither after the browser is gone.
  AvahiServiceBrowser(std::string serviceType, ResultsChanged resultsChanged,
                      std::function<void()> unreachable = {});
  // Waits for the browser's thread to end.
  ~AvahiServiceBrowser();
  AvahiServiceBrowser(const AvahiServiceBrowser&) = delete;
  AvahiServiceBrowser& operator=(const AvahiServiceBrowser&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace jx::net
