/*
 * Checks a TCP listener and the limiter that shares out places among its connections. Listener
 * tests set a state handler, start on a strand of a thread pool and then block until the reports
 * they expect have arrived, since those come from pool threads. Limiter tests run on the test's
 * own thread and keep the places they are given, because dropping one hands it back. The later
 * tests join the two: clients connect from several loopback addresses while the test reads the
 * limiter's counters and the captured log.
 */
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

// IPv6 endpoints are written without brackets, so the port is whatever follows the last colon:
// "::1" with port 8080 gives "::1:8080". The limiter's address cases further down take text of
// this same form.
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
  // Guards the recorded states and the last error, which pool threads write while the test thread
  // reads.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<TcpListener::State> seen;
  // Belongs to the latest report only, as each report overwrites it.
  std::error_code lastError;

  // The returned handler keeps a pointer to this object, so the object must outlive the last
  // report the listener makes.
  TcpListener::StateHandler handler() {
    return [this](TcpListener::State state, std::error_code error) {
      std::lock_guard lock(mutex);
      seen.push_back(state);
      lastError = error;
      changed.notify_all();
    };
  }
  // Waits for at least `count` reports since the start, not for new ones, so a report that came
  // before the call still counts. Gives false after ten seconds. It locks the mutex itself, so a
  // caller must not already hold it.
  bool waitForCount(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= count; });
  }
};

TEST(TcpListener, ReadyThenCancelledAndEachReportedOnce) {
  ThreadPool pool(2);
  States states;
  // Port 0 lets the system pick a free port, so tests can run side by side; the port picked can be
  // read once ready has been reported.
  auto listener = TcpListener::make({.address = "127.0.0.1"}, 0);
  listener->setStateHandler(states.handler());
  listener->start(pool.makeStrand());
  ASSERT_TRUE(states.waitForCount(1));
  EXPECT_NE(listener->port(), 0);
  listener->cancel();
  listener->cancel();
  ASSERT_TRUE(states.waitForCount(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a second cancellation to show
  // Taken only after the last wait, which locks the same mutex.
  std::lock_guard lock(states.mutex);
  EXPECT_EQ(states.seen, (std::vector{TcpListener::State::ready, TcpListener::State::cancelled}));
}

// The port staying 0 shows that no socket was bound, and the single recorded state shows that
// ready was never reported on the way.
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
    // The lock ends with this block: the cancelled report and the wait for it at the end of the
    // test both need the mutex.
    std::lock_guard lock(states.mutex);
    ASSERT_EQ(states.seen.front(), TcpListener::State::ready);
  }
  // A blocking connect needs no running io_context, so each call makes its own. The socket closes
  // on return, and only whether the connect succeeded is kept.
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

// A host name is not resolved: "localhost" does not parse as an address, and the failure reaches
// the state handler with an error set instead of being thrown from start.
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

// The port is cut off at the last colon, brackets or not, so "::1:8080" is ::1 with port 8080
// although the whole text would also parse as an IPv6 address. Addresses come back in their
// shortest spelling, so "2001:db8:1:2:0::1" and "2001:db8:1:2::1" count as one. Text that is no
// address is kept as it stands, without its port.
TEST(ConnectionLimiter, NetworkOfAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.7:5000", "192.0.2.7"},
      {"[::ffff:192.0.2.7]:5000", "192.0.2.7"},  // an IPv4 peer of a dual-stack socket counts as IPv4
      // Every host of an IPv6 LAN shares its /64: each address counts for itself.
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd:443", "2001:db8:1:2:aaaa:bbbb:cccc:dddd"},
      {"2001:db8:1:2::1:443", "2001:db8:1:2::1"},
      {"[2001:db8:1:2:0::1]:443", "2001:db8:1:2::1"},
      {"[fe80::1]:8080", "fe80::1"},
      {"::1:8080", "::1"},
      {"a peer:1", "a peer"},
  };
  for (const auto& [address, network] : cases) EXPECT_EQ(networkOfAddress(address), network) << address;
}

// Follows one limiter, with two unproven places per address and four in all, through refusal,
// proof, eviction and return. The steps build on each other: every count below depends on the
// places still held at that point.
TEST(ConnectionLimiter, UnprovenPlacesPerAddressAndInAllComeBackWithTheirHolders) {
  auto limiter = ConnectionLimiter::make({.perNetwork = 2, .total = 4});
  auto first = limiter->admit("192.0.2.1:1");
  auto second = limiter->admit("192.0.2.1:2");
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(limiter->admit("192.0.2.1:3")) << "a third unproven one from one address";
  // Leaves one unproven place at this address, so the next admission fits the share of two again.
  first->prove();
  auto third = limiter->admit("192.0.2.1:3");
  EXPECT_TRUE(third) << "a proven connection no longer counts against its address's share";
  auto v6 = limiter->admit("2001:db8::1:5");
  ASSERT_TRUE(v6);
  EXPECT_EQ(limiter->count(), 4u);
  // The port in the query plays no part. Proven places are included: one proven and two unproven
  // make three.
  EXPECT_EQ(limiter->count("192.0.2.1:9"), 3u);

  // Full: a newcomer from elsewhere takes the place of the oldest unproven connection of the address that
  // holds the most; the proven one is never taken.
  int evictions = 0;
  second->onEvicted([&] { ++evictions; });
  first->onEvicted([&] { ADD_FAILURE() << "a proven place was taken"; });
  auto newcomer = limiter->admit("198.51.100.1:1");
  EXPECT_TRUE(newcomer);
  EXPECT_EQ(evictions, 1);
  EXPECT_EQ(limiter->evicted(), 1u);
  EXPECT_EQ(limiter->count(), 4u);
  // Every address now holds one unproven place: none gives its place to another.
  EXPECT_FALSE(limiter->admit("198.51.100.2:1"));
  // This address has one place of its two, so its share is not what stops it: the limiter is full
  // and no address holds more unproven places than another.
  EXPECT_FALSE(limiter->admit("198.51.100.1:2")) << "nor to one more from the newcomer's address";
  EXPECT_EQ(limiter->refused(), 3u);

  second.reset();
  EXPECT_EQ(limiter->count(), 4u) << "an evicted place is not given back twice";
  bool late = false;
  auto evictedAgain = [&] { late = true; };
  third->onEvicted(evictedAgain);
  // Frees a proven place, bringing the count from four to three, so the next admission needs no
  // eviction and `third` keeps its place.
  first.reset();
  EXPECT_EQ(limiter->count(), 3u);
  auto other = limiter->admit("198.51.100.2:1");
  EXPECT_TRUE(other) << "a place that was given back is free again";
  EXPECT_FALSE(late);

  limiter.reset();
  other.reset();  // a place outliving its limiter goes back to nobody
}

TEST(ConnectionLimiter, AFloodFromManyAddressesNeverKeepsOutANewcomer) {
  auto limiter = ConnectionLimiter::make({.perNetwork = 32, .total = 512});
  // Keeps the flood's places alive; a place let go would return to the limiter and it would never
  // fill.
  std::deque<ConnectionLimiter::Slot> flood;
  // Fifty addresses, each reopening whatever is closed, many times over the total.
  for (int round = 0; round < 40; ++round)
    for (int address = 1; address <= 50; ++address)
      if (auto place = limiter->admit("10.0.0." + std::to_string(address) + ":1")) flood.push_back(std::move(place));
  // Fifty addresses could hold 1600 places by their shares alone, so it is the total that stops
  // them.
  EXPECT_EQ(limiter->count(), 512u);
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto viewer = limiter->admit("192.0.2." + std::to_string(attempt) + ":1");
    ASSERT_TRUE(viewer) << attempt;
    // The flood goes on while the viewer pairs: its place is never the one taken.
    bool evicted = false;
    viewer->onEvicted([&] { evicted = true; });
    // With about 512 places spread over fifty addresses, some address holds at least ten, far more
    // than the viewer's single one, so room for these attempts comes from the flood itself.
    for (int address = 1; address <= 50; ++address)
      if (auto place = limiter->admit("10.0.0." + std::to_string(address) + ":2")) flood.push_back(std::move(place));
    EXPECT_FALSE(evicted);
    viewer->prove();
  }
}

// A listener on loopback whose accepted connections the test holds.
struct Accepting {
  // Both handlers are set before the start, so no early state or connection is missed. `check`
  // runs on a pool thread before the connection is counted, and may throw to make its set-up fail.
  explicit Accepting(ListenerParameters parameters, std::function<void(AcceptedSocket&)> check = {}) {
    listener = TcpListener::make(std::move(parameters), 0);
    listener->setStateHandler(states.handler());
    listener->setNewConnectionHandler([this, check](AcceptedSocket socket) {
      // Runs before the lock is taken and before anything is stored: if it throws, the connection
      // is neither kept nor counted.
      if (check) check(socket);
      std::lock_guard lock(mutex);
      accepted.push_back(std::move(socket));
      ++total;
      changed.notify_all();
    });
    listener->start(pool.makeStrand());
    // An EXPECT, because the ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(states.waitForCount(1));
  }
  // The pool stops before the states and sockets go: the cancelled state is reported on one of its threads.
  ~Accepting() {
    listener->cancel();
    pool.join();
  }
  // Counts connections accepted since the start, so one that the limiter has since evicted still
  // counts.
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

TEST(TcpListener, ConnectionsPastTheLimitAreRefusedOrTakeAFloodersPlaceAndTheCountsAreLoggedWithinASecond) {
  test::LogCapture log;
  ListenerParameters parameters;
  auto limiter = ConnectionLimiter::make({.perNetwork = 2, .total = 3});
  parameters.limiter = limiter;
  Accepting server(std::move(parameters));
  const auto port = server.listener->port();

  test::RawClient first(port), second(port), third(port);
  ASSERT_TRUE(server.waitForAccepted(2));
  EXPECT_TRUE(third.waitForClose()) << "a third connection from one address";
  test::RawClient elsewhere(port, 0, "127.0.0.2");
  ASSERT_TRUE(server.waitForAccepted(3)) << "another address still connects";
  test::RawClient newcomer(port, 0, "127.0.0.3");
  // Four accepted in all, while the limiter still counts three: the newcomer replaced a connection
  // rather than adding one.
  ASSERT_TRUE(server.waitForAccepted(4)) << "a newcomer takes the place of the address holding the most";
  EXPECT_EQ(limiter->evicted(), 1u);
  EXPECT_EQ(limiter->count(), 3u);
  test::RawClient overTotal(port, 0, "127.0.0.4");
  EXPECT_TRUE(overTotal.waitForClose()) << "no address holds more than its share now";
  EXPECT_TRUE(log.contains("refused 1 connection (the last from 127.0.0.1:")) << "the first refusal is logged";
  // The rest of the burst follows within a second, counted.
  EXPECT_TRUE(test::eventually([&] { return log.contains("(the last from 127.0.0.4:"); }, std::chrono::seconds(3)));
  EXPECT_TRUE(log.contains("closed 1 connection that had not paired"));
}

// Listeners share their places: a newcomer on one port may take the place of a connection on another, and the line
// names the port of the connection it closed.
TEST(TcpListener, TheLineOfARoomMadeForANewcomerNamesThePortOfTheConnectionItClosed) {
  // Declared before the servers, so it is destroyed after them and still captures while they shut
  // down.
  test::LogCapture log;
  auto limiter = ConnectionLimiter::make({.perNetwork = 2, .total = 2});
  ListenerParameters shared;
  shared.limiter = limiter;
  // Both servers get a copy of the parameters, and the copies point to the same limiter. The two
  // clients on the crowded port fill it, so the newcomer on the other port can only get in by an
  // eviction.
  Accepting crowded(shared), fresh(shared);
  const auto crowdedPort = std::to_string(crowded.listener->port()), freshPort = std::to_string(fresh.listener->port());
  test::RawClient first(crowded.listener->port()), second(crowded.listener->port());
  ASSERT_TRUE(crowded.waitForAccepted(2));
  test::RawClient newcomer(fresh.listener->port(), 0, "127.0.0.3");
  ASSERT_TRUE(fresh.waitForAccepted(1));
  EXPECT_EQ(limiter->evicted(), 1u);
  EXPECT_TRUE(test::eventually(
      [&] {
        return log.contains("port " + crowdedPort +
                            " closed 1 connection that had not paired to make room for newcomers on port " + freshPort);
      },
      std::chrono::seconds(3)))
      << ::testing::PrintToString(log.lines());
  EXPECT_FALSE(log.contains("port " + freshPort + " closed")) << ::testing::PrintToString(log.lines());
}

TEST(TcpListener, AConnectionWhoseSetUpFailsIsLoggedAndThePortGoesOnAccepting) {
  test::LogCapture log;
  std::atomic<int> calls{0};
  // Only the first call throws. That connection never reaches the fixture's count, so the wait for
  // one accepted connection below is met by the second client alone.
  Accepting server({}, [&](AcceptedSocket&) {
    if (calls++ == 0) throw std::runtime_error("SSL_new failed");
  });
  test::RawClient first(server.listener->port());
  EXPECT_TRUE(first.waitForClose());
  // Polls for up to five seconds, since the log line may come after the client has seen the close.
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
  // Keeps the deque steady while the descriptor is read from its first socket.
  std::lock_guard lock(server.mutex);
  const int fd = server.accepted.front().impl().socket.native_handle();
  auto option = [fd](int level, int name) {
    // If getsockopt fails, -1 stays and matches none of the expected values.
    int value = -1;
    socklen_t length = sizeof value;
    ::getsockopt(fd, level, name, &value, &length);
    return value;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  // The system gives the idle time and the interval in seconds but the user timeout in
  // milliseconds, which is why only that one is converted before the comparison.
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), kKeepAliveIdle.count());
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), kKeepAliveInterval.count());
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), kKeepAliveProbes);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT),
            std::chrono::duration_cast<std::chrono::milliseconds>(kUnacknowledgedDataTimeout).count());
  EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);
}

}  // namespace
}  // namespace jx::net
