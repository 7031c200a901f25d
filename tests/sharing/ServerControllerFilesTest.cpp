// The controller's side of file transfers and clipboard sync, in virtual time: the transfer list, send
// targets, revealing, dismissing and the too-long clipboard notice.

#include <gtest/gtest.h>

#include "sharing/FakeSharingRig.h"
#include "support/TestSupport.h"

namespace jx {
namespace {

using namespace std::chrono_literals;
using Kind = FileTransferPhase::Kind;
using Direction = FileTransferStatus::Direction;

// Drives a sharing controller over fake platform layers by handing it transfer statuses directly
// and reading back its list of rows. The reveal and choose-files callbacks write into the fixture,
// so a test sees what would have been shown and answers a file question when it wants. Time is the
// environment's virtual clock, which moves only when a test advances it. The controller is made in
// SetUp and must go in TearDown, while the rig and the fields its callbacks write to still exist.
class ServerControllerFilesTest : public ::testing::Test {
 protected:
  test::TestEnvironment environment;
  HeadlessMainActor& actor = environment.mainActor();
  // Declared after the environment because members are built in order, and the rig keeps a
  // reference to that environment's main actor.
  test::FakeSharingRig rig{actor};
  std::vector<std::vector<std::filesystem::path>> revealed;
  // Holds the controller's callback instead of calling it, so the question stays open until the
  // test answers it.
  std::optional<std::function<void(std::vector<std::filesystem::path>)>> pendingChoice;
  int choices = 0;
  std::shared_ptr<ServerController> controller;

  void SetUp() override {
    auto options = test::FakeSharingRig::options();
    options.downloadsFolder = "/home/someone/Downloads";
    options.revealFiles = [this](std::vector<std::filesystem::path> paths) { revealed.push_back(std::move(paths)); };
    options.chooseFilesToSend = [this](std::function<void(std::vector<std::filesystem::path>)> done) {
      ++choices;
      pendingChoice = std::move(done);
    };
    controller = rig.make(environment.env(), std::move(options));
  }
  void TearDown() override { rig.destroy(controller); }
  // Leaves doneBytes at its default; a test that needs progress sets it on the returned value,
  // below the total of 1000.
  static FileTransferStatus status(const Uuid& id, Direction direction, FileTransferPhase phase) {
    FileTransferStatus made;
    made.id = id;
    made.direction = direction;
    made.names = {"Report.pdf"};
    made.itemCount = 1;
    made.totalBytes = 1000;
    made.phase = std::move(phase);
    return made;
  }
  Uuid newId() { return Uuid::random(environment.env().random); }
};

TEST_F(ServerControllerFilesTest, ATransferKeepsOneRowThatFollowsItsStatus) {
  const auto id = newId();
  int published = 0;
  // The tracking reports one change and is then spent, so count() has to be called again before a
  // further change can be seen.
  auto count = [&] { withObservationTracking([&] { return controller->fileTransfers(); }, [&] { ++published; }); };
  count();
  controller->handleTransferStatus(status(id, Direction::sending, FileTransferPhase::preparing()), "Studio Mac");
  ASSERT_EQ(controller->fileTransfers().size(), 1u);
  // The row takes its folder from the downloadsFolder option, for a sent transfer too.
  EXPECT_EQ(controller->fileTransfers()[0].folder, "/home/someone/Downloads");
  for (std::uint64_t done : {100u, 500u, 900u}) {
    auto moving = status(id, Direction::sending, FileTransferPhase::transferring());
    moving.doneBytes = done;
    controller->handleTransferStatus(moving, "Renamed Mac");
  }
  controller->handleTransferStatus(status(id, Direction::sending, FileTransferPhase::finished({"Report.pdf"}, 0)),
                                   "Renamed Mac");
  ASSERT_EQ(controller->fileTransfers().size(), 1u);
  const auto& row = controller->fileTransfers()[0];
  EXPECT_TRUE(row.status.phase.is(Kind::finished));
  // The peer's name is the first status's.
  EXPECT_EQ(row.peerName, "Studio Mac");
  // Five statuses changed the row, but the single registration made before the first of them fires
  // once.
  EXPECT_EQ(published, 1);

  // A second transfer is a second row; dismissing takes one away and tells observers even when none matched.
  const auto other = newId();
  controller->handleTransferStatus(status(other, Direction::receiving, FileTransferPhase::transferring()), "Mac");
  EXPECT_EQ(controller->fileTransfers().size(), 2u);
  controller->dismissFileTransfer(id);
  ASSERT_EQ(controller->fileTransfers().size(), 1u);
  EXPECT_EQ(controller->fileTransfers()[0].status.id, other);
  // The first registration is used up by now; the counter is cleared and a new one made so that
  // only the next dismissal is counted.
  published = 0;
  count();
  controller->dismissFileTransfer(newId());
  EXPECT_EQ(published, 1);
}

TEST_F(ServerControllerFilesTest, RefusalsWhileReceivingIsOffOrTheUserIsStillAskedMakeNoRow) {
  const auto off = newId();
  // The failure is the first status for this id, so there is no earlier row to remove: none may be
  // added.
  controller->handleTransferStatus(
      status(off, Direction::receiving, FileTransferPhase::failed(FileTransferIssue::receivingOff)), "Mac");
  EXPECT_TRUE(controller->fileTransfers().empty());

  // A waiting row goes away when the answer was "no access" while the question is still open.
  const auto asked = newId();
  controller->handleTransferStatus(status(asked, Direction::receiving, FileTransferPhase::waitingForPermission()),
                                   "Mac");
  ASSERT_EQ(controller->fileTransfers().size(), 1u);
  controller->handleTransferStatus(
      status(asked, Direction::receiving, FileTransferPhase::failed(FileTransferIssue::noAccess)), "Mac");
  EXPECT_TRUE(controller->fileTransfers().empty());

  // Other failures stay on show.
  const auto lost = newId();
  // Also a first status that is already a failure, yet it gets a row: the issue decides, not the
  // lack of an earlier status.
  controller->handleTransferStatus(
      status(lost, Direction::receiving, FileTransferPhase::failed(FileTransferIssue::connectionLost)), "Mac");
  EXPECT_EQ(controller->fileTransfers().size(), 1u);
}

TEST_F(ServerControllerFilesTest, SendTargetsAreOnePerMacInClientOrder) {
  auto viewer = [](std::string name, std::optional<std::string> target) {
    ClientSummary client;
    client.name = std::move(name);
    client.fileTarget = std::move(target);
    return client;
  };
  // Viewers are merged by file target, not by name: "aa" comes twice and keeps the name of its
  // first viewer, "Mac A". The iPad has no target and drops out, so four viewers give two targets.
  auto targets = ServerController::fileTargets(
      {viewer("iPad", std::nullopt), viewer("Mac A", "aa"), viewer("Mac A again", "aa"), viewer("Mac B", "bb")});
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].name, "Mac A");
  EXPECT_EQ(targets[1].name, "Mac B");
  EXPECT_TRUE(ServerController::fileTargets({viewer("iPad", std::nullopt)}).empty());

  // No file target: no question; a cancelled question sends nothing.
  controller->sendFiles(viewer("iPad", std::nullopt));
  EXPECT_EQ(choices, 0);
  controller->sendFiles(viewer("Mac A", "aa"));
  // Must be an ASSERT: the next line calls through pendingChoice, which is empty unless the
  // question was asked.
  ASSERT_EQ(choices, 1);
  (*pendingChoice)({});
  EXPECT_TRUE(controller->fileTransfers().empty());
}

TEST_F(ServerControllerFilesTest, OnlyAFinishedTransferIsShownAndOnlyItsOwnItems) {
  const auto id = newId();
  controller->handleTransferStatus(status(id, Direction::receiving, FileTransferPhase::transferring()), "Mac");
  // Asked while still under way, and again below after a failure; neither request may reach the
  // callback.
  controller->revealFileTransfer(controller->fileTransfers()[0]);
  controller->handleTransferStatus(
      status(id, Direction::receiving, FileTransferPhase::failed(FileTransferIssue::cancelled)), "Mac");
  controller->revealFileTransfer(controller->fileTransfers()[0]);
  EXPECT_TRUE(revealed.empty());

  // The finished phase carries its own names, which differ from the status's "Report.pdf"; these
  // are the ones revealed.
  controller->handleTransferStatus(
      status(id, Direction::receiving, FileTransferPhase::finished({"Report 2.pdf", "Photos", "../escape"}, 0)),
      "Mac");
  controller->revealFileTransfer(controller->fileTransfers()[0]);
  ASSERT_EQ(revealed.size(), 1u);
  // Both items arrive in one call, in order and joined to the row's folder. "../escape" is left
  // out because it would point outside that folder.
  EXPECT_EQ(revealed[0], (std::vector<std::filesystem::path>{"/home/someone/Downloads/Report 2.pdf",
                                                             "/home/someone/Downloads/Photos"}));
}

TEST_F(ServerControllerFilesTest, TheTooLongNoticeStaysFiveSecondsAfterTheLastReport) {
  controller->clipboardTextTooLong();
  EXPECT_TRUE(controller->clipboardTooLong());
  environment.clock().advance(3s);
  controller->clipboardTextTooLong();
  // Seven seconds after the first report but four after the second: the notice is still up, so the
  // second report restarted the five seconds.
  environment.clock().advance(4s);
  EXPECT_TRUE(controller->clipboardTooLong());
  environment.clock().advance(1s);
  EXPECT_FALSE(controller->clipboardTooLong());
}

// When a row goes by itself is the controller's: a deadline on the item, its status's delay after it came on
// show in its phase, kept through progress, renewed by a new phase, and none for rows the panel does not list.
TEST_F(ServerControllerFilesTest, FinishedAndCancelledRowsGoAfterTheirDelaysCountedWhileListed) {
  auto& clock = environment.clock();
  // Gives the time left, not the moment itself. A missing row is reported as a failure, so that it
  // can't pass for a row without a deadline.
  const auto deadline = [&](const Uuid& id) -> std::optional<Clock::Duration> {
    for (const auto& item : controller->fileTransfers())
      if (item.status.id == id) return item.dismissAt ? std::optional(*item.dismissAt - clock.now()) : std::nullopt;
    ADD_FAILURE() << "no row";
    return std::nullopt;
  };
  // Separate from deadline() because here a missing row is a valid answer.
  const auto present = [&](const Uuid& id) {
    const auto& items = controller->fileTransfers();
    return std::any_of(items.begin(), items.end(), [&](const auto& item) { return item.status.id == id; });
  };
  const auto received = newId();
  controller->handleTransferStatus(status(received, Direction::receiving, FileTransferPhase::transferring()), "Mac");
  EXPECT_EQ(deadline(received), std::nullopt) << "under way: no deadline";
  controller->handleTransferStatus(
      status(received, Direction::receiving, FileTransferPhase::finished({"Report.pdf"}, 0)), "Mac");
  EXPECT_EQ(deadline(received), Clock::Duration(20s));
  const auto sent = newId();
  controller->handleTransferStatus(status(sent, Direction::sending, FileTransferPhase::finished({"a"}, 0)), "Mac");
  const auto cancelled = newId();
  controller->handleTransferStatus(
      status(cancelled, Direction::sending, FileTransferPhase::failed(FileTransferIssue::cancelled)), "Mac");
  const auto lost = newId();
  controller->handleTransferStatus(
      status(lost, Direction::receiving, FileTransferPhase::failed(FileTransferIssue::connectionLost)), "Mac");
  // The clock has not moved yet, so each value is the full delay: 5 s for a sent or cancelled
  // transfer, against 20 s for the received one above.
  EXPECT_EQ(deadline(sent), Clock::Duration(5s));
  EXPECT_EQ(deadline(cancelled), Clock::Duration(5s));
  EXPECT_EQ(deadline(lost), std::nullopt) << "stays until dismissed";

  // A fifth row pushes the oldest out of the list: it loses its deadline and gets a fresh one when back.
  clock.advance(2s);
  const auto fifth = newId();
  // Four rows are listed at most. This one makes five, so the oldest, the received one, drops off
  // the list.
  controller->handleTransferStatus(status(fifth, Direction::sending, FileTransferPhase::transferring()), "Mac");
  EXPECT_EQ(deadline(received), std::nullopt) << "not listed, not counting";
  EXPECT_EQ(deadline(sent), Clock::Duration(3s)) << "progress elsewhere moves no deadline";
  // Five seconds in, the sent and cancelled rows expire. Three rows remain, so the received one
  // fits again and now runs until second 25.
  clock.advance(3s);
  EXPECT_FALSE(present(sent));
  EXPECT_FALSE(present(cancelled));
  EXPECT_EQ(deadline(received), Clock::Duration(20s)) << "listed again, counting afresh";
  EXPECT_TRUE(present(lost));

  // A new phase starts its delay again; a repeat of the same phase does not.
  controller->handleTransferStatus(status(fifth, Direction::sending, FileTransferPhase::finished({"b"}, 0)), "Mac");
  clock.advance(4s);
  // Finished at second 5, so due at second 10. The repeat at second 9 leaves one second; a
  // restarted delay would show five.
  controller->handleTransferStatus(status(fifth, Direction::sending, FileTransferPhase::finished({"b"}, 0)), "Mac");
  EXPECT_EQ(deadline(fifth), Clock::Duration(1s));
  clock.advance(1s);
  EXPECT_FALSE(present(fifth));
  // Reaches second 25, exactly 20 s after the received row was listed again.
  clock.advance(15s);
  EXPECT_FALSE(present(received));
  clock.advance(600s);
  EXPECT_TRUE(present(lost));
  ASSERT_EQ(controller->fileTransfers().size(), 1u);
}

TEST_F(ServerControllerFilesTest, TheTransferAQuestionStandsForIsNotListed) {
  std::vector<FileTransferItem> items;
  std::vector<Uuid> ids;
  for (int i = 0; i < 6; ++i) {
    ids.push_back(newId());
    items.push_back({status(ids.back(), Direction::sending, FileTransferPhase::preparing()), "Mac", "/tmp", {}});
  }
  // Reduces the result to ids for comparing. The listed pointers refer to the rows passed in, so
  // those must outlive them.
  const auto idsOf = [](const std::vector<const FileTransferItem*>& listed) {
    std::vector<Uuid> found;
    for (const auto* item : listed) found.push_back(item->status.id);
    return found;
  };
  EXPECT_EQ(idsOf(listedFileTransfers(items, std::nullopt)), (std::vector<Uuid>{ids[2], ids[3], ids[4], ids[5]}));
  // The asked-about row is taken out before the newest four are chosen, so ids[1] moves up to fill
  // the place. Cutting to four first would leave three. The order stays oldest first.
  EXPECT_EQ(idsOf(listedFileTransfers(items, ids[4])), (std::vector<Uuid>{ids[1], ids[2], ids[3], ids[5]}));
  EXPECT_EQ(idsOf(listedFileTransfers({}, ids[0])), std::vector<Uuid>{});
}

}  // namespace
}  // namespace jx
