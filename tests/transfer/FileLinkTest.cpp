/*
 * Runs a file hub and its clients in one process over loopback TLS and compares what both ends
 * report. The fixture starts the hub with an authorizer that takes one token, "good", and link()
 * starts a client whose callbacks write into a LinkWatch. Those callbacks come from other threads,
 * so results are kept under a mutex or in atomics and awaited with eventually(). Transfers end
 * separately on each side, and a test that compares both waits for both. At the end the hub is
 * stopped first, and then its count of held connections must fall to zero.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/crypto/Keychain.h"
#include "net/ServerIdentity.h"
#include "platform/crypto/Digest.h"
#include "support/TestSupport.h"
#include "transfer/FileLink.h"
#include "transfer/FileTransferHub.h"
#include "transfer/TransferTestSupport.h"

namespace jx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The machine's disk is shared: the free-space check is not what these tests are about.
Expected<std::uint64_t, FileTransferIssue> plentyOfSpace(const files::Folder&) {
  // 2^50 bytes, far more than any test sends.
  return std::uint64_t(1) << 50;
}

// Connects a bare client and waits for it.
void connect(WebSocketClient& client, test::TestEnvironment& env) {
  // The client is passed by reference, which holds because runAndWait blocks until the coroutine
  // has finished.
  auto connected = [](WebSocketClient& c) -> Task<int> {
    co_await c.connect();
    co_return 0;
  };
  test::runAndWait(env.env().pool.executor(), connected(client));
}

// What one FileLink went through.
struct LinkWatch {
  // Guards the fields below: the link's callbacks write them while the test thread polls through
  // the accessors.
  std::mutex mutex;
  bool ready = false;
  // A count and not a flag, so that a test asking for exactly 1 also notices a link that reports
  // its end twice.
  int closings = 0;
  std::optional<std::error_code> error;
  std::vector<FileTransferStatus> statuses;

  // Must run before the link starts, or an early event could be missed. The handlers keep a bare
  // this, so the watch has to stay in place until the link has made its last call.
  void attach(FileLink& link) {
    link.onReady = [this] {
      std::lock_guard lock(mutex);
      ready = true;
    };
    link.onClosed = [this](std::optional<std::error_code> e) {
      std::lock_guard lock(mutex);
      ++closings;
      error = e;
    };
    link.session()->setOnStatus([this](const FileTransferStatus& status) {
      std::lock_guard lock(mutex);
      statuses.push_back(status);
    });
  }
  bool isReady() {
    std::lock_guard lock(mutex);
    return ready;
  }
  int closed() {
    std::lock_guard lock(mutex);
    return closings;
  }
  // The outcome of one transfer, or nullopt while it still runs. It returns a copy, so the caller
  // can use it without the lock while further statuses arrive.
  std::optional<FileTransferStatus> final(const Uuid& id) {
    std::lock_guard lock(mutex);
    for (const auto& status : statuses)
      if (status.id == id && status.isOver()) return status;
    return std::nullopt;
  }
};

// Members are destroyed in reverse order, so the hub goes before the ledger, the folders and the
// environment it was made with, and the watches go last.
class FileLinkTest : public ::testing::Test {
 protected:
  // First, so that they outlive every link: a link that was not closed reports its end when the hub
  // stops, at the end of the test.
  std::deque<LinkWatch> watches;

  // Everything the hub calls or asks is set before it starts, so even its first connection is
  // authorized, counted and reported. The identity can use env in its initializer because env is
  // declared before it.
  FileLinkTest()
      : identity(ServerIdentity::obtain(crypto::Keychain(env.env().dataFolder.file("keychain")), env.env().random,
                                        ServerIdentity::kLabel, "Vellumar Redozo on Studio", {},
                                        env.env().clock.wallNow())) {
    ledger = std::make_shared<PartialFileLedger>(env.settings(), "fileTransferPartials");
    hub = FileTransferHub::make(env.env(), FileTransferHub::Options{.directory = home.path() / "hub-downloads",
                                                                     .ledger = ledger,
                                                                     .requestedPort = 0,
                                                                     .freeSpace = plentyOfSpace});
    // The host is noted before the token is judged, so a refused token leaves an entry too. An
    // empty list therefore means that no token reached the hub at all. The lock ends with its
    // block, before the coroutine returns.
    hub->setAuthorize([this](std::string token, std::string host) -> Task<std::optional<FileTransferHub::Peer>> {
      {
        std::lock_guard lock(mutex);
        asked.push_back(host);
      }
      if (token != "good") co_return std::nullopt;
      // The peer is known by the hash of its token. The tests use the same hash to look up a link
      // and to address files to it.
      co_return FileTransferHub::Peer{crypto::lowerHex(crypto::sha256(token)), "Studio Mac"};
    });
    hub->setOnLinksChanged([this] { ++linksChanged; });
    hub->setConnectionLimiter(connections);
    hub->setOnStatus([this](const FileTransferStatus& status, const FileTransferHub::Peer& peer) {
      std::lock_guard lock(mutex);
      hubStatuses.emplace_back(status, peer);
    });
    // The hub was asked for port 0, so the system picks a free one, and start() returns the port
    // that url() needs.
    port = test::runAndWait(env.env().pool.executor(),
                            hub->start(std::make_shared<const crypto::TlsIdentity>(identity.identity)));
  }
  // The test ends once the hub has finished with every connection, not when a client has seen its close.
  void TearDown() override {
    hub->stop();
    EXPECT_TRUE(hubConnectionsEnded()) << "the hub still holds " << connections->count() << " connection(s)";
  }

  // The hub's side of each connection has run its end and closed its socket (it gave its place back).
  bool hubConnectionsEnded(std::size_t left = 0) {
    // The parameter is the number of connections expected to remain: 0 when all should be over, 1
    // when one link has replaced another.
    return test::eventually([&] { return connections->count() == left; });
  }

  std::string url() const { return "wss://127.0.0.1:" + std::to_string(port); }
  // An empty address means the hub's own URL. A pin of nullopt accepts whatever key the server
  // presents. The caller keeps the returned link for as long as it should live.
  std::shared_ptr<FileLink> link(std::string token, std::optional<std::string> pin, LinkWatch& watch,
                                 std::string address = "") {
    auto made = FileLink::make(env.env(), address.empty() ? url() : address, std::move(pin), std::move(token),
                               "Laptop", FileSession::Timing());
    watch.attach(*made);
    made->start();
    return made;
  }
  // The hub's counterpart of LinkWatch::final: the first status that ends this transfer, whichever
  // peer it belongs to.
  std::optional<FileTransferStatus> hubFinal(const Uuid& id) {
    std::lock_guard lock(mutex);
    for (const auto& [status, peer] : hubStatuses)
      if (status.id == id && status.isOver()) return status;
    return std::nullopt;
  }

  test::TestEnvironment env;
  test::TempFolder home;
  test::LogCapture log;
  ServerIdentity::Result identity;
  std::shared_ptr<PartialFileLedger> ledger;
  // Places for the hub's connections, as the viewer server gives it: one is held until its connection is over.
  std::shared_ptr<net::ConnectionLimiter> connections = net::ConnectionLimiter::make({});
  std::shared_ptr<FileTransferHub> hub;
  std::uint16_t port = 0;
  // Atomic because the hub calls back from its own threads while the test reads it.
  std::atomic<int> linksChanged = 0;
  std::mutex mutex;
  std::vector<std::string> asked;
  std::vector<std::pair<FileTransferStatus, FileTransferHub::Peer>> hubStatuses;
};

TEST_F(FileLinkTest, AFolderTravelsBothWaysOverTLS) {
  const fs::path source = home.path() / "source" / "Photos";
  // The sizes cover a file 4464 bytes longer than 64 KiB, one of exactly 64 KiB and an empty one.
  // The name b/c.raw also makes the transfer carry a subfolder.
  for (auto [name, size] : {std::pair{"a.jpg", 70000}, {"b/c.raw", 65536}, {"empty", 0}}) {
    fs::create_directories((source / name).parent_path());
    std::ofstream out(source / name, std::ios::binary);
    // The bytes step by 7 and repeat after 256, so neighbours differ, and lost, swapped or shifted
    // data shows in the diff unless it moved by a multiple of 256.
    for (int i = 0; i < size; ++i) out.put(static_cast<char>(i * 7));
  }
  // A relative target, so the link is still valid after the folder has been copied elsewhere. The
  // diff uses --no-dereference to compare the link itself and not the file behind it.
  fs::create_symlink("b/c.raw", source / "latest");

  // The deque keeps references to its elements valid when more watches are appended, so this one
  // survives later emplace_back calls.
  LinkWatch& watch = watches.emplace_back();
  auto laptop = link("good", identity.fingerprint, watch);
  ASSERT_TRUE(test::eventually([&] { return watch.isReady(); })) << "the link never became ready";
  EXPECT_EQ(asked, std::vector<std::string>{"127.0.0.1"}) << "the hub asks with the link's own host";
  const std::string tokenHash = crypto::lowerHex(crypto::sha256(std::string("good")));
  EXPECT_EQ(hub->linkedTokenHashes(), std::set<std::string>{tokenHash});
  EXPECT_EQ(laptop->client().seenFingerprint(), identity.fingerprint);
  // The line is logged on the link's strand, which may come just after the link reports itself ready.
  EXPECT_TRUE(test::eventually([&] { return log.contains("file link up with"); }));

  const Uuid toHub = laptop->session()->sendFiles({source});
  // Each end reports its own finish and either may come first, so both must be in before they are
  // compared.
  ASSERT_TRUE(test::eventually([&] { return watch.final(toHub) && hubFinal(toHub); }, 30s));
  EXPECT_EQ(watch.final(toHub)->phase, FileTransferPhase::finished({"Photos"}, 0));
  EXPECT_EQ(hubFinal(toHub)->phase, FileTransferPhase::finished({"Photos"}, 0));
  const fs::path atHub = home.path() / "hub-downloads" / "Photos";
  auto diff = test::runCommand("diff -r --no-dereference " + test::shellQuote(source.string()) + " " +
                               test::shellQuote(atHub.string()));
  EXPECT_EQ(diff.exitCode, 0) << diff.output;

  // Back the other way: the laptop accepts into its own folder.
  const fs::path laptopDownloads = home.path() / "laptop-downloads";
  // Without a store of its own the laptop would have nowhere to put the folder. The handler refers
  // to local variables, so no offer may arrive after this test returns; the link is closed at the
  // end.
  laptop->session()->setDecideIncoming([&](const FileOffer&, FileSession::Waiting, FileSession::Decide decide) {
    decide(FileIncomingDecision::accept(
        std::make_shared<IncomingFileStore>(laptopDownloads, ledger,
                                            IncomingFileStore::Options{.freeSpace = plentyOfSpace})));
  });
  // The hub picks the link by token hash. An unknown hash gives an empty result at once, as the
  // next check shows, and not a transfer that fails later.
  const auto toLaptop = hub->sendFiles({atHub}, tokenHash);
  ASSERT_TRUE(toLaptop);
  EXPECT_FALSE(hub->sendFiles({atHub}, "no such link"));
  ASSERT_TRUE(test::eventually([&] { return watch.final(*toLaptop) && hubFinal(*toLaptop); }, 30s));
  EXPECT_EQ(watch.final(*toLaptop)->phase, FileTransferPhase::finished({"Photos"}, 0));
  // Compared with the original and not with the hub's copy, so damage from either leg would show.
  diff = test::runCommand("diff -r --no-dereference " + test::shellQuote(source.string()) + " " +
                          test::shellQuote((laptopDownloads / "Photos").string()));
  EXPECT_EQ(diff.exitCode, 0) << diff.output;

  laptop->close();
  // The client's close and the hub's table change on different threads, so the test waits for
  // both.
  ASSERT_TRUE(test::eventually([&] { return watch.closed() == 1 && hub->linkedTokenHashes().empty(); }));
  EXPECT_EQ(watch.error, std::nullopt) << "an orderly end";
}

// Stops and restarts the fixture's hub, because the sweep happens at start and the leftovers have
// to exist beforehand.
TEST_F(FileLinkTest, EachStartSweepsLeftPartialFilesAndReceivingOffTurnsOffersAway) {
  // A staging folder a killed run left behind, and a folder of the user's that the ledger must not touch.
  const fs::path left = home.path() / "hub-downloads" / (std::string(kStagingPrefix) + "1");
  // This folder is in the ledger but its name lacks the staging prefix. The ledger entry alone
  // must not be enough to delete it.
  const fs::path mine = home.path() / "hub-downloads" / "Mine";
  fs::create_directories(left / "Top");
  fs::create_directories(mine);
  ledger->add(left);
  ledger->add(mine);
  hub->stop();
  // Stored again because a new start on port 0 may get another port, and url() reads this member.
  port = test::runAndWait(env.env().pool.executor(),
                          hub->start(std::make_shared<const crypto::TlsIdentity>(identity.identity)));
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(mine));
  // The folder that was kept is struck off as well, so the next start does not look at it again.
  EXPECT_TRUE(ledger->paths().empty());

  // Turns away offers and not links: the laptop still becomes ready, and the refusal comes back as
  // the outcome of its transfer.
  hub->setReceiving(false);
  LinkWatch& watch = watches.emplace_back();
  auto laptop = link("good", identity.fingerprint, watch);
  ASSERT_TRUE(test::eventually([&] { return watch.isReady(); })) << "the hub listens again";
  std::ofstream(home.path() / "note.txt") << "hello";
  const Uuid sent = laptop->session()->sendFiles({home.path() / "note.txt"});
  ASSERT_TRUE(test::eventually([&] { return watch.final(sent).has_value(); }));
  EXPECT_EQ(watch.final(sent)->phase, FileTransferPhase::failed(FileTransferIssue::receivingOff));
  EXPECT_FALSE(fs::exists(home.path() / "hub-downloads" / "note.txt"));

  laptop->close();
  EXPECT_TRUE(test::eventually([&] { return watch.closed() == 1; }));
}

TEST_F(FileLinkTest, ASilentClientIsClosedAfterFiveSeconds) {
  // A bare client, because a FileLink would send its hello by itself and never be silent.
  auto client = WebSocketClient::make(env.env(), url(), identity.fingerprint);
  std::atomic<bool> closed = false;
  client->setOnEvent([&](WebSocketClient::Event event) {
    if (event.kind == WebSocketClient::Event::Kind::closed) closed = true;
  });
  connect(*client, env);
  // The hub takes the connection over a moment after the handshake: from then on two timers are pending, the
  // connection's own watch (due at 7.5 s) and its 5 s to say hello.
  ASSERT_TRUE(test::eventually([&] { return env.clock().pendingTimers() == 2; }))
      << "the hub never took the connection over";
  env.clock().advance(4900ms);
  // Checked before the closed flag, since a close would reach the client with a delay. A timer
  // that had fired would already be missing here.
  EXPECT_EQ(env.clock().pendingTimers(), 2u) << "nothing was due";
  EXPECT_FALSE(closed) << "4.9 s of silence are allowed";
  // 4900 + 100 = 5000 ms, which is exactly the hello limit and still short of the other timer's
  // 7.5 s.
  env.clock().advance(100ms);
  EXPECT_TRUE(test::eventually([&] { return closed.load(); })) << "closed at 5 s";
  EXPECT_TRUE(log.waitFor("closed: timed out: no fileHello within 5 s")) << "one line says what ended it";
}

TEST_F(FileLinkTest, WrongFirstMessagesAndTokensAreRefused) {
  LinkWatch& wrongToken = watches.emplace_back();
  auto stranger = link("bad", identity.fingerprint, wrongToken);
  ASSERT_TRUE(test::eventually([&] { return wrongToken.closed() == 1; }));
  EXPECT_FALSE(wrongToken.isReady());
  // The hub logs the end after the peer has seen it.
  EXPECT_TRUE(log.waitFor("closed: refused: its token opens no file link here"));
  EXPECT_TRUE(hubConnectionsEnded()) << "the hub finishes with the refused link";

  // Each first message is paired with the ending the hub must log. The first one carries the good
  // token, so its version alone gets it refused.
  const std::pair<std::string, std::string> firsts[] = {
      {R"({"type":"fileHello","token":"good","version":2})", "refused: its fileHello is not of version 1"},
      {R"({"type":"linkReady","version":1})", "refused: its first message is not a fileHello"},
      {"not json", "refused: its first message is not a fileHello"},
  };
  for (const auto& [first, ending] : firsts) {
    SCOPED_TRACE(first);
    // A new capture for each round. Two rounds expect the same ending, and a shared capture would
    // let the earlier line satisfy the later wait.
    test::LogCapture lines;
    auto client = WebSocketClient::make(env.env(), url(), identity.fingerprint);
    std::atomic<bool> closed = false;
    std::atomic<int> texts = 0;
    client->setOnEvent([&](WebSocketClient::Event event) {
      if (event.kind == WebSocketClient::Event::Kind::closed) closed = true;
      if (event.kind == WebSocketClient::Event::Kind::text) ++texts;
    });
    connect(*client, env);
    client->sendBinary({'J', 'X', 'F', 'C'});  // dropped before the link is ready
    client->sendText(first);
    EXPECT_TRUE(test::eventually([&] { return closed.load(); }));
    EXPECT_EQ(texts, 0) << "no linkReady";
    EXPECT_TRUE(hubConnectionsEnded()) << "the hub ends the connection itself";
    EXPECT_TRUE(lines.waitFor("closed: " + ending)) << ::testing::PrintToString(lines.lines());
  }
  EXPECT_TRUE(hub->linkedTokenHashes().empty());
  // A refused connection never enters the table of links, so there is no change to report.
  EXPECT_EQ(linksChanged, 0);
}

// The protocol reads a fileHello without a version as version 1: such a hello breaks no rule and opens the link.
TEST_F(FileLinkTest, AFileHelloWithoutAVersionIsVersionOne) {
  auto client = WebSocketClient::make(env.env(), url(), identity.fingerprint);
  // Shared with the handler, which the client may still call after the test's end (its close).
  struct Texts {
    std::mutex mutex;
    std::vector<std::string> texts;
  };
  auto received = std::make_shared<Texts>();
  client->setOnEvent([received](WebSocketClient::Event event) {
    std::lock_guard lock(received->mutex);
    if (event.kind == WebSocketClient::Event::Kind::text) received->texts.push_back(event.text);
  });
  connect(*client, env);
  client->sendText(R"({"type":"fileHello","token":"good"})");
  EXPECT_TRUE(test::eventually([&] {
    std::lock_guard lock(received->mutex);
    return !received->texts.empty();
  }));
  // Held until the end of the test, so the handler can't add a text during the checks. It is
  // declared after the client and so released before the client is destroyed.
  std::lock_guard lock(received->mutex);
  ASSERT_FALSE(received->texts.empty());
  auto ready = FileMessage::decode(received->texts.front());
  ASSERT_TRUE(ready && ready->as<FileMessage::LinkReady>()) << received->texts.front();
  EXPECT_EQ(ready->as<FileMessage::LinkReady>()->version, 1);
}

// Both links carry the same token and so the same hash, which is the key under which the hub keeps
// them.
TEST_F(FileLinkTest, TheNewestLinkOfADeviceWins) {
  LinkWatch& first = watches.emplace_back();
  LinkWatch& second = watches.emplace_back();
  auto one = link("good", identity.fingerprint, first);
  ASSERT_TRUE(test::eventually([&] { return first.isReady(); }));
  auto two = link("good", identity.fingerprint, second);
  ASSERT_TRUE(test::eventually([&] { return second.isReady(); }));
  EXPECT_TRUE(test::eventually([&] { return first.closed() == 1; })) << "the first link is closed";
  // One connection must stay, the second link's. Waiting here makes sure that the first one's end
  // has been dealt with before the changes are counted.
  ASSERT_TRUE(hubConnectionsEnded(1)) << "the hub finishes with the first link";
  // One change for the first link and one for the second taking its place. A third would mean that
  // the old link's end had touched its successor's entry.
  EXPECT_EQ(linksChanged, 2) << "the first one's end does not change the table";
  EXPECT_EQ(hub->linkedTokenHashes().size(), 1u);
  EXPECT_EQ(second.closed(), 0);

  hub->closeAllLinks();
  EXPECT_TRUE(test::eventually([&] { return second.closed() == 1; }));
  EXPECT_EQ(linksChanged, 3);
  hub->closeAllLinks();
  EXPECT_EQ(linksChanged, 3) << "no links, no change";
}

TEST_F(FileLinkTest, AWrongPinCannotVerifyTheMac) {
  LinkWatch& watch = watches.emplace_back();
  // The pin does not match the hub's key. The client finds this out after the handshake has shown
  // it the key but before it sends its hello.
  auto laptop = link("good", std::string(64, '0'), watch);
  ASSERT_TRUE(test::eventually([&] { return watch.closed() == 1; }));
  ASSERT_TRUE(watch.error);
  EXPECT_EQ(*watch.error, make_error_code(FileLinkError::identityChanged));
  EXPECT_EQ(watch.error->message(), "Couldn't Verify the Other Computer");
  EXPECT_EQ(laptop->client().seenFingerprint(), identity.fingerprint) << "the presented key, to show or pin";
  EXPECT_TRUE(asked.empty()) << "the token was never sent";

  // Trust on first use: without a pin any key is taken, and its fingerprint can be pinned.
  LinkWatch& unpinned = watches.emplace_back();
  // The same token and hub with no pin now succeed, so the pin was the only reason for the failure
  // above.
  auto first = link("good", std::nullopt, unpinned);
  EXPECT_TRUE(test::eventually([&] { return unpinned.isReady(); }));
  EXPECT_EQ(first->client().seenFingerprint(), identity.fingerprint);
  first->close();
  EXPECT_TRUE(test::eventually([&] { return unpinned.closed() == 1 && hub->linkedTokenHashes().empty(); }));
}

TEST_F(FileLinkTest, PlainAndOldTLSAreRefused) {
  LinkWatch& plain = watches.emplace_back();
  // The client turns the ws scheme down itself with an error of its own, and the hub is never
  // asked.
  auto cleartext = link("good", std::nullopt, plain, "ws://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(test::eventually([&] { return plain.closed() == 1; }));
  EXPECT_EQ(plain.error, make_error_code(FileLinkError::notEncrypted));
  EXPECT_TRUE(asked.empty());

  // A server that speaks TLS 1.2 at most.
  const fs::path key = home.path() / "key.pem", certificate = home.path() / "cert.pem",
                 out = home.path() / "s_server.out";
  // A throwaway self-signed certificate. With -nodes the key has no passphrase, so the server can
  // start without a prompt.
  auto made = test::runCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=old "
                               "-days 1 -keyout " + test::shellQuote(key.string()) + " -out " +
                               test::shellQuote(certificate.string()));
  ASSERT_EQ(made.exitCode, 0) << "this machine needs openssl: " << made.output;
  // Its standard input stays open (it ends at the end of its input); $! is the server's own pid.
  auto server = test::runCommand("sleep 60 2>/dev/null | openssl s_server -accept 127.0.0.1:0 -tls1_2 -cert " +
                                 test::shellQuote(certificate.string()) + " -key " + test::shellQuote(key.string()) +
                                 " > " + test::shellQuote(out.string()) + " 2>&1 & echo $!");
  const int pid = std::stoi(server.output);
  std::string accept;
  // The server starts in the background, so its output file is read again and again until it
  // announces that it accepts connections.
  ASSERT_TRUE(test::eventually([&] {
    accept = test::readFile(out);
    return accept.find("ACCEPT") != std::string::npos;
  })) << accept;
  // The port is what follows the last colon: output ending in ":41234" gives 41234, and stoi stops
  // at the line break.
  const int oldPort = std::stoi(accept.substr(accept.rfind(':') + 1));
  LinkWatch& old = watches.emplace_back();
  auto oldLink = link("good", std::nullopt, old, "wss://127.0.0.1:" + std::to_string(oldPort));
  // An EXPECT and not an ASSERT, so that the server is still killed when the link doesn't close in
  // time.
  EXPECT_TRUE(test::eventually([&] { return old.closed() == 1; }));
  ::kill(pid, SIGTERM);
  ASSERT_TRUE(old.error);
  // There is no pin to mismatch, so the error must come from the failed handshake. For the same
  // reason no fingerprint has been seen.
  EXPECT_NE(*old.error, make_error_code(FileLinkError::identityChanged)) << "the handshake itself fails";
  EXPECT_FALSE(old.isReady());
  EXPECT_EQ(oldLink->client().seenFingerprint(), std::nullopt);
}

}  // namespace
}  // namespace jx
