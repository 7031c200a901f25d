#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/net/SocketInternals.h"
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

}  // namespace
}  // namespace jx::net
