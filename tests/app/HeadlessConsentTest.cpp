// The first file transfer's question on the terminal of a headless run: however it ends, standard output says how,
// the question's time-out as well as the answers typed.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/HeadlessConsent.h"
#include "support/TestSupport.h"
#include "transfer/ReceiveFolder.h"

namespace jx {
namespace {

using namespace std::chrono_literals;

// A terminal's stand-in: what the test writes arrives on the read end as typed lines.
class TypedLines {
 public:
  TypedLines() { EXPECT_EQ(::pipe2(ends_, O_CLOEXEC), 0); }
  ~TypedLines() {
    ::close(ends_[0]);
    ::close(ends_[1]);
  }
  TypedLines(const TypedLines&) = delete;
  TypedLines& operator=(const TypedLines&) = delete;
  int input() const { return ends_[0]; }
  bool type(const std::string& line) { return ::write(ends_[1], line.data(), line.size()) == ssize_t(line.size()); }

 private:
  int ends_[2] = {-1, -1};
};

class HeadlessConsentTest : public ::testing::Test {
 protected:
  HeadlessConsentTest() {
    std::filesystem::create_directories(home.path() / "Downloads");
    ReceiveFolder::Platform platform;
    platform.probe = [](const std::filesystem::path&) { return true; };
    folder = ReceiveFolder::make(env.env(), home.path() / "Downloads",
                                 std::make_shared<ReceiveFolderChoice>(env.settings(), "receiveFolder"), platform);
  }
  ~HeadlessConsentTest() override {
    // The consent holds on to the folder: it goes first.
    consent.reset();
    folder.reset();
  }

  void follow() {
    consent = HeadlessConsent::follow(
        *folder, env.mainActor(), true, home.path() / "defaults.json",
        [this](const std::string& text) { printed.push_back(text); }, terminal.input());
  }
  // Offers a folder from "Studio Mac"; its answer lands in `answer`.
  void offer() {
    folder->ensureAccess(FileOffer{Uuid::random(env.env().random), {"Project"}, 1, 1, 10}, "Studio Mac", nullptr,
                         [this](bool allowed) { answer = allowed; });
  }
  bool printedLast(const std::string& text) {
    return env.mainActor().runUntil([&] { return !printed.empty() && printed.back() == text; }, 10s);
  }

  test::TestEnvironment env;
  test::TempFolder home;
  TypedLines terminal;
  std::shared_ptr<ReceiveFolder> folder;
  std::shared_ptr<HeadlessConsent> consent;
  std::vector<std::string> printed;
  std::optional<bool> answer;
};

const std::string kQuestion =
    "Studio Mac wants to send Project. To save it, Vellumar Redozo needs access to your Downloads folder.\n"
    "Type c and Enter to continue, or n and Enter for not now (no answer in 120 s counts as not now): ";

// Each way the question ends has its line: the answers typed, and no answer within its 120 s, which counts as not
// now and says so.
TEST_F(HeadlessConsentTest, EveryEndOfTheQuestionSaysWhatBecameOfTheOffer) {
  struct Case {
    const char* what;
    std::optional<std::string> typed;  // none: nobody answers
    std::string said;
    bool allowed;
  };
  // "Continue" last: once allowed, nothing is asked any more.
  const Case cases[] = {
      {"not now", "n\n", "Not now: the offer is turned away.\n", false},
      {"no answer", std::nullopt, "No answer in 120 s, so not now: the offer is turned away.\n", false},
      {"continue", "c\n", "Continuing: checking that Downloads can be written.\n", true},
  };
  follow();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    answer.reset();
    offer();
    ASSERT_TRUE(printedLast(kQuestion)) << ::testing::PrintToString(printed);
    if (c.typed) {
      ASSERT_TRUE(terminal.type(*c.typed));
    } else {
      env.clock().advance(ReceiveFolder::kRequestExpiry);
    }
    EXPECT_TRUE(printedLast(c.said)) << ::testing::PrintToString(printed);
    ASSERT_TRUE(env.mainActor().runUntil([&] { return answer.has_value(); }, 10s));
    EXPECT_EQ(answer, c.allowed);
  }
}

}  // namespace
}  // namespace jx
