// The hub behind the real viewer server: which viewers can vouch for a file link.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "net/ServerIdentity.h"
#include "server/StreamServer.h"
#include "support/TestSupport.h"
#include "support/TestViewer.h"
#include "transfer/FileLink.h"
#include "transfer/FileTransferHub.h"

namespace jx {
namespace {

using namespace std::chrono_literals;

// The server's ports and key fingerprint, copied out in one visit to its executor so that the test
// thread can read them freely afterwards. A zero port means that nothing listens there, and an
// empty fingerprint that the server gave none.
struct Ports {
  std::uint16_t secureWebSocket = 0;
  std::uint16_t webSocket = 0;
  std::uint16_t files = 0;
  std::string fingerprint;
};

// Starts a hub and a viewer server that share one process and one loopback host. The hub goes into
// the server's configuration, so a file link's token is judged by the viewers connected to that
// server at that moment.
class FileLinkServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub = FileTransferHub::make(
        env.env(), FileTransferHub::Options{
                       .directory = home.path() / "Downloads",
                       .ledger = std::make_shared<PartialFileLedger>(env.settings(), "fileTransferPartials"),
                       .requestedPort = 0,
                       .freeSpace = [](const files::Folder&) -> Expected<std::uint64_t, FileTransferIssue> {
                         // 2^50 bytes, one pebibyte, so the real disk's free space never decides a
                         // test.
                         return 1ull << 50;
                       }});
    StreamServer::Configuration configuration;
    configuration.requestedHTTPPort = configuration.requestedWebSocketPort = 0;
    configuration.requestedSecureWebSocketPort = configuration.requestedSecureHTTPPort = 0;
    configuration.advertise = false;
    configuration.identityLabel = std::string(ServerIdentity::kLabel);
    configuration.fileHub = hub;
    server = StreamServer::make(
        env.env(), PairedDeviceStore(env.env().dataFolder),
        []() -> Task<std::vector<DisplaySummary>> { co_return std::vector<DisplaySummary>{}; },
        std::move(configuration));
    // Server state is touched on its own executor. The PIN and the pairing rule are in place
    // before start, so no viewer can connect under other rules.
    test::runOn(server->executor(), [&] {
      server->setPin("482913");
      server->setRequiresPairing(true);
    });
    // The coroutine takes the server as a parameter and captures nothing: a parameter lives in the
    // coroutine's frame, while a capture would end with the lambda. The int gives runAndWait a
    // result to wait for.
    auto started = [](std::shared_ptr<StreamServer> s) -> Task<int> {
      co_await s->start();
      co_return 0;
    };
    test::runAndWait(env.env().pool.executor(), started(server), 30s);
    // Read after start has finished, since the requested ports were all 0 and the two WebSocket
    // ports are dereferenced unchecked.
    ports = test::runOn(server->executor(), [&] {
      return Ports{*server->secureWebSocketPort(), *server->webSocketPort(), server->filesPort().value_or(0),
                   server->identityFingerprint().value_or("")};
    });
    ASSERT_NE(ports.files, 0) << "the hub listens beside the server";
  }
  // The test ends once the server and the hub have finished with every connection.
  void TearDown() override {
    test::runOn(server->executor(), [&] { server->stop(); });
    const auto& connections = server->connectionLimiter();
    EXPECT_TRUE(test::eventually([&] { return connections->count() == 0; }))
        << "the server still holds " << connections->count() << " connection(s)";
  }

  // One flag picks both the port and TLS, so they can't disagree. A failed connection is recorded
  // as a test failure and gives null, which the caller must check before use.
  std::unique_ptr<test::TestViewer> viewer(bool encrypted) {
    test::TestViewer::Options options;
    options.port = encrypted ? ports.secureWebSocket : ports.webSocket;
    options.tls = encrypted;
    options.kind = ClientKind::mac;
    options.codecs = {std::string(JXProtocol::codecH264)};
    options.features = {std::string(JXProtocol::featureFiles)};
    auto connected = test::TestViewer::connect(options);
    EXPECT_TRUE(connected) << connected.error().message();
    return connected ? std::move(*connected) : nullptr;
  }
  // True when a file link with the token becomes ready; false when the hub closes it. Either way the
  // link has ended when this returns.
  bool opens(const std::string& token) {
    // Shared with the handlers, because a late event may still come after this function has given
    // up waiting and returned.
    auto ready = std::make_shared<std::atomic<bool>>(false);
    auto closed = std::make_shared<std::atomic<bool>>(false);
    auto link = FileLink::make(env.env(), "wss://127.0.0.1:" + std::to_string(ports.files), ports.fingerprint, token,
                               "Laptop", FileSession::Timing());
    link->onReady = [ready] { *ready = true; };
    link->onClosed = [closed](std::optional<std::error_code>) { *closed = true; };
    link->start();
    test::eventually([&] { return *ready || *closed; });
    // Taken before close(), which sets closed too. A link that became ready and was then dropped
    // counts as not opened, and so does one that reported nothing in time.
    const bool opened = *ready && !*closed;
    link->close();
    test::eventually([&] { return closed->load(); });
    return opened;
  }

  test::TestEnvironment env;
  test::TempFolder home;
  std::shared_ptr<FileTransferHub> hub;
  std::shared_ptr<StreamServer> server;
  Ports ports;
};

// The token and the host stay the same through most steps while the connection that holds the
// token changes, so a refusal comes from how the token is held.
TEST_F(FileLinkServerTest, OnlyAPairedMacConnectedEncryptedFromTheSameHostOpensALink) {
  auto mac = viewer(true);
  ASSERT_TRUE(mac && mac->pairWithHello("482913"));
  const std::string token = *mac->token();
  EXPECT_TRUE(opens(token)) << "a paired, encrypted app viewer's token, from the same host";
  EXPECT_FALSE(opens("not a token"));

  // The same token, held by a viewer on the plain port only.
  mac->close();
  // The encrypted viewer was closed first; while connected, it would still vouch for this token
  // and hide the plain viewer's result.
  auto plain = viewer(false);
  ASSERT_TRUE(plain);
  auto welcome = plain->hello(std::nullopt, token);
  ASSERT_TRUE(welcome && welcome->as<JXProtocol::ServerMessage::Welcome>());
  EXPECT_FALSE(opens(token)) << "a plain connection does not vouch";

  // A stream link's token is watch-only, even held over TLS.
  const std::string watchOnly = test::runAndWait(env.env().pool.executor(), server->streamLinkToken(Uuid()));
  auto holder = viewer(true);
  ASSERT_TRUE(holder);
  holder->hello(std::nullopt, watchOnly);
  EXPECT_FALSE(opens(watchOnly));

  // Back over TLS, the Mac's own token opens it again.
  auto again = viewer(true);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->hello(std::nullopt, token));
  // Opening once more shows that the earlier refusal on the plain port neither spent nor revoked
  // the token.
  EXPECT_TRUE(opens(token));
}

}  // namespace
}  // namespace jx
