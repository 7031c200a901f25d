// Arbitrary messages from a sending peer to a receiving file session that accepts every offer into a fresh
// folder, the way the file link hands them over: records split at "\n@@\n", a record starting with the chunk
// magic as a binary frame, any other as text. Whatever arrives, nothing may appear outside the receiving
// folder and every message the session sends must be readable.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "core/Environment.h"
#include "transfer/FileSession.h"
#include "transfer/IncomingFileStore.h"
#include "transfer/PartialFileLedger.h"

namespace {

using namespace jx;
namespace fs = std::filesystem;

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "expectation broken: %s\n", what);
  std::abort();
}

class CheckingTransport final : public FileLinkTransport {
 public:
  void sendText(std::string bytes) override {
    check(FileMessage::decode(bytes).has_value(), "the session sent an unreadable message");
  }
  void sendBinary(std::vector<std::uint8_t>) override {}
  void close() override {}
};

// Waits until what was queued on `executor` so far has run.
void drain(const Executor& executor) {
  std::promise<void> done;
  asio::post(executor, [&] { done.set_value(); });
  done.get_future().wait();
}

struct Harness {
  Harness()
      : folder(fs::temp_directory_path() / ("file-session-fuzz-" + std::to_string(::getpid()))),
        dataFolder(folder / "data"),
        pool(1),
        env{mainActor, pool, clock, random, settings, dataFolder, true} {}

  fs::path folder;
  HeadlessMainActor mainActor;
  SystemClock clock;
  SystemRandom random;
  SettingsStore settings;
  DataFolder dataFolder;
  ThreadPool pool;
  Environment env;
};

Harness* instance = nullptr;

Harness& harness() {
  if (!instance) {
    instance = new Harness();
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(instance->folder, ignored);
    });
  }
  return *instance;
}

std::vector<std::string_view> records(std::string_view bytes) {
  constexpr std::string_view separator = "\n@@\n";
  std::vector<std::string_view> found;
  while (true) {
    const auto at = bytes.find(separator);
    found.push_back(bytes.substr(0, at));
    if (at == std::string_view::npos) return found;
    bytes.remove_prefix(at + separator.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Harness& h = harness();
  const fs::path run = h.folder / "run";
  const fs::path downloads = run / "Downloads", outside = run / "outside";
  fs::remove_all(run);
  fs::create_directories(downloads);
  fs::create_directories(outside);
  std::ofstream(outside / "secret") << "keep";

  SettingsStore defaults;
  auto ledger = std::make_shared<PartialFileLedger>(defaults, "fileTransferPartials");
  // Sixteen MiB past the margin the store keeps: small enough that a peer's sizes can exceed it.
  IncomingFileStore::Options options{
      .freeSpace = [](const files::Folder&) -> Expected<std::uint64_t, FileTransferIssue> {
        return FileTransferLimits::freeSpaceMargin + (std::uint64_t{1} << 24);
      }};
  auto transport = std::make_shared<CheckingTransport>();
  auto session = FileSession::make(h.env, transport);
  session->setDecideIncoming([&](const FileOffer&, FileSession::Waiting, FileSession::Decide decide) {
    decide(FileIncomingDecision::accept(std::make_shared<IncomingFileStore>(downloads, ledger, options)));
  });

  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (auto record : records(bytes)) {
    if (record.starts_with("JXFC"))
      session->receiveBinary(std::vector<std::uint8_t>(record.begin(), record.end()));
    else
      session->receiveText(std::string(record));
    // As a peer does, each message waits for what the last one set going (an offer's answer comes back
    // to the strand later), so the transfer gets past its offer.
    drain(session->executor());
    drain(session->executor());
  }
  session->close();
  for (int i = 0; i < 3; ++i) drain(session->executor());
  session.reset();
  drain(h.pool.executor());

  std::vector<fs::path> top;
  for (const auto& item : fs::directory_iterator(run)) top.push_back(item.path().filename());
  check(top.size() == 2, "an item appeared next to the receiving folder");
  std::size_t outsideItems = std::distance(fs::directory_iterator(outside), fs::directory_iterator());
  check(outsideItems == 1, "an item appeared outside the receiving folder");
  std::ifstream secret(outside / "secret");
  std::string kept((std::istreambuf_iterator<char>(secret)), std::istreambuf_iterator<char>());
  check(kept == "keep", "a file outside the receiving folder changed");
  return 0;
}
