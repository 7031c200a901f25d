#include "platform/net/NetworkPathMonitor.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/Log.h"

namespace jx::net {

struct NetworkPathMonitor::Impl {
  explicit Impl(Executor queue) : descriptor(queue) {}
  asio::posix::stream_descriptor descriptor;
  std::function<void()> onChange;
};

namespace {

// A netlink socket joined to the groups that report links, addresses and IPv4 routes coming and going.
int openRouteSocket() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // Routes too: whether a veth counts as the LAN depends on the default route.
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

template <class Impl>
Task<void> readNotifications(std::shared_ptr<Impl> impl) {
  std::array<char, 16384> buffer;
  for (;;) {
    auto [ec] = co_await impl->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                                     asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Drain what has arrived: one call of the handler per batch, however many messages it held.
    bool any = false;
    for (;;) {
      auto got = ::recv(impl->descriptor.native_handle(), buffer.data(), buffer.size(), 0);
      if (got > 0) {
        any = true;
        continue;
      }
      // ENOBUFS: notifications were lost, so something changed all the same.
      if (got < 0 && errno == ENOBUFS) {
        any = true;
        continue;
      }
      break;
    }
    if (any && impl->onChange) impl->onChange();
  }
}

}  // namespace

NetworkPathMonitor::NetworkPathMonitor(Executor queue) : impl_(std::make_shared<Impl>(std::move(queue))) {}

NetworkPathMonitor::~NetworkPathMonitor() { cancel(); }

bool NetworkPathMonitor::start(std::function<void()> onChange) {
  int fd = openRouteSocket();
  if (fd < 0) {
    log::logger("network")->warn("network changes cannot be followed: {}", std::strerror(errno));
    return false;
  }
  impl_->onChange = std::move(onChange);
  impl_->descriptor.assign(fd);
  spawnDetached(impl_->descriptor.get_executor(), readNotifications(impl_), "network path monitor");
  return true;
}

void NetworkPathMonitor::cancel() {
  asio::post(impl_->descriptor.get_executor(), [impl = impl_] {
    boost::system::error_code ignored;
    impl->descriptor.close(ignored);
  });
}

}  // namespace jx::net
