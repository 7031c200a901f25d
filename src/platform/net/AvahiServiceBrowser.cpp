/*
 * Watches the local network for one service type and hands the owner the full, sorted list of
 * distinct names after each change in what was seen. The client loop calls browse() when the
 * daemon answers and lost() when it goes; in between, onBrowse keeps `seen` up to date and
 * report() reduces it to names. These callbacks share the loop's thread, so the state has no lock.
 */
#include "platform/net/AvahiServiceBrowser.h"

#include <avahi-client/lookup.h>
#include <avahi-common/error.h>

#include <map>
#include <set>
#include <tuple>

#include "core/Log.h"
#include "platform/net/AvahiClientLoop.h"

namespace jx::net {

struct AvahiServiceBrowser::Impl {
  Impl(std::string type, ResultsChanged changed, std::function<void()> unreachable)
      : serviceType(std::move(type)),
        resultsChanged(std::move(changed)),
        log(log::logger("bonjour")),
        loop(log, "local services are not browsed",
             {[this](AvahiClient* client) { browse(client); }, [this] { lost(); }, std::move(unreachable)}) {}

  // Everything below belongs to the Avahi thread once it runs.
  const std::string serviceType;
  const ResultsChanged resultsChanged;
  const log::LoggerPtr log;
  // Declared after `log`, which its initializer uses. Building it starts no thread, so the members
  // below are ready before a callback can run.
  AvahiClientLoop loop;
  ::AvahiServiceBrowser* browser = nullptr;
  // One entry per interface, protocol and domain a service shows on.
  using Key = std::tuple<AvahiIfIndex, AvahiProtocol, std::string, std::string>;
  std::set<Key> seen;

  void browse(AvahiClient* client) {
    // The loop can announce the same running client twice, from the state callback inside
    // avahi_client_new and again after it returns; the second call must not make another browser.
    if (browser) return;
    browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, serviceType.c_str(), nullptr,
                                        AvahiLookupFlags(0), &Impl::onBrowse, this);
    if (!browser) log->error("cannot browse for {}: {}", serviceType, avahi_strerror(avahi_client_errno(client)));
  }

  // The daemon's browser is gone with the daemon (or about to be): so are its results.
  void lost() {
    if (browser) avahi_service_browser_free(browser);
    browser = nullptr;
    // The loop may call this repeatedly while the daemon is away; the owner hears of an empty list
    // only if there were entries to lose.
    if (seen.empty()) return;
    seen.clear();
    report();
  }

  // A service seen over IPv4 and IPv6 has two keys but appears once. The owner may therefore get
  // the same list twice in a row.
  void report() {
    std::set<std::string> names;
    for (const auto& key : seen) names.insert(std::get<2>(key));
    resultsChanged(std::vector<std::string>(names.begin(), names.end()));
  }

  static void onBrowse(::AvahiServiceBrowser* b, AvahiIfIndex interface, AvahiProtocol protocol,
                       AvahiBrowserEvent event, const char* name, const char*, const char* domain,
                       AvahiLookupResultFlags, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    // Called from inside avahi_service_browser_new too, before `browser` is set.
    self->browser = b;
    switch (event) {
      case AVAHI_BROWSER_NEW:
        if (self->seen.emplace(interface, protocol, name, domain).second) self->report();
        break;
      case AVAHI_BROWSER_REMOVE:
        // A name stays in the report until its last key is erased.
        if (self->seen.erase(Key(interface, protocol, name, domain)) > 0) self->report();
        break;
      case AVAHI_BROWSER_FAILURE:
        self->log->warn("browsing for {} failed: {}", self->serviceType,
                        avahi_strerror(avahi_client_errno(avahi_service_browser_get_client(b))));
        break;
      case AVAHI_BROWSER_CACHE_EXHAUSTED:
      case AVAHI_BROWSER_ALL_FOR_NOW:
        break;
    }
  }
};

AvahiServiceBrowser::AvahiServiceBrowser(std::string serviceType, ResultsChanged resultsChanged,
                                         std::function<void()> unreachable)
    : impl_(std::make_unique<Impl>(std::move(serviceType), std::move(resultsChanged), std::move(unreachable))) {
  // If the loop does not start, the object remains but reports nothing.
  if (!impl_->loop.valid() || !impl_->loop.start())
    impl_->log->error("local services are not browsed: the Avahi event loop could not start");
}

// The loop must stop before Impl is destroyed: `seen` is destroyed before `loop`, and a running
// thread could still use it. Stopping does not call lost(), so no final empty list is reported.
AvahiServiceBrowser::~AvahiServiceBrowser() {
  // Freeing the client frees the browser.
  impl_->loop.stop();
}

}  // namespace jx::net
