/*
 * Keeps one Avahi entry group in line with a desired announcement. publish() and withdraw() only
 * change `desired` under the mutex and signal an eventfd; the Avahi thread then runs reconcile(),
 * which compares `desired` with `registered` and fills, refills or empties the group. The client
 * callback runs reconcile() too, so a request made before the daemon answers is picked up later.
 * Group state callbacks rename the service on a collision and drop the group on failure. Group,
 * name and `registered` have no lock because they stay on that thread, so release() must stop it
 * before touching them.
 */
#include "platform/net/AvahiServicePublisher.h"

#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>

#include "core/Log.h"
#include "platform/net/AvahiClientLoop.h"

namespace jx::net {

namespace {

// A DNS label's 63 bytes.
constexpr std::size_t kLabelBytes = 63;
// Collisions taken in a row before giving up on a name; Avahi counts up "#2", "#3", ...
constexpr int kMostAlternatives = 50;

struct Announcement {
  std::uint16_t port = 0;
  std::map<std::string, std::string> txt;
  bool operator==(const Announcement&) const = default;
};

// Frees the whole list from its head, so a StringList must be given the new head after each add or
// reverse.
struct StringListFree {
  void operator()(AvahiStringList* list) const { avahi_string_list_free(list); }
};
using StringList = std::unique_ptr<AvahiStringList, StringListFree>;

// The string comes from Avahi's allocator, so it is copied and handed back with avahi_free. When
// Avahi gives none, a plain suffix still makes the name differ from the one that was taken.
std::string alternativeName(const std::string& name) {
  char* next = avahi_alternative_service_name(name.c_str());
  if (!next) return name + " #2";
  std::string result = next;
  avahi_free(next);
  return result;
}

}  // namespace

// Example: 62 ASCII bytes and a two-byte character make 64 bytes. The cut starts at 63, finds that
// character's second byte there, steps back to 62 and keeps the 62 ASCII bytes.
std::optional<std::string> serviceNameWithinLabel(std::string_view wanted) {
  if (wanted.size() > kLabelBytes) {
    std::size_t end = kLabelBytes;
    // Step back over continuation bytes so the cut falls before a character's first byte.
    while (end > 0 && (static_cast<unsigned char>(wanted[end]) & 0xC0) == 0x80) --end;
    wanted = wanted.substr(0, end);
  }
  // Reached by an empty input, and by one whose first 64 bytes are all continuation bytes, where
  // the cut walks back to 0.
  if (wanted.empty()) return std::nullopt;
  return std::string(wanted);
}

struct AvahiServicePublisher::Impl {
  Impl(std::string type, std::optional<std::string> wanted)
      : serviceType(std::move(type)),
        wantedName(std::move(wanted)),
        log(log::logger("bonjour")),
        loop(log, "the service is not announced",
             {[this](AvahiClient* client) {
                const char* host = avahi_client_get_host_name_fqdn(client);
                announceHostName(host ? std::optional<std::string>(host) : std::nullopt);
                reconcile();
              },
              [this] {
                // This also clears `registered`, so the next reconcile() sees a difference from
                // `desired` and announces again.
                dropGroup();
                announceHostName(std::nullopt);
              }}) {}

  // Everything below the lock belongs to the Avahi thread once it runs.
  const std::string serviceType;
  const std::optional<std::string> wantedName;
  const log::LoggerPtr log;

  std::mutex mutex;
  // Holds no value when nothing should be announced. It outlasts failures and daemon restarts,
  // which clear only `registered`.
  std::optional<Announcement> desired;  // under mutex
  std::optional<std::string> hostName;  // under mutex
  std::function<void(std::optional<std::string>)> hostNameChanged;  // under mutex

  // The follower is copied under the lock and called outside it, so it may call publish() or
  // followHostName() without deadlocking. An unchanged name is not reported again.
  void announceHostName(std::optional<std::string> name) {
    std::function<void(std::optional<std::string>)> tell;
    {
      std::lock_guard lock(mutex);
      if (hostName == name) return;
      hostName = name;
      tell = hostNameChanged;
    }
    if (tell) tell(std::move(name));
  }

  AvahiClientLoop loop;
  int wakeFd = -1;
  AvahiWatch* wakeWatch = nullptr;
  AvahiEntryGroup* group = nullptr;
  std::optional<Announcement> registered;  // what the group holds, committed or on its way
  std::string name;                        // the name in use; empty until the first registration
  // Counts renames for one request, whether the collision shows up while adding the service or
  // later in the group's state.
  int alternativesTaken = 0;

  bool start() {
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0) {
      log->error("service announcements are off: eventfd failed ({})", std::strerror(errno));
      return false;
    }
    if (!loop.valid()) {
      log->error("service announcements are off: the Avahi event loop could not be made");
      return false;
    }
    // The watch is added before the thread starts, so the loop is not changed from two threads at
    // once.
    wakeWatch = loop.api()->watch_new(loop.api(), wakeFd, AVAHI_WATCH_IN, &Impl::onWake, this);
    if (!wakeWatch || !loop.start()) {
      log->error("service announcements are off: the Avahi event loop could not start");
      return false;
    }
    return true;
  }

  // Stops the Avahi thread first; everything after runs on the caller's thread alone.
  void release() {
    // Freeing the client also frees its group, which takes the service off the network.
    loop.stop();
    // Only forgotten here: the client has already freed it, and freeing it again would be a double
    // free.
    group = nullptr;
    if (wakeWatch) loop.api()->watch_free(wakeWatch);
    wakeWatch = nullptr;
    if (wakeFd >= 0) ::close(wakeFd);
    // After a failed start both the constructor and the destructor call release(); the cleared
    // fields keep the second call from freeing the watch or closing the descriptor twice.
    wakeFd = -1;
  }

  void wake() {
    if (wakeFd < 0) return;
    std::uint64_t one = 1;
    // The counter only saturates after 2^64 - 2 wakes; a failed write leaves an earlier wake pending.
    [[maybe_unused]] auto written = ::write(wakeFd, &one, sizeof one);
  }

  static void onWake(AvahiWatch*, int fd, AvahiWatchEvent, void* userdata) {
    std::uint64_t count = 0;
    // Reading sets the counter back to zero, so the descriptor stays unreadable until the next
    // wake. Three publishes before this read give a count of 3 and a single reconcile() with the
    // last request.
    [[maybe_unused]] auto got = ::read(fd, &count, sizeof count);
    static_cast<Impl*>(userdata)->reconcile();
  }

  void dropGroup() {
    if (group) avahi_entry_group_free(group);
    group = nullptr;
    registered.reset();
  }

  std::optional<Announcement> wanted() {
    std::lock_guard lock(mutex);
    return desired;
  }

  // Brings the daemon's entry group in line with what the caller last asked for.
  void reconcile() {
    if (!loop.isRunning()) return;
    auto want = wanted();
    // Publishing the same port and TXT again leaves a live group alone. A failed attempt has
    // cleared `registered`, so the same request is tried again at the next wake or client
    // callback.
    if (want == registered && (group || !want)) return;
    if (!want) {
      // Resetting takes the service off the network but keeps the group for a later publish().
      if (group) avahi_entry_group_reset(group);
      registered.reset();
      log->info("withdrew the service \"{}\"", name);
      return;
    }
    if (!group) {
      group = avahi_entry_group_new(loop.client(), &Impl::onGroupState, this);
      if (!group) {
        log->error("the service cannot be announced: {}", avahi_strerror(avahi_client_errno(loop.client())));
        return;
      }
    }
    // Set before registering, because registerService() reads the port and TXT entries from it and
    // clears it on failure.
    registered = want;
    alternativesTaken = 0;
    registerService();
  }

  // Needs `group` and `registered` set. The reset empties the group first, so a changed port or a
  // new name replaces the old entry instead of joining it.
  void registerService() {
    avahi_entry_group_reset(group);
    // Chosen once and then kept, so a later publish() or a restarted daemon starts from the
    // alternative already taken.
    if (name.empty()) name = initialName();
    StringList txt;
    for (const auto& [key, value] : registered->txt)
      txt.reset(avahi_string_list_add_pair(txt.release(), key.c_str(), value.c_str()));
    // Adding prepends; keep the caller's order on the wire.
    txt.reset(avahi_string_list_reverse(txt.release()));
    for (;;) {
      int result = avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                        AvahiPublishFlags(0), name.c_str(), serviceType.c_str(),
                                                        nullptr, nullptr, registered->port, txt.get());
      // A collision reported here is with a name this daemon already holds; one with another host
      // arrives later in groupStateChanged().
      if (result == AVAHI_ERR_COLLISION && takeAlternativeName()) continue;
      if (result == AVAHI_ERR_INVALID_SERVICE_NAME && wantedName) {
        const char* host = avahi_client_get_host_name(loop.client());
        // Without the comparison, a refused host name would be tried again forever.
        if (host && name != host) {
          log->warn("Avahi refuses the service name \"{}\"; using the host name", name);
          name = host;
          continue;
        }
      }
      if (result < 0) {
        log->error("the service cannot be announced: {}", avahi_strerror(result));
        registered.reset();
        return;
      }
      break;
    }
    // Success only means that the daemon has begun to claim the name; the outcome comes through
    // groupStateChanged().
    if (int result = avahi_entry_group_commit(group); result < 0) {
      log->error("the service cannot be announced: {}", avahi_strerror(result));
      registered.reset();
    }
  }

  std::string initialName() {
    if (wantedName)
      if (auto fitting = serviceNameWithinLabel(*wantedName)) return *fitting;
    const char* host = avahi_client_get_host_name(loop.client());
    return host ? host : "";
  }

  // Avahi's counting takes "Studio" to "Studio #2" on the first call and "Studio #51" on the
  // fiftieth; the next call returns false and leaves the name as it is.
  bool takeAlternativeName() {
    if (++alternativesTaken > kMostAlternatives) return false;
    auto next = alternativeName(name);
    log->info("the service name \"{}\" is taken; trying \"{}\"", name, next);
    name = std::move(next);
    return true;
  }

  static void onGroupState(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
    static_cast<Impl*>(userdata)->groupStateChanged(g, state);
  }

  void groupStateChanged(AvahiEntryGroup* g, AvahiEntryGroupState state) {
    // Avahi can call back from inside avahi_entry_group_new(), before `group` is assigned, and
    // after a withdrawal, when `registered` is empty and must not be read.
    if (g != group || !registered) return;
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        log->info("announced \"{}\" ({}) on port {}", name, serviceType, registered->port);
        break;
      case AVAHI_ENTRY_GROUP_COLLISION:
        if (takeAlternativeName()) {
          registerService();
        } else {
          log->error("the service is not announced: every name tried was taken");
          dropGroup();
        }
        break;
      case AVAHI_ENTRY_GROUP_FAILURE:
        log->error("the service announcement failed: {}", avahi_strerror(avahi_client_errno(loop.client())));
        dropGroup();
        break;
      case AVAHI_ENTRY_GROUP_UNCOMMITED:
      case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
  }
};

AvahiServicePublisher::AvahiServicePublisher(std::string serviceType, std::optional<std::string> serviceName)
    : impl_(std::make_unique<Impl>(std::move(serviceType), std::move(serviceName))) {
  // After a failed start the object stays usable: publish() still records the request, and wake()
  // returns early without a descriptor.
  if (!impl_->start()) impl_->release();
}

AvahiServicePublisher::~AvahiServicePublisher() {
  impl_->release();
}

void AvahiServicePublisher::publish(std::uint16_t port, std::map<std::string, std::string> txt) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->desired = Announcement{port, std::move(txt)};
  }
  impl_->wake();
}

void AvahiServicePublisher::followHostName(std::function<void(std::optional<std::string>)> changed) {
  std::optional<std::string> now;
  {
    // Storing the follower and reading the name under one lock leaves no gap in which a change
    // could go unreported.
    std::lock_guard lock(impl_->mutex);
    impl_->hostNameChanged = changed;
    now = impl_->hostName;
  }
  if (changed) changed(std::move(now));
}

void AvahiServicePublisher::withdraw() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->desired.reset();
  }
  impl_->wake();
}

}  // namespace jx::net
