#pragma once
// Tells when the machine's network changes: an rtnetlink socket of its own, subscribed to link, address and
// IPv4 route notifications, read on a serial queue of its own. Each batch of notifications calls the handler
// once, on that queue; the handler decides what to re-read.

#include <functional>
#include <memory>

#include "core/Executors.h"

namespace jx::net {

class NetworkPathMonitor {
 public:
  // `queue` is where notifications are read and the handler runs (a strand of the pool).
  explicit NetworkPathMonitor(Executor queue);
  // Cancels the reading; a handler already running finishes first.
  ~NetworkPathMonitor();
  NetworkPathMonitor(const NetworkPathMonitor&) = delete;
  NetworkPathMonitor& operator=(const NetworkPathMonitor&) = delete;

  // Opens the socket and begins reading; the handler is set before. False (logged) when no netlink socket
  // can be opened: then the handler is never called.
  bool start(std::function<void()> onChange);
  void cancel();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace jx::net
