#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/net/SocketInternals.h"
#include "support/RawClient.h"
#include "support/TestSupport.h"

namespace jx::net {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

TEST(TcpListener, EndpointText) {
  struct Case {
    const char* address;
    std::uint16_t port;
    const char* expected;
  };
  const Case cases[] = {
      {"192.168.1.20", 443, "192.168.1.20:443"},
      {"::ffff:192.168.1.20", 443, "192.168.1.20:443"},  // an IPv4 peer of a dual-stack socket
      {"::1", 8080, "::1:8080"},
      {"fd00::2", 1, "fd00::2:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(endpointText(tcp::endpoint(make_address(c.address), c.port)), c.expected);
}

// Records the listener's states in order.
struct States {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<TcpListener::State> seen;
  std::error_code lastError;

  TcpListener::StateHandler handler() {
    return [this](TcpListener::State state, std::error_code error) {
      std::lock_guard lock(mutex);
      seen.push_back(state);
      lastError = error;
      changed.notify_all();
    };
  }
  bool waitForCount(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= count; });
  }
};

TEST(TcpListener, ReadyThenCancelledAndEachReportedOnce) {
  ThreadPool pool(2);
  States states;
  auto listener = TcpListener::make({.address = "127.0.0.1"}, 0);
  listener->setStateHandler(states.handler());
  listener->start(pool.makeStrand());
  ASSERT_TRUE(states.waitForCount(1));
  EXPECT_NE(listener->port(), 0);
  listener->cancel();
  listener->cancel();
  ASSERT_TRUE(states.waitForCount(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard lock(states.mutex);
  EXPECT_EQ(states.seen, (std::vector{TcpListener::State::ready, TcpListener::State::cancelled}));
}

TEST(TcpListener, CancelledBeforeStartNeverBinds) {
  ThreadPool pool(2);
  States states;
  auto listener = TcpListener::make({.address = "127.0.0.1"}, 0);
  listener->setStateHandler(states.handler());
  listener->cancel();
  listener->start(pool.makeStrand());
  ASSERT_TRUE(states.waitForCount(1));
  std::lock_guard lock(states.mutex);
  EXPECT_EQ(states.seen, std::vector{TcpListener::State::cancelled});
  EXPECT_EQ(listener->port(), 0);
}

// A listener given an address is reachable there only: 127.0.0.2 is loopback too, but another address.
TEST(TcpListener, AListenerWithAnAddressAcceptsOnThatAddressOnly) {
  ThreadPool pool(2);
  States states;
  auto listener = TcpListener::make({.address = "127.0.0.1"}, 0);
  listener->setStateHandler(states.handler());
  listener->start(pool.makeStrand());
  ASSERT_TRUE(states.waitForCount(1));
  {
    std::lock_guard lock(states.mutex);
    ASSERT_EQ(states.seen.front(), TcpListener::State::ready);
  }
  auto connects = [&](const char* address) {
    boost::asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect(tcp::endpoint(make_address(address), listener->port()), error);
    return !error;
  };
  EXPECT_TRUE(connects("127.0.0.1"));
  EXPECT_FALSE(connects("127.0.0.2"));
  listener->cancel();
  ASSERT_TRUE(states.waitForCount(2));
}

TEST(TcpListener, AnAddressThatIsNotOneFailsTheStart) {
  ThreadPool pool(2);
  States states;
  auto listener = TcpListener::make({.address = "localhost"}, 0);
  listener->setStateHandler(states.handler());
  listener->start(pool.makeStrand());
  ASSERT_TRUE(states.waitForCount(1));
  std::lock_guard lock(states.mutex);
  EXPECT_EQ(states.seen, std::vector{TcpListener::State::failed});
  EXPECT_TRUE(states.lastError);
  EXPECT_EQ(listener->port(), 0);
}

TEST(ConnectionLimiter, NetworkOfAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.7:5000", "192.0.2.7"},
      {"[::ffff:192.0.2.7]:5000", "192.0.2.7"},  // an IPv4 peer of a dual-stack socket counts as IPv4
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd:443", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1:443", "2001:db8:1:2::/64"},  // one host's many addresses are one network
      {"2001:db8:1:3::1:443", "2001:db8:1:3::/64"},
      {"[fe80::1]:8080", "fe80::/64"},
      {"::1:8080", "::/64"},
      {"a peer:1", "a peer"},
  };
  for (const auto& [address, network] : cases) EXPECT_EQ(networkOfAddress(address), network) << address;
}

TEST(ConnectionLimiter, PlacesPerNetworkAndInAllComeBackWithTheirHolders) {
  auto limiter = ConnectionLimiter::make({.perNetwork = 2, .total = 4});
  auto first = limiter->admit("192.0.2.1:1");
  auto second = limiter->admit("192.0.2.1:2");
  EXPECT_TRUE(first && second);
  EXPECT_FALSE(limiter->admit("192.0.2.1:3")) << "a third from one address";
  auto v6 = limiter->admit("2001:db8::1:5");
  auto v6Again = limiter->admit("2001:db8::ffff:6");
  EXPECT_TRUE(v6 && v6Again);
  EXPECT_FALSE(limiter->admit("2001:db8::abcd:7")) << "a third from one /64";
  EXPECT_FALSE(limiter->admit("198.51.100.1:1")) << "every place is taken";
  EXPECT_EQ(limiter->count(), 4u);
  EXPECT_EQ(limiter->refused(), 3u);

  first.reset();
  EXPECT_EQ(limiter->count("192.0.2.1:9"), 1u);
  auto other = limiter->admit("198.51.100.1:1");
  EXPECT_TRUE(other) << "a place that was given back is free again";
  EXPECT_FALSE(limiter->admit("198.51.100.2:1"));

  limiter.reset();
  other.reset();  // a place outliving its limiter goes back to nobody
}

// A listener on loopback whose accepted connections the test holds.
struct Accepting {
  explicit Accepting(ListenerParameters parameters, std::function<void(AcceptedSocket&)> check = {}) {
    listener = TcpListener::make(std::move(parameters), 0);
    listener->setStateHandler(states.handler());
    listener->setNewConnectionHandler([this, check](AcceptedSocket socket) {
      if (check) check(socket);
      std::lock_guard lock(mutex);
      accepted.push_back(std::move(socket));
      ++total;
      changed.notify_all();
    });
    listener->start(pool.makeStrand());
    EXPECT_TRUE(states.waitForCount(1));
  }
  ~Accepting() { listener->cancel(); }
  bool waitForAccepted(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return total >= count; });
  }
  std::size_t acceptedCount() {
    std::lock_guard lock(mutex);
    return total;
  }

  ThreadPool pool{2};
  States states;
  std::shared_ptr<TcpListener> listener;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<AcceptedSocket> accepted;
  std::size_t total = 0;  // accepted so far, also those let go since
};

TEST(TcpListener, ConnectionsPastTheLimitAreClosedAtAcceptAndAGivenBackPlaceIsTakenAgain) {
  test::LogCapture log;
  ListenerParameters parameters;
  parameters.limiter = ConnectionLimiter::make({.perNetwork = 2, .total = 3});
  Accepting server(std::move(parameters));
  const auto port = server.listener->port();

  test::RawClient first(port), second(port), third(port);
  ASSERT_TRUE(server.waitForAccepted(2));
  EXPECT_TRUE(third.waitForClose()) << "a third connection from one address";
  test::RawClient elsewhere(port, 0, "127.0.0.2");
  ASSERT_TRUE(server.waitForAccepted(3)) << "another address still connects";
  test::RawClient overTotal(port, 0, "127.0.0.3");
  EXPECT_TRUE(overTotal.waitForClose()) << "every place is taken";
  EXPECT_EQ(server.acceptedCount(), 3u);
  EXPECT_TRUE(log.contains("refused 1 connection (the last from 127.0.0.1:")) << "the first refusal is logged";
  EXPECT_FALSE(log.contains("127.0.0.3")) << "refusals in a burst share one line";

  {
    std::lock_guard lock(server.mutex);
    server.accepted.pop_front();  // the connection ends and gives its place back
  }
  test::RawClient again(port);
  ASSERT_TRUE(server.waitForAccepted(4));
}

TEST(TcpListener, AConnectionWhoseSetUpFailsIsLoggedAndThePortGoesOnAccepting) {
  test::LogCapture log;
  std::atomic<int> calls{0};
  Accepting server({}, [&](AcceptedSocket&) {
    if (calls++ == 0) throw std::runtime_error("SSL_new failed");
  });
  test::RawClient first(server.listener->port());
  EXPECT_TRUE(first.waitForClose());
  for (int wait = 0; wait < 100 && !log.contains("could not be set up: SSL_new failed"); ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(log.contains("could not be set up: SSL_new failed"));
  test::RawClient second(server.listener->port());
  EXPECT_TRUE(server.waitForAccepted(1));
}

TEST(TcpListener, AcceptedConnectionsProbeTheirPeerAndBoundUnacknowledgedData) {
  Accepting server({});
  test::RawClient peer(server.listener->port());
  ASSERT_TRUE(server.waitForAccepted(1));
  std::lock_guard lock(server.mutex);
  const int fd = server.accepted.front().impl().socket.native_handle();
  auto option = [fd](int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    ::getsockopt(fd, level, name, &value, &length);
    return value;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), kKeepAliveIdle.count());
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), kKeepAliveInterval.count());
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), kKeepAliveProbes);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT),
            std::chrono::duration_cast<std::chrono::milliseconds>(kUnacknowledgedDataTimeout).count());
  EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);
}

}  // namespace
}  // namespace jx::net
