#include "platform/net/AvahiClientLoop.h"

#include <avahi-common/error.h>
#include <avahi-common/timeval.h>

#include <algorithm>

namespace jx::net {

namespace {

// Reconnection attempts while the system bus cannot be reached: from one second, doubling to a minute.
constexpr unsigned kFirstRetryMillis = 1000;
constexpr unsigned kLastRetryMillis = 60000;

}  // namespace

AvahiClientLoop::AvahiClientLoop(log::LoggerPtr log, std::string unavailable, Handlers handlers)
    : log_(std::move(log)),
      unavailable_(std::move(unavailable)),
      handlers_(std::move(handlers)),
      retryMillis_(kFirstRetryMillis) {
  poll_ = avahi_threaded_poll_new();
  if (!poll_) return;
  const AvahiPoll* api = avahi_threaded_poll_get(poll_);
  timeval now{};
  connectTimer_ = api->timeout_new(api, avahi_elapse_time(&now, 0, 0), &AvahiClientLoop::onConnectTimer, this);
  if (connectTimer_) api_ = api;
}

AvahiClientLoop::~AvahiClientLoop() {
  stop();
  if (connectTimer_) avahi_threaded_poll_get(poll_)->timeout_free(connectTimer_);
  if (poll_) avahi_threaded_poll_free(poll_);
}

bool AvahiClientLoop::start() {
  if (!valid() || avahi_threaded_poll_start(poll_) < 0) return false;
  started_ = true;
  return true;
}

void AvahiClientLoop::stop() {
  if (started_) avahi_threaded_poll_stop(poll_);
  started_ = false;
  if (client_) avahi_client_free(client_);
  client_ = nullptr;
}

void AvahiClientLoop::onConnectTimer(AvahiTimeout*, void* userdata) {
  static_cast<AvahiClientLoop*>(userdata)->connect();
}

void AvahiClientLoop::connect() {
  api_->timeout_update(connectTimer_, nullptr);
  if (client_) {
    handlers_.lost();
    avahi_client_free(client_);
    client_ = nullptr;
  }
  int error = 0;
  // Without the daemon the client waits for it (CONNECTING); only a missing system bus fails here.
  AvahiClient* made = avahi_client_new(api_, AVAHI_CLIENT_NO_FAIL, &AvahiClientLoop::onClientState, this, &error);
  if (!made) {
    if (!reportedUnreachable_)
      log_->warn("{}: the Avahi daemon cannot be reached ({}); trying again", unavailable_, avahi_strerror(error));
    reportedUnreachable_ = true;
    tellUnreachable();
    retryLater();
    return;
  }
  client_ = made;
  if (avahi_client_get_state(client_) == AVAHI_CLIENT_S_RUNNING) handlers_.running(client_);
}

void AvahiClientLoop::retryLater() {
  timeval when{};
  api_->timeout_update(connectTimer_, avahi_elapse_time(&when, retryMillis_, 0));
  retryMillis_ = std::min(retryMillis_ * 2, kLastRetryMillis);
}

void AvahiClientLoop::onClientState(AvahiClient* client, AvahiClientState state, void* userdata) {
  static_cast<AvahiClientLoop*>(userdata)->clientStateChanged(client, state);
}

void AvahiClientLoop::clientStateChanged(AvahiClient* client, AvahiClientState state) {
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      if (reportedUnreachable_) log_->info("the Avahi daemon is reachable again");
      reportedUnreachable_ = false;
      retryMillis_ = kFirstRetryMillis;
      // Called from inside avahi_client_new too, before `client_` is set.
      client_ = client;
      handlers_.running(client);
      break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
      // The daemon is (re)claiming its host name; the owner's objects come back once it runs.
      handlers_.lost();
      break;
    case AVAHI_CLIENT_CONNECTING:
      if (!reportedUnreachable_) log_->warn("{}: waiting for the Avahi daemon", unavailable_);
      reportedUnreachable_ = true;
      handlers_.lost();
      tellUnreachable();
      break;
    case AVAHI_CLIENT_FAILURE:
      log_->warn("the connection to the Avahi daemon failed ({}); connecting again",
                 avahi_strerror(avahi_client_errno(client)));
      reportedUnreachable_ = true;
      handlers_.lost();
      tellUnreachable();
      // The client cannot be freed inside its own callback; the timer replaces it.
      retryLater();
      break;
  }
}

}  // namespace jx::net
