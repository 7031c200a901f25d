#pragma once
// The Avahi client that the publisher and the browser share the handling of: a threaded event loop of its
// own and a client that keeps connecting. Without the daemon the client waits for it; without the system bus
// it tries again, from one second doubling to a minute; after a failure it connects anew. What the owner
// made on the client is announced void (`lost`) and made again once the daemon answers (`running`).

#include <avahi-client/client.h>
#include <avahi-common/thread-watch.h>

#include <functional>
#include <string>

#include "core/Log.h"

namespace jx::net {

class AvahiClientLoop {
 public:
  struct Handlers {
    // The daemon answers: make what the owner keeps on `client`. On the loop's thread.
    std::function<void(AvahiClient* client)> running;
    // The objects made on the client are gone or about to be: drop them. On the loop's thread.
    std::function<void()> lost;
    // The daemon cannot be reached (no system bus, no daemon on it, or the connection failed); the loop
    // keeps trying. Optional; on the loop's thread.
    std::function<void()> unreachable = {};
  };

  // Makes the loop without starting it. `unavailable` begins the log lines that say the owner's work is off
  // ("the service is not announced").
  AvahiClientLoop(log::LoggerPtr log, std::string unavailable, Handlers handlers);
  // Stops the loop, then frees the client and the loop.
  ~AvahiClientLoop();
  AvahiClientLoop(const AvahiClientLoop&) = delete;
  AvahiClientLoop& operator=(const AvahiClientLoop&) = delete;

  // False when the loop could not be made; the owner's watches and timeouts go on `api()` before `start`.
  bool valid() const { return api_ != nullptr; }
  const AvahiPoll* api() const { return api_; }
  // Starts the loop's thread, which connects at once; false (logged by the caller) when it cannot.
  bool start();
  // Ends the loop's thread and frees the client (and with it everything made on it). After this the owner's
  // watches may be freed on the caller's thread. Further calls do nothing.
  void stop();

  // The connected client, or none; on the loop's thread.
  AvahiClient* client() const { return client_; }
  bool isRunning() const { return client_ && avahi_client_get_state(client_) == AVAHI_CLIENT_S_RUNNING; }

 private:
  static void onConnectTimer(AvahiTimeout*, void* userdata);
  static void onClientState(AvahiClient* client, AvahiClientState state, void* userdata);
  void connect();
  void retryLater();
  void clientStateChanged(AvahiClient* client, AvahiClientState state);
  void tellUnreachable() const {
    if (handlers_.unreachable) handlers_.unreachable();
  }

  const log::LoggerPtr log_;
  const std::string unavailable_;
  const Handlers handlers_;
  AvahiThreadedPoll* poll_ = nullptr;
  const AvahiPoll* api_ = nullptr;
  AvahiTimeout* connectTimer_ = nullptr;
  AvahiClient* client_ = nullptr;
  bool started_ = false;
  unsigned retryMillis_;
  bool reportedUnreachable_ = false;
};

}  // namespace jx::net
