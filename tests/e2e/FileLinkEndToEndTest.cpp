// The application binary accepts a file link from another machine: a test peer standing in for the
// companion app on another Mac, in a network namespace of its own joined by a veth pair, pairs as a Mac
// app viewer over TLS, pins the key it saw and opens a file link with its token; a folder it sends lands in
// the receive folder the user allowed, and its clipboard and the host's X CLIPBOARD stay in step.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/media/BgraImage.h"
#include "platform/x11/XShmScreenGrabber.h"
#include "server/PairedDevice.h"
#include "support/AppProcess.h"
#include "support/Chromium.h"
#include "support/ShownWindows.h"
#include "support/TestSupport.h"
#include "support/TestViewer.h"
#include "support/XorgServer.h"
#include "transfer/ClipboardSync.h"
#include "transfer/FileLink.h"
#include "transfer/IncomingFileStore.h"
#include "transfer/PartialFileLedger.h"
#include "transfer/TransferTestSupport.h"

extern char** environ;

namespace jx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAppAddress = "10.66.0.1";
constexpr const char* kPeerAddress = "10.66.0.2";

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

// The test peer's end of a file link, laid out (client, hello, session) so that every clipboard message in
// either direction can be counted.
class CountedLink {
 public:
  CountedLink(Environment& env, const std::string& url, const std::string& pin, const std::string& token)
      : client_(WebSocketClient::make(env, url, pin)),
        session_(FileSession::make(env, std::make_shared<Transport>(*this, client_))),
        token_(token) {}

  const std::shared_ptr<FileSession>& session() const { return session_; }
  bool connect(Environment& env) {
    client_->setOnEvent([this](WebSocketClient::Event event) { handle(std::move(event)); });
    auto connected = [](WebSocketClient& client) -> Task<int> {
      co_await client.connect();
      co_return 0;
    };
    try {
      test::runAndWait(env.pool.executor(), connected(*client_), 20s);
    } catch (const std::exception&) {
      return false;
    }
    client_->sendText(*FileMessage(FileMessage::Hello{token_, "Peer Mac", 1}).encode());
    return test::eventually([&] { return ready_.load(); }, 20s);
  }
  void close() {
    client_->close();
    test::eventually([&] { return closed_.load(); }, 5s);
  }
  // Clipboard texts sent and received so far.
  std::vector<std::string> sent() const { return texts(sent_); }
  std::vector<std::string> received() const { return texts(received_); }
  bool accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }

 private:
  class Transport final : public FileLinkTransport {
   public:
    Transport(CountedLink& link, std::shared_ptr<WebSocketClient> client) : link_(link), client_(std::move(client)) {}
    void sendText(std::string bytes) override {
      link_.note(bytes, link_.sent_);
      client_->sendText(std::move(bytes));
    }
    void sendBinary(std::vector<std::uint8_t> bytes) override { client_->sendBinary(std::move(bytes)); }
    void close() override { client_->close(); }

   private:
    CountedLink& link_;
    std::shared_ptr<WebSocketClient> client_;
  };

  void note(const std::string& bytes, std::vector<std::string>& texts) {
    auto message = FileMessage::decode(bytes);
    if (!message) return;
    std::lock_guard lock(mutex_);
    if (auto text = message->as<FileMessage::ClipboardText>()) texts.push_back(text->text);
    if (auto state = message->as<FileMessage::ClipboardState>(); state && &texts == &received_)
      accepted_ = state->accepts;
  }
  std::vector<std::string> texts(const std::vector<std::string>& which) const {
    std::lock_guard lock(mutex_);
    return which;
  }
  void handle(WebSocketClient::Event event) {
    switch (event.kind) {
      case WebSocketClient::Event::Kind::text:
        if (!ready_) {
          auto message = FileMessage::decode(event.text);
          if (message && message->as<FileMessage::LinkReady>()) ready_ = true;
          return;
        }
        note(event.text, received_);
        session_->receiveText(std::move(event.text));
        return;
      case WebSocketClient::Event::Kind::binary:
        if (ready_) session_->receiveBinary(std::move(event.bytes));
        return;
      case WebSocketClient::Event::Kind::closed:
        session_->close();
        closed_ = true;
        return;
    }
  }

  std::shared_ptr<WebSocketClient> client_;
  std::shared_ptr<FileSession> session_;
  std::string token_;
  std::atomic<bool> ready_ = false;
  std::atomic<bool> closed_ = false;
  mutable std::mutex mutex_;
  std::vector<std::string> sent_, received_;
  bool accepted_ = false;
};

// The peer's own surroundings on the real clock: its clipboard sync polls as the application's does.
struct PeerEnvironment {
  HeadlessMainActor actor;
  SystemClock clock;
  SystemRandom random;
  SettingsStore settings;
  test::TempFolder folder;
  DataFolder data{folder.path()};
  ThreadPool pool{2};
  Environment env{actor, pool, clock, random, settings, data, true, "0.0.0.0"};
  ~PeerEnvironment() { pool.join(); }
};

// The peer's side, run by the tests below in a network namespace of its own: its address once the veth end
// has arrived, the key it sees on the viewer port, pairing as a Mac, the file link, and then its task
// (JX_PEER_TASK): "files" sends a folder, "exchange" sends one and then takes one the host sends,
// "clipboard" keeps an in-memory clipboard in step with the host's. JX_PEER_PIN is the code it pairs with,
// or empty when it holds a token from an earlier pairing (JX_PEER_TOKEN).
TEST(FileLinkEndToEnd, DISABLED_PeerMac) {
  const char* folder = std::getenv("JX_PEER_FOLDER");
  const char* pin = std::getenv("JX_PEER_PIN");
  const char* task = std::getenv("JX_PEER_TASK");
  const char* token = std::getenv("JX_PEER_TOKEN");
  ASSERT_TRUE(folder && pin && task && token);
  ASSERT_TRUE(test::eventually([] { return test::runCommand("ip link show jxpeer0").exitCode == 0; }, 20s))
      << "the veth end never arrived";
  auto up = test::runCommand(std::string("ip link set lo up && ip addr add ") + kPeerAddress +
                             "/24 dev jxpeer0 && ip link set jxpeer0 up");
  ASSERT_EQ(up.exitCode, 0) << up.output;

  PeerEnvironment peer;
  Environment& env = peer.env;
  // The key this Mac shows on its viewer port, pinned for the file link (trust on first use).
  auto probe = WebSocketClient::make(env, std::string("wss://") + kAppAddress + ":8379", std::nullopt);
  auto connected = [](WebSocketClient& client) -> Task<int> {
    co_await client.connect();
    co_return 0;
  };
  ASSERT_NO_THROW(test::runAndWait(env.pool.executor(), connected(*probe), 20s));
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
  if (*pin) {
    ASSERT_TRUE((*viewer)->pairWithHello(pin));
  } else {
    auto answer = (*viewer)->hello(std::nullopt, std::string(token));
    ASSERT_TRUE(answer && answer->as<JXProtocol::ServerMessage::Welcome>()) << "the paired token is not known";
  }
  const auto welcome = (*viewer)->welcome();
  const std::string linkToken = *pin ? (*viewer)->token().value_or("") : std::string(token);
  ASSERT_TRUE(welcome && welcome->filesPort) << "a Mac that wants files is told the file-link port";
  EXPECT_EQ(*welcome->filesPort, 8381);
  const std::string url = std::string("wss://") + kAppAddress + ":" + std::to_string(*welcome->filesPort);

  if (std::string(task) == "clipboard") {
    CountedLink link(env, url, *fingerprint, linkToken);
    auto board = std::make_shared<test::MemoryBoard>();
    auto sync = ClipboardSync::make(env, board, ClipboardSync::Options{});
    // Attached before the link is up: the host says whether it accepts right after "linkReady".
    sync->attach(link.session());
    ASSERT_TRUE(link.connect(env)) << "the file link never became ready";
    sync->setEnabled(true);
    sync->announce(link.session());
    ASSERT_TRUE(test::eventually([&] { return link.accepted(); }, 10s))
        << "the host never said it accepts clipboard text";

    // Another X client copies on the host. The host counts a copy only once it has taken a first look at its
    // clipboard (twice a second, after this peer said it accepts), and that look shows nowhere: a copy that came
    // before it is never sent, and the user copies again.
    const std::string display = std::getenv("JX_PEER_DISPLAY");
    std::string hostText;
    std::optional<std::chrono::steady_clock::duration> took;
    for (int attempt = 1; attempt <= 3 && !took; ++attempt) {
      hostText = "Copied on the host \u2014 " + Uuid::random(env.random).string();
      const fs::path copied = fs::path(folder) / "host-copied";
      std::ofstream(copied) << hostText;
      const auto copiedAt = std::chrono::steady_clock::now();
      const fs::path xclipLog = fs::path(folder) / "xclip.log";
      auto xclip =
          test::runCommand("DISPLAY=" + display + " xclip -i -selection clipboard " +
                           test::shellQuote(copied.string()) + " > " + test::shellQuote(xclipLog.string()) + " 2>&1");
      ASSERT_EQ(xclip.exitCode, 0) << test::readFile(xclipLog);
      if (test::eventually([&] { return board->read() == hostText; }, 2s))
        took = std::chrono::steady_clock::now() - copiedAt;
      else
        std::cout << "the host's copy did not arrive: copied again\n";
    }
    ASSERT_TRUE(took) << "the host's copy never arrived";
    EXPECT_LE(*took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(*took).count() << " ms";

    // The peer copies; the host can paste it.
    const std::string peerText = "Copied on the peer " + Uuid::random(env.random).string();
    board->copy(peerText);
    std::string pasted;
    EXPECT_TRUE(test::eventually(
        [&] {
          pasted = test::runCommand("DISPLAY=" + display + " xclip -o -selection clipboard").output;
          return pasted == peerText;
        },
        5s))
        << "the host's clipboard holds: " << pasted;

    // Neither text comes back.
    std::this_thread::sleep_for(2s);  // room for an echo, which must not come, to show
    EXPECT_EQ(link.received(), std::vector<std::string>{hostText});
    EXPECT_EQ(link.sent(), std::vector<std::string>{peerText});
    sync->detach(link.session());
    link.close();
  } else {
    auto link = FileLink::make(env, url, fingerprint, linkToken, "Peer Mac", FileSession::Timing());
    std::mutex mutex;
    std::vector<FileTransferStatus> statuses;
    std::atomic<bool> ready = false;
    std::atomic<bool> ended = false;
    link->onReady = [&] { ready = true; };
    link->onClosed = [&](std::optional<std::error_code>) { ended = true; };
    link->session()->setOnStatus([&](const FileTransferStatus& status) {
      std::lock_guard lock(mutex);
      statuses.push_back(status);
    });
    // What the host sends is saved in "Received".
    auto ledger = std::make_shared<PartialFileLedger>(peer.settings, "fileTransferPartials");
    link->session()->setDecideIncoming([&](const FileOffer&, FileSession::Waiting, FileSession::Decide decide) {
      decide(FileIncomingDecision::accept(
          std::make_shared<IncomingFileStore>(fs::path(folder) / "Received", ledger, IncomingFileStore::Options{})));
    });
    link->start();
    ASSERT_TRUE(test::eventually([&] { return ready.load(); }, 20s)) << "the file link never became ready";
    const auto over = [&](auto matches) {
      std::lock_guard lock(mutex);
      for (const auto& status : statuses)
        if (matches(status) && status.isOver()) return std::optional(status);
      return std::optional<FileTransferStatus>();
    };

    // The host's user may be asked first.
    const Uuid id = link->session()->sendFiles({fs::path(folder) / "Project"});
    const auto sent = [&] { return over([&](const FileTransferStatus& status) { return status.id == id; }); };
    // "refused": the host turns the offer away at once, without waiting for an answer that cannot come.
    const bool refused = std::string(task) == "refused";
    ASSERT_TRUE(test::eventually([&] { return sent().has_value(); }, refused ? 20s : 90s))
        << "the folder was never taken or turned away";
    if (refused)
      EXPECT_TRUE(sent()->phase.is(FileTransferPhase::Kind::failed));
    else
      EXPECT_EQ(sent()->phase, FileTransferPhase::finished({"Project"}, 0));
    if (std::string(task) == "exchange") {
      const auto received = [&] {
        return over([](const FileTransferStatus& status) {
          return status.direction == FileTransferStatus::Direction::receiving;
        });
      };
      ASSERT_TRUE(test::eventually([&] { return received().has_value(); }, 90s)) << "the host sent nothing back";
      EXPECT_EQ(received()->phase, FileTransferPhase::finished({"Project"}, 0));
    }
    link->close();
    test::eventually([&] { return ended.load(); }, 5s);
  }
  (*viewer)->close();
}

// The peer process in a network namespace of its own, its end of the veth pair moved there.
class PeerProcess {
 public:
  struct Options {
    std::string pin;  // or empty, with the token of an earlier pairing
    std::string token;
    std::string task;
    std::string display;
  };
  PeerProcess(const fs::path& folder, const Options& options) : log_(folder / "peer.log") {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=FileLinkEndToEnd.DISABLED_PeerMac";
    std::string disabled = "--gtest_also_run_disabled_tests";
    std::string unshare = "unshare", network = "-n";
    char* argv[] = {unshare.data(), network.data(),  const_cast<char*>(self.c_str()),
                    filter.data(),  disabled.data(), nullptr};
    ::setenv("JX_PEER_FOLDER", folder.c_str(), 1);
    ::setenv("JX_PEER_PIN", options.pin.c_str(), 1);
    ::setenv("JX_PEER_TOKEN", options.token.c_str(), 1);
    ::setenv("JX_PEER_TASK", options.task.c_str(), 1);
    ::setenv("JX_PEER_DISPLAY", options.display.c_str(), 1);
    posix_spawn_file_actions_t files;
    ::posix_spawn_file_actions_init(&files);
    ::posix_spawn_file_actions_addopen(&files, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::posix_spawn_file_actions_adddup2(&files, 1, 2);
    if (::posix_spawnp(&pid_, "unshare", &files, nullptr, argv, environ) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&files);
    // unshare runs the peer in its own process once the namespace is made. The veth end moves only once the
    // process is in that namespace: moved earlier, it would stay here while the peer waits in an empty one.
    if (pid_ > 0) {
      const std::string process = "/proc/" + std::to_string(pid_) + "/ns/net";
      std::error_code error;
      const auto ours = fs::read_symlink("/proc/self/ns/net");
      test::eventually([&] { return fs::read_symlink(process, error) != ours && !error; }, 10s);
      test::eventually(
          [&] { return test::runCommand("ip link set jxpeer0 netns " + std::to_string(pid_)).exitCode == 0; }, 10s);
    }
  }
  ~PeerProcess() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Waits for the end: true when it ended within `limit` (else it is killed).
  bool wait(std::chrono::milliseconds limit = 150s) {
    if (pid_ <= 0) return false;
    ended_ = test::eventually([&] { return ::waitpid(pid_, &status_, WNOHANG) == pid_; }, limit);
    if (!ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      ended_ = true;
      return false;
    }
    return true;
  }
  bool passed() const { return ended_ && WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }
  std::string output() const { return pid_ > 0 ? test::readFile(log_) : "unshare could not be started"; }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool ended_ = false;
};

// The host's side of the link: the veth end with its address.
void addHostEnd() {
  auto veth = test::runCommand(std::string("ip link add jxapp0 type veth peer name jxpeer0 && ip addr add ") +
                               kAppAddress + "/24 dev jxapp0 && ip link set jxapp0 up");
  ASSERT_EQ(veth.exitCode, 0) << veth.output;
}

bool filesPortOpen() {
  return test::eventually([] { return test::runCommand("ss -Hltn").output.find(":8381 ") != std::string::npos; }, 20s);
}

TEST(FileLinkEndToEnd, APeerMacSendsAFolderIntoTheAllowedReceiveFolder) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  addHostEnd();
  test::AppProcess app;
  fs::create_directories(app.settingsFolder());
  // The user allowed receiving into Downloads before: offers are taken without asking again.
  std::ofstream(app.settingsFolder() / "defaults.json") << R"({"setupStep": "done", "downloadsAccess": "allowed"})";
  app.start({.arguments = {"--headless"}});
  auto pin = app.pairingCode(30s);
  ASSERT_TRUE(pin) << app.output() << app.log();
  ASSERT_TRUE(filesPortOpen()) << "the file-link port never opened\n" << app.log();

  test::TempFolder peerFolder;
  const fs::path source = peerFolder.path() / "Project";
  makeTree(source);
  PeerProcess peer(peerFolder.path(), {.pin = *pin, .task = "files"});
  ASSERT_TRUE(peer.wait()) << "the peer did not finish\n" << peer.output() << app.log();
  EXPECT_TRUE(peer.passed()) << "the peer failed\n" << peer.output() << app.log();

  const fs::path received = app.home() / "Downloads" / "Project";
  auto diff = test::runCommand("diff -r --no-dereference " + test::shellQuote(source.string()) + " " +
                               test::shellQuote(received.string()));
  EXPECT_EQ(diff.exitCode, 0) << diff.output;
  EXPECT_TRUE(app.waitFor("file link up with", 1s, true)) << app.log();
  EXPECT_EQ(app.stop(SIGTERM), 0);
}

// Headless, with a terminal on standard input: the first folder's question is asked there; after the answer the
// folder lands in Downloads and the answer is kept as the transfer panel keeps it.
TEST(FileLinkEndToEnd, AHeadlessRunAsksOnItsTerminalAndTakesTheFolderAfterTheAnswer) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  addHostEnd();
  test::AppProcess app;
  fs::create_directories(app.settingsFolder());
  std::ofstream(app.settingsFolder() / "defaults.json") << R"({"setupStep": "done"})";
  app.start({.arguments = {"--headless"}, .terminal = true});
  auto pin = app.pairingCode(30s);
  ASSERT_TRUE(pin) << app.output() << app.log();
  ASSERT_TRUE(filesPortOpen()) << "the file-link port never opened\n" << app.log();

  test::TempFolder peerFolder;
  const fs::path source = peerFolder.path() / "Project";
  makeTree(source);
  PeerProcess peer(peerFolder.path(), {.pin = *pin, .task = "files"});
  ASSERT_TRUE(
      app.waitFor("Peer Mac wants to send Project. To save it, Vellumar Redozo needs access to your "
                  "Downloads folder.\nType c and Enter to continue",
                  60s))
      << app.output() << peer.output() << app.log();
  std::this_thread::sleep_for(500ms);  // room for a save that must not come before the answer to show
  const fs::path received = app.home() / "Downloads" / "Project";
  EXPECT_FALSE(fs::exists(received)) << "nothing is saved before the user says so";
  ASSERT_TRUE(app.type("c\n"));

  ASSERT_TRUE(peer.wait()) << "the peer did not finish\n" << peer.output() << app.log();
  EXPECT_TRUE(peer.passed()) << "the peer failed\n" << peer.output() << app.log();
  auto diff = test::runCommand("diff -r --no-dereference " + test::shellQuote(source.string()) + " " +
                               test::shellQuote(received.string()));
  EXPECT_EQ(diff.exitCode, 0) << diff.output;
  EXPECT_TRUE(std::regex_search(test::readFile(app.settingsFolder() / "defaults.json"),
                                std::regex(R"("downloadsAccess":\s*"allowed")")))
      << "the consent is remembered\n"
      << test::readFile(app.settingsFolder() / "defaults.json");
  EXPECT_EQ(app.stop(SIGTERM), 0);
}

// Headless without a terminal nobody can answer: the offer is turned away at once (not after the question's
// 120 s), and standard output says how to allow receiving.
TEST(FileLinkEndToEnd, AHeadlessRunWithoutATerminalTurnsTheFirstFolderAwayAtOnceAndSaysHowToAllowIt) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  addHostEnd();
  test::AppProcess app;
  fs::create_directories(app.settingsFolder());
  std::ofstream(app.settingsFolder() / "defaults.json") << R"({"setupStep": "done"})";
  app.start({.arguments = {"--headless"}});
  auto pin = app.pairingCode(30s);
  ASSERT_TRUE(pin) << app.output() << app.log();
  ASSERT_TRUE(filesPortOpen()) << "the file-link port never opened\n" << app.log();

  test::TempFolder peerFolder;
  makeTree(peerFolder.path() / "Project");
  PeerProcess peer(peerFolder.path(), {.pin = *pin, .task = "refused"});
  ASSERT_TRUE(peer.wait(60s)) << "the peer did not finish\n" << peer.output() << app.log();
  EXPECT_TRUE(peer.passed()) << "the peer failed\n" << peer.output() << app.log();
  const auto output = app.output();
  EXPECT_NE(
      output.find("Turned away Project from Peer Mac: saving received files into Downloads has not been "
                  "allowed. To allow it, run vellumar-redozo --headless in a terminal and answer the question, "
                  "or set \"downloadsAccess\" to \"allowed\" in " +
                  (app.settingsFolder() / "defaults.json").string() + ", which takes effect at the next start.\n"),
      std::string::npos)
      << output;
  EXPECT_EQ(output.find("wants to send"), std::string::npos) << "no question nobody can answer\n" << output;
  EXPECT_FALSE(fs::exists(app.home() / "Downloads" / "Project"));
  EXPECT_EQ(test::readFile(app.settingsFolder() / "defaults.json").find("downloadsAccess"), std::string::npos)
      << "the question stays open for a later run";
  EXPECT_EQ(app.stop(SIGTERM), 0);
}

TEST(FileLinkEndToEnd, TheHostsClipboardAndThePeersStayInStepWithoutEchoes) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  addHostEnd();
  auto& xorg = test::XorgServer::shared();
  test::AppProcess app;
  fs::create_directories(app.settingsFolder());
  std::ofstream(app.settingsFolder() / "defaults.json") << R"({"setupStep": "done", "syncsClipboard": true})";
  app.start({.arguments = {"--headless"}, .display = xorg.display()});
  auto pin = app.pairingCode(30s);
  ASSERT_TRUE(pin) << app.output() << app.log();
  ASSERT_TRUE(filesPortOpen()) << "the file-link port never opened\n" << app.log();

  test::TempFolder peerFolder;
  PeerProcess peer(peerFolder.path(), {.pin = *pin, .task = "clipboard", .display = xorg.display()});
  ASSERT_TRUE(peer.wait()) << "the peer did not finish\n" << peer.output() << app.log();
  EXPECT_TRUE(peer.passed()) << "the peer failed\n" << peer.output() << app.log();
  EXPECT_EQ(app.stop(SIGTERM), 0);
}

using test::pollWindows;
using test::ShownWindow;
using test::shownWindows;

std::optional<ShownWindow> fittingWindow(const test::XorgServer& xorg, const std::string& title,
                                         const std::function<bool(const DisplayRect&)>& fits = nullptr) {
  for (const auto& window : shownWindows(xorg, title))
    if (!fits || fits(window.frame)) return window;
  return std::nullopt;
}

// What a person at the X server sees around `frame`, saved as a picture in the test output folder.
void picture(const test::XorgServer& xorg, DisplayRect frame, const std::string& name) {
  auto grabber = x11::XShmScreenGrabber::open(xorg.display());
  ASSERT_TRUE(grabber);
  const std::int64_t margin = 16;
  auto image =
      (*grabber)->grab({std::max<std::int64_t>(frame.x - margin, 0), std::max<std::int64_t>(frame.y - margin, 0),
                        frame.width + 2 * margin, frame.height + 2 * margin});
  ASSERT_TRUE(image);
  const auto file = test::testOutputFolder() / (name + ".png");
  ASSERT_TRUE(media::writePng(file, *image)) << file;
  std::cout << name << ": " << file.string() << "\n";
}

// The application with its windows: a Mac paired before links up; its first folder waits for the user's
// consent in the transfer panel (Downloads was never allowed), and once allowed it lands in Downloads; then
// the user sends that folder back through the menu's Send File To and a question for files and folders.
TEST(FileLinkEndToEnd, AFolderGoesEachWayWithTheUsersConsentAndTheMenu) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  addHostEnd();
  auto& xorg = test::XorgServer::shared();
  ASSERT_EQ(xorg.run("xdotool version").exitCode, 0) << "this machine needs xdotool";
  test::AppProcess app;
  fs::create_directories(app.settingsFolder());
  fs::create_directories(app.home() / "Downloads");
  std::ofstream(app.settingsFolder() / "defaults.json") << R"({"setupStep": "done"})";
  SystemRandom random;
  const std::string token = PairedDeviceStore::newToken(random);
  PairedDeviceStore(DataFolder(app.dataFolder()))
      .save({{PairedDeviceStore::tokenHash(token), "Peer Mac", ClientKind::mac,
              std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()), false}});
  app.start({.arguments = {}, .display = xorg.display()});
  ASSERT_TRUE(filesPortOpen()) << "the file-link port never opened\n" << app.log();

  test::TempFolder peerFolder;
  const fs::path source = peerFolder.path() / "Project";
  makeTree(source);
  PeerProcess peer(peerFolder.path(), {.token = token, .task = "exchange"});

  // The question stands in the transfer panel; the user continues.
  const auto isPanel = [](const DisplayRect& frame) { return frame.width == 400; };
  std::optional<ShownWindow> panel;
  ASSERT_TRUE(
      test::eventually([&] { return (panel = fittingWindow(xorg, "Vellumar Redozo", isPanel)).has_value(); }, 60s))
      << "no question\n"
      << peer.output() << app.log();
  // "Continue", the last button at the bottom right: clicked once it is drawn there, blue on the panel's grey.
  const auto continueX = [&] { return panel->frame.x + panel->frame.width - 14 - 24; };
  const auto continueY = [&] { return panel->frame.y + panel->frame.height - 14 - 10; };
  auto grabber = x11::XShmScreenGrabber::open(xorg.display());
  ASSERT_TRUE(grabber);
  ASSERT_TRUE(test::eventually(
      [&] {
        panel = fittingWindow(xorg, "Vellumar Redozo", isPanel);
        if (!panel) return false;
        // A row across the button, its white label in the middle.
        const auto row = (*grabber)->grab({continueX() - 20, continueY(), 40, 1});
        if (!row) return false;
        for (int x = 0; x < row->width; ++x)
          if (const auto pixel = row->pixel(x, 0); (pixel & 0xff) > ((pixel >> 16) & 0xff) + 60) return true;
        return false;
      },
      20s))
      << "the question's Continue button was never drawn\n"
      << app.log();
  picture(xorg, panel->frame, "app-transfer-panel-question");
  EXPECT_FALSE(fs::exists(app.home() / "Downloads" / "Project")) << "nothing is saved before the user says so";
  xorg.run("xdotool mousemove " + std::to_string(continueX()) + " " + std::to_string(continueY()) + " click 1");

  const fs::path received = app.home() / "Downloads" / "Project";
  ASSERT_TRUE(test::eventually([&] { return fs::exists(received); }, 30s)) << peer.output() << app.log();
  auto diff = test::runCommand("diff -r --no-dereference " + test::shellQuote(source.string()) + " " +
                               test::shellQuote(received.string()));
  EXPECT_EQ(diff.exitCode, 0) << diff.output;
  EXPECT_TRUE(std::regex_search(test::readFile(app.settingsFolder() / "defaults.json"),
                                std::regex(R"("downloadsAccess":\s*"allowed")")))
      << "the consent is remembered\n"
      << test::readFile(app.settingsFolder() / "defaults.json");

  // Back through the menu in the window's menu bar: its last entries are Quit, Open at Login, Forget Paired
  // Devices & Stream Links and, above them, Send File To with the peer.
  const auto isMain = [](const DisplayRect& frame) { return frame.width >= 1000; };
  const auto window = fittingWindow(xorg, ".*Vellumar Redozo", isMain);
  ASSERT_TRUE(window) << xorg.run("xwininfo -root -tree").output;
  // The keys go once the menu shows, Return once its submenu does (one window of ours more). A menu that has shown
  // may still miss keys that come before it takes the keyboard: then it is closed and opened again.
  std::optional<ShownWindow> question;
  for (int attempt = 1; attempt <= 3 && !question; ++attempt) {
    xorg.run("xdotool mousemove " + std::to_string(window->frame.x + 40) + " " + std::to_string(window->frame.y + 10) +
             " click 1");
    const bool menuShown = pollWindows([&] { return test::poppedMenu(xorg).has_value(); }, 10s);
    const auto withMenu = test::viewableWindows(xorg).size();
    xorg.run("xdotool key --delay 150 Up Up Up Up Right");
    const bool submenuShown =
        menuShown && pollWindows([&] { return test::viewableWindows(xorg).size() > withMenu; }, 5s);
    if (submenuShown) {
      if (attempt == 1) {
        test::settledOnScreen(xorg, {window->frame.x, window->frame.y, 500, 400});
        picture(xorg, {window->frame.x, window->frame.y, 500, 400}, "app-send-file-to-menu");
      }
      xorg.run("xdotool key Return");
    }
    if (!submenuShown ||
        !test::eventually([&] { return (question = fittingWindow(xorg, "Send Files.*")).has_value(); }, 5s))
      xorg.run("xdotool key Escape Escape Escape");
  }
  ASSERT_TRUE(question) << "no question for files\n" << xorg.run("xwininfo -root -tree").output << app.log();
  EXPECT_TRUE(test::settledOnScreen(xorg, question->frame)) << "the question for files was never drawn";
  picture(xorg, question->frame, "app-send-files-question");
  // The path's keys and then Return reach the dialog in order.
  xorg.run("xdotool windowfocus --sync " + question->id + " type --delay 5 " + test::shellQuote(received.string()));
  xorg.run("xdotool key Return");

  ASSERT_TRUE(peer.wait()) << "the peer did not finish\n" << peer.output() << app.log();
  EXPECT_TRUE(peer.passed()) << "the peer failed\n" << peer.output() << app.log();
  diff = test::runCommand("diff -r --no-dereference " + test::shellQuote(source.string()) + " " +
                          test::shellQuote((peerFolder.path() / "Received" / "Project").string()));
  EXPECT_EQ(diff.exitCode, 0) << diff.output;
  if (auto rows = fittingWindow(xorg, "Vellumar Redozo", isPanel))
    picture(xorg, rows->frame, "app-transfer-panel-rows");
  EXPECT_EQ(app.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace jx
