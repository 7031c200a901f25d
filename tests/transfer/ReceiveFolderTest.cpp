/*
 * Tests who may write incoming files where: consent for the Downloads folder, and an optional
 * folder chosen in its place. An offer asks for access, and if consent is undecided one request is
 * held open until it is continued, finished, timed out or cancelled by a failed transfer. Whether
 * the folder can really be used is decided by a probe, replaced here by a recorded answer. Probe
 * and picker results arrive through the main actor, so tests must run it before looking, while the
 * time-outs are driven by a manual clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "support/TestSupport.h"
#include "transfer/ReceiveFolder.h"

namespace jx {
namespace {

namespace fs = std::filesystem;
using State = ReceiveFolderState;
using namespace std::chrono_literals;

class ReceiveFolderTest : public ::testing::Test {
 protected:
  // The folder exists before a test starts, so access depends on consent and the probe and not on
  // a missing path.
  ReceiveFolderTest() { fs::create_directories(downloads); }

  std::shared_ptr<ReceiveFolder> make(Environment& environment) {
    ReceiveFolder::Platform platform;
    // The answer is read when the probe runs, not when the object is made, so a test can change it
    // in between. The recorded folders show what was probed and how often.
    platform.probe = [this](const fs::path& folder) {
      probed.push_back(folder);
      return probeAnswer.load();
    };
    return ReceiveFolder::make(environment, downloads, choice, platform);
  }
  std::shared_ptr<ReceiveFolder> make() { return make(env.env()); }
  // The counts are fixed whatever names are passed, so even an offer without names announces three
  // items.
  FileOffer offer(std::vector<std::string> names) {
    return FileOffer{Uuid::random(env.env().random), std::move(names), 3, 3, 10};
  }
  // Runs the main actor until the answer came.
  bool until(const std::function<bool()>& done) { return env.mainActor().runUntil(done, 10s); }

  test::TestEnvironment env;
  test::TempFolder home;
  fs::path downloads = home.path() / "Downloads";
  std::shared_ptr<ReceiveFolderChoice> choice = std::make_shared<ReceiveFolderChoice>(env.settings(), "receiveFolder");
  std::atomic<bool> probeAnswer = true;
  std::vector<fs::path> probed;
};

TEST_F(ReceiveFolderTest, TheFirstOfferIntoDownloadsAsksOnceAndContinueProbes) {
  Environment real = env.env();
  real.isTestRunner = false;  // the consent is stored outside the test runner
  auto folder = make(real);
  EXPECT_EQ(folder->state(), State::undecided);
  int waited = 0;
  std::optional<bool> first, second;
  const auto pending = offer({"Report.pdf", "b", "c"});
  // The first callback reports that a person is being asked and runs during this call; the second
  // brings the final answer and stays silent until the request is settled.
  folder->ensureAccess(pending, "Studio Mac", [&] { ++waited; }, [&](bool a) { first = a; });
  EXPECT_EQ(waited, 1);
  ASSERT_TRUE(folder->request());
  EXPECT_EQ(folder->request()->id, pending.transfer);
  EXPECT_EQ(folder->request()->peerName, "Studio Mac");
  EXPECT_EQ(folder->request()->firstName, "Report.pdf");
  EXPECT_EQ(folder->request()->itemCount, 3);
  EXPECT_FALSE(first);

  // One request can be open at a time. The second offer gets false during the call itself, and its
  // waiting callback isn't run, so the counter stays at 1.
  folder->ensureAccess(offer({}), "Studio Mac", [&] { ++waited; }, [&](bool a) { second = a; });
  EXPECT_EQ(second, false) << "a second offer is turned away at once";
  EXPECT_EQ(waited, 1);
  EXPECT_EQ(folder->request()->id, pending.transfer) << "the first request stays";

  // Continuing starts the probe. Its result sets the state, answers the offer and closes the
  // request, and here it is also stored in settings.
  folder->continueRequest();
  ASSERT_TRUE(until([&] { return first.has_value(); }));
  EXPECT_EQ(first, true);
  EXPECT_EQ(probed, std::vector<fs::path>{downloads});
  EXPECT_FALSE(folder->request());
  EXPECT_EQ(folder->state(), State::allowed);
  EXPECT_EQ(env.settings().value("downloadsAccess"), json::Json("allowed"));

  std::optional<bool> third;
  // With access allowed the answer comes within the call, without running the main actor. No
  // waiting callback is needed.
  folder->ensureAccess(offer({"x"}), "Studio Mac", nullptr, [&](bool a) { third = a; });
  EXPECT_EQ(third, true) << "allowed answers at once";
}

TEST_F(ReceiveFolderTest, AnUnansweredRequestIsWithdrawnAfter120Seconds) {
  auto folder = make();
  std::optional<bool> answer;
  const auto unanswered = offer({});
  folder->ensureAccess(unanswered, "Studio Mac", nullptr, [&](bool a) { answer = a; });
  // Without names the request still needs a subject to show, so a general phrase stands in.
  EXPECT_EQ(folder->request()->firstName, "A file");
  env.clock().advance(119s);
  EXPECT_FALSE(answer);
  EXPECT_EQ(folder->expiredRequest(), std::nullopt);
  // This step reaches 120 seconds exactly, and the request ends at that moment with the answer
  // false.
  env.clock().advance(1s);
  EXPECT_EQ(answer, false);
  EXPECT_FALSE(folder->request());
  EXPECT_EQ(folder->expiredRequest(), unanswered.transfer) << "what the time-out withdrew is known";
  // Silence isn't taken as a refusal: the state stays undecided, so a later offer can ask again.
  EXPECT_EQ(folder->state(), State::undecided) << "no probe ran";

  // Answered at 119 s, the expiry is cancelled.
  std::optional<bool> later;
  folder->ensureAccess(offer({"y"}), "Studio Mac", nullptr, [&](bool a) { later = a; });
  env.clock().advance(119s);
  folder->finishRequest(false);
  EXPECT_EQ(later, false);
  EXPECT_EQ(folder->expiredRequest(), unanswered.transfer) << "an answered request never counts as expired";
  std::optional<bool> next;
  folder->ensureAccess(offer({"z"}), "Studio Mac", nullptr, [&](bool a) { next = a; });
  // The clock is now 121 seconds past the start of the answered request but 2 seconds into the new
  // one. A timer left running would have withdrawn the wrong request here.
  env.clock().advance(2s);
  EXPECT_FALSE(next) << "the earlier expiry does not end the new request";
  EXPECT_TRUE(folder->request());
}

TEST_F(ReceiveFolderTest, StoredConsentIsReadAndNeverWrittenUnderTheTestRunner) {
  // The value must be set before the object is made, because its first state is read from
  // settings.
  env.settings().set("downloadsAccess", "denied");
  probeAnswer = true;
  auto folder = make();
  EXPECT_EQ(folder->state(), State::denied);
  std::optional<bool> answer;
  int waited = 0;
  // A stored denial isn't final. Permission may have been granted since, so the offer triggers a
  // probe, and its success changes the state without a request.
  folder->ensureAccess(offer({"a"}), "Studio Mac", [&] { ++waited; }, [&](bool a) { answer = a; });
  ASSERT_TRUE(until([&] { return answer.has_value(); }));
  EXPECT_EQ(answer, true) << "a fresh probe, without asking";
  EXPECT_EQ(waited, 0);
  EXPECT_EQ(folder->state(), State::allowed);
  EXPECT_EQ(env.settings().value("downloadsAccess"), json::Json("denied")) << "not written under the test runner";

  // An unknown stored word counts as no decision.
  env.settings().set("downloadsAccess", "sure");
  EXPECT_EQ(make()->state(), State::undecided);
}

TEST_F(ReceiveFolderTest, ChoosingFolders) {
  auto folder = make();
  const fs::path inbox = home.path() / "Inbox";
  fs::create_directories(inbox);
  folder->useFolder(inbox);
  EXPECT_EQ(folder->chosen(), inbox);
  EXPECT_EQ(folder->chosenState(), State::allowed);
  EXPECT_EQ(choice->currentURL(), inbox);
  // The choice is held in three places that must agree: this object, the shared choice and the
  // settings.
  EXPECT_EQ(env.settings().value("receiveFolder.path"), json::Json(inbox.string()));
  EXPECT_EQ(folder->target(), inbox);
  EXPECT_EQ(ReceiveFolderChoice::displayName(inbox), "Inbox");

  // A folder even root cannot write: refused, the previous choice stays.
  folder->useFolder("/proc/1");
  // The failure shows up as an error text, and the folder chosen before remains in use.
  EXPECT_EQ(folder->chooseError(), std::string(ReceiveFolder::kCannotUseFolder));
  EXPECT_EQ(folder->chosen(), inbox);

  // Downloads by another name (a link) clears the choice.
  fs::create_directory_symlink(downloads, home.path() / "dl-link");
  folder->useFolder(home.path() / "dl-link");
  // The link is recognised as Downloads itself, which is the default and needs no stored choice.
  // The error from the failed attempt is cleared as well.
  EXPECT_FALSE(folder->chosen());
  EXPECT_FALSE(folder->chooseError());
  EXPECT_FALSE(choice->currentURL());
  EXPECT_FALSE(env.settings().value("receiveFolder"));

  // The picker's answer is applied on the main actor.
  ReceiveFolder::Platform platform;
  fs::path startedAt;
  // This picker answers during the call, but the test still has to run the main actor before the
  // choice shows.
  platform.pickFolder = [&](const fs::path& at, std::function<void(std::optional<fs::path>)> chosen) {
    startedAt = at;
    chosen(inbox);
  };
  auto picking = ReceiveFolder::make(env.env(), downloads, choice, platform);
  picking->chooseFolder();
  ASSERT_TRUE(until([&] { return picking->chosen().has_value(); }));
  // The picker opens at Downloads because the shared choice was cleared above.
  EXPECT_EQ(startedAt, downloads);
  EXPECT_EQ(picking->chosen(), inbox);
}

TEST_F(ReceiveFolderTest, FailedTransfersChangeTheStateOrWithdrawTheRequest) {
  auto folder = make();
  const auto status = [](Uuid id, FileTransferStatus::Direction direction, FileTransferIssue issue) {
    return FileTransferStatus{id, direction, {}, 1, 1, 0, FileTransferPhase::failed(issue)};
  };
  using D = FileTransferStatus::Direction;
  folder->handleTransferStatus(status(Uuid(), D::receiving, FileTransferIssue::noAccess));
  EXPECT_EQ(folder->state(), State::undecided) << "undecided stays undecided";

  std::optional<bool> answer;
  const auto pending = offer({"a"});
  folder->ensureAccess(pending, "Studio Mac", nullptr, [&](bool a) { answer = a; });
  // The request is withdrawn when both the transfer ID and the receiving direction match. The same
  // ID with the sending direction leaves it open.
  folder->handleTransferStatus(status(pending.transfer, D::sending, FileTransferIssue::cancelled));
  EXPECT_TRUE(folder->request()) << "a sending status does nothing";
  folder->handleTransferStatus(status(pending.transfer, D::receiving, FileTransferIssue::cancelled));
  EXPECT_EQ(answer, false) << "the offer went away while asked";
  EXPECT_FALSE(folder->request());

  // Rechecking probes without an offer and brings the state to allowed. The next failure needs
  // that starting point, since noAccess left an undecided state unchanged above but turns allowed
  // into denied.
  folder->recheckAccessEntry();
  ASSERT_TRUE(until([&] { return folder->state() == State::allowed; }));
  folder->handleTransferStatus(status(Uuid(), D::receiving, FileTransferIssue::noAccess));
  EXPECT_EQ(folder->state(), State::denied);

  // Refresh probes again while denied.
  probeAnswer = true;
  folder->refresh();
  EXPECT_TRUE(until([&] { return folder->state() == State::allowed; }));
}

}  // namespace
}  // namespace jx
