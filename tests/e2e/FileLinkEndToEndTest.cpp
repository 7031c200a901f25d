// The application binary accepts a file link from another machine: a test peer standing in for the
// companion app on another Mac, in a network namespace of its own joined by a veth pair, pairs as a Mac
// app viewer over TLS, pins the key it saw, opens a file link with its token and sends a folder, which
// lands in the receive folder the user allowed.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/AppProcess.h"
#include "support/Chromium.h"
#include "support/TestSupport.h"
#include "support/TestViewer.h"
#include "transfer/FileLink.h"

extern char** environ;

namespace jx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAppAddress = "10.66.0.1";
constexpr const char* kPeerAddress = "10.66.0.2";

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A tree with what a transfer must carry.
void makeTree(const fs::path& root) {
  const auto write = [](const fs::path& path, std::size_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 13 + (i >> 9)));
  };
  write(root / "empty", 0);
  write(root / "exact.bin", 65536);
  write(root / "one-more.bin", 65537);
  write(root / "big" / "video.mov", 5 * 1024 * 1024 + 3);
  write(root / "tools" / "run.sh", 200);
  fs::permissions(root / "tools" / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
  fs::create_symlink("../exact.bin", root / "tools" / "exact-link");
}

// The peer's side, run by the test below in a network namespace of its own: its address once the veth end
// has arrived, the key it sees on the viewer port, pairing as a Mac, the file link and the folder sent.
TEST(FileLinkEndToEnd, DISABLED_PeerMac) {
  const char* folder = std::getenv("JX_PEER_FOLDER");
  const char* pin = std::getenv("JX_PEER_PIN");
  ASSERT_TRUE(folder && pin);
  ASSERT_TRUE(eventually([] { return test::runCommand("ip link show jxpeer0").exitCode == 0; }, 20s))
      << "the veth end never arrived";
  auto up = test::runCommand(std::string("ip link set lo up && ip addr add ") + kPeerAddress +
                             "/24 dev jxpeer0 && ip link set jxpeer0 up");
  ASSERT_EQ(up.exitCode, 0) << up.output;

  test::TestEnvironment env;
  // The key this Mac shows on its viewer port, pinned for the file link (trust on first use).
  auto probe = WebSocketClient::make(env.env(), std::string("wss://") + kAppAddress + ":8379", std::nullopt);
  auto connected = [](WebSocketClient& client) -> Task<int> {
    co_await client.connect();
    co_return 0;
  };
  ASSERT_NO_THROW(test::runAndWait(env.env().pool.executor(), connected(*probe), 20s));
  const auto fingerprint = probe->seenFingerprint();
  ASSERT_TRUE(fingerprint);
  probe->close();

  test::TestViewer::Options options;
  options.host = kAppAddress;
  options.port = 8379;
  options.tls = true;
  options.kind = ClientKind::mac;
  options.name = "Peer Mac";
  options.features = {std::string(JXProtocol::featureFiles)};
  auto viewer = test::TestViewer::connect(options);
  ASSERT_TRUE(viewer) << viewer.error().message();
  ASSERT_TRUE((*viewer)->pairWithHello(pin));
  const auto welcome = (*viewer)->welcome();
  ASSERT_TRUE(welcome && welcome->filesPort) << "a Mac that wants files is told the file-link port";
  EXPECT_EQ(*welcome->filesPort, 8381);

  auto link = FileLink::make(env.env(), std::string("wss://") + kAppAddress + ":" + std::to_string(*welcome->filesPort),
                             fingerprint, *(*viewer)->token(), "Peer Mac", FileSession::Timing());
  std::mutex mutex;
  std::vector<FileTransferStatus> statuses;
  std::atomic<bool> ready = false;
  link->onReady = [&] { ready = true; };
  link->session()->setOnStatus([&](const FileTransferStatus& status) {
    std::lock_guard lock(mutex);
    statuses.push_back(status);
  });
  link->start();
  ASSERT_TRUE(eventually([&] { return ready.load(); }, 20s)) << "the file link never became ready";

  const Uuid id = link->session()->sendFiles({fs::path(folder) / "Project"});
  std::optional<FileTransferStatus> final;
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(mutex);
        for (const auto& status : statuses)
          if (status.id == id && status.isOver()) final = status;
        return final.has_value();
      },
      60s));
  EXPECT_EQ(final->phase, FileTransferPhase::finished({"Project"}, 0));
  link->close();
  (*viewer)->close();
}

TEST(FileLinkEndToEnd, APeerMacSendsAFolderIntoTheAllowedReceiveFolder) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  auto veth = test::runCommand(std::string("ip link add jxapp0 type veth peer name jxpeer0 && ip addr add ") +
                               kAppAddress + "/24 dev jxapp0 && ip link set jxapp0 up");
  ASSERT_EQ(veth.exitCode, 0) << veth.output;

  test::AppProcess app;
  fs::create_directories(app.settingsFolder());
  // The user allowed receiving into Downloads before: offers are taken without asking again.
  std::ofstream(app.settingsFolder() / "defaults.json") << R"({"setupStep": "done", "downloadsAccess": "allowed"})";
  app.start({.arguments = {"--headless"}});
  auto pin = app.pairingCode(30s);
  ASSERT_TRUE(pin) << app.output() << app.log();
  ASSERT_TRUE(eventually([] { return test::runCommand("ss -Hltn").output.find(":8381 ") != std::string::npos; }, 20s))
      << "the file-link port never opened\n" << app.log();

  test::TempFolder peerFolder;
  const fs::path source = peerFolder.path() / "Project";
  makeTree(source);

  // The peer in a network namespace of its own; its end of the veth pair goes there.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=FileLinkEndToEnd.DISABLED_PeerMac";
  std::string disabled = "--gtest_also_run_disabled_tests";
  std::string unshare = "unshare", network = "-n";
  char* argv[] = {unshare.data(), network.data(), const_cast<char*>(self.c_str()), filter.data(), disabled.data(),
                  nullptr};
  ::setenv("JX_PEER_FOLDER", peerFolder.path().c_str(), 1);
  ::setenv("JX_PEER_PIN", pin->c_str(), 1);
  const fs::path peerLog = peerFolder.path() / "peer.log";
  posix_spawn_file_actions_t files;
  ::posix_spawn_file_actions_init(&files);
  ::posix_spawn_file_actions_addopen(&files, 1, peerLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::posix_spawn_file_actions_adddup2(&files, 1, 2);
  pid_t peer = 0;
  const int spawned = ::posix_spawnp(&peer, "unshare", &files, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&files);
  ASSERT_EQ(spawned, 0);
  // unshare runs the peer in its own process once the namespace is made.
  bool moved = eventually(
      [&] { return test::runCommand("ip link set jxpeer0 netns " + std::to_string(peer)).exitCode == 0; }, 10s);
  EXPECT_TRUE(moved) << "the peer's namespace never took the veth end";
  int status = 0;
  const bool ended = eventually([&] { return ::waitpid(peer, &status, WNOHANG) == peer; }, 120s);
  if (!ended) {
    ::kill(peer, SIGKILL);
    ::waitpid(peer, &status, 0);
  }
  ASSERT_TRUE(ended) << "the peer did not finish\n" << test::readFile(peerLog) << app.log();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the peer failed\n" << test::readFile(peerLog) << app.log();

  const fs::path received = app.home() / "Downloads" / "Project";
  auto diff = test::runCommand("diff -r --no-dereference " + test::shellQuote(source.string()) + " " +
                               test::shellQuote(received.string()));
  EXPECT_EQ(diff.exitCode, 0) << diff.output;
  EXPECT_TRUE(app.waitFor("file link up with", 1s, true)) << app.log();
  EXPECT_EQ(app.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace jx
