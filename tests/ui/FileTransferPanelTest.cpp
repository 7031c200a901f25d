// The transfer panel offscreen, over the real sharing controller in virtual time (the controller dismisses
// rows when their time is up).
#include <gtest/gtest.h>

#include <QLabel>
#include <QLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>

#include "ui/FileTransferPanel.h"
#include "ui/UiTestSupport.h"

namespace jx {
namespace {

using namespace std::chrono_literals;
using Direction = FileTransferStatus::Direction;

// Feeds transfer statuses into the sharing controller and reads the panel's widgets back: which
// rows stand, in what order, with what words, and when they go. A test makes a status with
// status() and hands it to report(), which passes it to the controller and lets the posted work
// run out; advance() does the same for time. rows() and sentences() then read what is visible. The
// fixture owns the rig, the panel built on the rig's server, and a list of ids that status() uses
// up, so the panel has to go before the rig.
class FileTransferPanelTest : public ::testing::Test {
 protected:
  // The rig is a member and already stands here. Settling first gives a test a panel whose opening
  // work is done.
  void SetUp() override {
    panel = std::make_unique<ui::FileTransferPanel>(rig.server(), rig.actor());
    settle();
  }
  void TearDown() override {
    panel.reset();
    // Objects handed to deleteLater wait for an event loop, and none runs after the test. Sending
    // the deferred deletes by hand, to every receiver, destroys them while the rig still lives.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // Takes a fresh id at each call, so two calls make two transfers. To move one transfer on, keep
  // the returned status, change it and report it again. The size is fixed at 1000 bytes, so done /
  // 10 is the percentage: 500 reads as 50%.
  FileTransferStatus status(Direction direction, FileTransferPhase phase, std::string name = "Report.pdf",
                            std::uint64_t done = 0) {
    return FileTransferStatus{ids.at(next++), direction, {std::move(name)}, 1, 1000, done, std::move(phase)};
  }
  // Settles before returning, so the caller can read the rows straight away.
  void report(const FileTransferStatus& status, const std::string& peer = "Studio Mac") {
    rig.server().handleTransferStatus(status, peer);
    settle();
  }
  void advance(std::chrono::seconds by) {
    rig.virtualClock().advance(by);
    settle();
  }
  // The panel after the models changed: their bindings and the layouts they asked for have run.
  void settle() { EXPECT_TRUE(test::spinUntilIdle()) << "the panel's posted work did not run out"; }
  // The visible rows of a kind, in the panel's order.
  std::vector<QWidget*> rows(const char* name) {
    std::vector<QWidget*> found;
    // Looks at direct children only, so a widget of the same name deeper inside a row is not
    // counted. A child of a hidden panel is not visible either, so a hidden panel gives an empty
    // list.
    for (auto* child : panel->findChildren<QWidget*>(name, Qt::FindDirectChildrenOnly))
      if (child->isVisible()) found.push_back(child);
    // findChildren follows the parent's list of children, which need not match the layout, so the
    // rows are sorted by their place in the layout.
    std::sort(found.begin(), found.end(),
              [this](QWidget* a, QWidget* b) { return panel->layout()->indexOf(a) < panel->layout()->indexOf(b); });
    return found;
  }
  std::vector<QString> sentences(const char* name) {
    std::vector<QString> texts;
    // Takes the first label found in a row as its sentence. A row without a label would make
    // front() undefined.
    for (auto* row : rows(name)) texts.push_back(row->findChildren<QLabel*>().front()->text());
    return texts;
  }

  // Declared before the panel because members are destroyed in reverse order. The lambda is called
  // on the spot to switch on virtual time before the rig is built.
  test::WindowRig rig{[] {
    test::WindowRig::Options options;
    options.virtualTime = true;
    return options;
  }()};
  std::unique_ptr<ui::FileTransferPanel> panel;
  // Sixteen ids from a fixed seed. A test that needs more fails in ids.at(), which throws past the
  // end.
  std::vector<Uuid> ids = [] {
    test::DeterministicRandom random(3);
    std::vector<Uuid> made;
    for (int i = 0; i < 16; ++i) made.push_back(Uuid::random(random));
    return made;
  }();
  // Index of the first unused id. A test may read ids.at(next) to learn the id the next status()
  // call will take.
  std::size_t next = 0;
};

// Five running transfers compete for four rows. The one left out must still be known, since it
// comes back once a row is free.
TEST_F(FileTransferPanelTest, ShowsTheLastFourTransfersAndTheNextOneWhenOneGoes) {
  EXPECT_FALSE(panel->isVisible()) << "nothing to show";
  std::vector<Uuid> shown;
  for (int i = 1; i <= 5; ++i) {
    auto s = status(Direction::receiving, FileTransferPhase::transferring(), "file" + std::to_string(i) + ".txt", 500);
    shown.push_back(s.id);
    report(s);
  }
  EXPECT_TRUE(panel->isVisible());
  EXPECT_FALSE(panel->testAttribute(Qt::WA_WState_Hidden));
  EXPECT_TRUE(panel->windowFlags() & Qt::WindowDoesNotAcceptFocus);
  // Rows stand oldest first: with file1 left out, the front is file2 and the last is file5.
  const auto four = sentences("transferRow");
  ASSERT_EQ(four.size(), 4u);
  EXPECT_EQ(four.front(), QString::fromUtf8("Receiving file2.txt \u00b7 50%")) << "the oldest has no row";
  // shown[2] is file3. That leaves files 1, 2, 4 and 5, exactly four, so file1 gets a row again
  // and takes its old place at the front.
  rig.server().dismissFileTransfer(shown[2]);
  settle();
  const auto again = sentences("transferRow");
  ASSERT_EQ(again.size(), 4u);
  EXPECT_EQ(again.front(), QString::fromUtf8("Receiving file1.txt \u00b7 50%"));
}

// Four endings start together and are checked just before and at each limit: sent and cancelled at
// 5 s, received at 20 s, and a timeout that has no limit.
TEST_F(FileTransferPanelTest, FinishedAndCancelledRowsGoAfterTheirDelays) {
  report(status(Direction::receiving, FileTransferPhase::finished({"Received.pdf"}, 0)));
  report(status(Direction::sending, FileTransferPhase::finished({"Sent.pdf"}, 0)));
  report(status(Direction::sending, FileTransferPhase::failed(FileTransferIssue::cancelled)));
  report(status(Direction::receiving, FileTransferPhase::failed(FileTransferIssue::timedOut)));
  ASSERT_EQ(rows("transferRow").size(), 4u);
  // One second short of the first limit, so a row that went early would show here.
  advance(4s);
  EXPECT_EQ(rows("transferRow").size(), 4u);
  advance(1s);
  EXPECT_EQ(rows("transferRow").size(), 2u) << "sent and cancelled after 5 s";
  // 4 + 1 + 14 makes 19 s, again one second short, now of the limit for received files.
  advance(14s);
  EXPECT_EQ(rows("transferRow").size(), 2u);
  advance(1s);
  ASSERT_EQ(rows("transferRow").size(), 1u) << "received after 20 s";
  EXPECT_EQ(sentences("transferRow").front(), "The transfer stopped responding.");
  // 80 s in all, four times the longest delay, and the failure still stands.
  advance(60s);
  EXPECT_EQ(rows("transferRow").size(), 1u) << "another failure stays until dismissed";
  auto* dismiss = rows("transferRow").front()->findChild<QToolButton*>("dismiss");
  ASSERT_TRUE(dismiss);
  EXPECT_EQ(dismiss->accessibleName(), "Dismiss");
  test::click(dismiss);
  settle();
  EXPECT_TRUE(rows("transferRow").empty());
  EXPECT_FALSE(panel->isVisible()) << "nothing left to show";
}

// A transfer that waits for folder access is shown as a question. Once answered, it falls back to
// an ordinary row.
TEST_F(FileTransferPanelTest, TheQuestionStandsForItsTransfer) {
  EXPECT_EQ(ui::FileTransferPanel::requestText("Studio Mac", "Report.pdf", 1),
            "Studio Mac wants to send Report.pdf. To save it, Vellumar Redozo needs access to your Downloads folder.");
  // Read before status() moves next on, so the offer and the reported status carry the same id.
  // That shared id ties the question to its transfer.
  const Uuid asked = ids.at(next);
  auto waiting = status(Direction::receiving, FileTransferPhase::waitingForPermission());
  // Empty until the callback runs, which keeps "not answered" apart from "refused".
  std::optional<bool> answer;
  // Three names are offered, so the question names the first and counts the other two: "Report.pdf
  // and 2 more".
  rig.server().receiveFolder().ensureAccess(FileOffer{asked, {"Report.pdf", "b.txt", "c.txt"}, 3, 3, 100},
                                            "Studio Mac", nullptr, [&](bool allowed) { answer = allowed; });
  report(waiting);
  report(status(Direction::sending, FileTransferPhase::transferring(), "Other.zip", 100));
  ASSERT_EQ(rows("requestRow").size(), 1u);
  EXPECT_EQ(sentences("requestRow").front(),
            "Studio Mac wants to send Report.pdf and 2 more. To save it, Vellumar Redozo needs access to your Downloads "
            "folder.");
  EXPECT_EQ(sentences("transferRow"), std::vector<QString>{QString::fromUtf8("Sending Other.zip \u00b7 10%")})
      << "the waiting transfer has no row of its own";
  test::snapshot(*panel, "transfer-panel-question");

  QPushButton* notNow = nullptr;
  for (auto* button : rows("requestRow").front()->findChildren<QPushButton*>())
    if (button->text() == "Not Now") notNow = button;
  ASSERT_TRUE(notNow);
  test::click(notNow);
  settle();
  // An empty optional is not equal to false, so this also fails if the callback never ran.
  EXPECT_EQ(answer, false);
  EXPECT_TRUE(rows("requestRow").empty());
  // The refused transfer and Other.zip. The controller has been told nothing new about the first,
  // so its last status, waiting, still stands.
  EXPECT_EQ(rows("transferRow").size(), 2u) << "its own row comes back";
}

// File and peer names come from another device and may look like markup, which must appear letter
// for letter.
TEST_F(FileTransferPanelTest, PeerNamesAreShownAsTheyAre) {
  report(status(Direction::receiving, FileTransferPhase::waitingForPermission(), "<b>x</b>"), "<img src=x>");
  report(status(Direction::sending, FileTransferPhase::waitingForPermission(), "a"), "<i>Evil</i> Mac");
  const auto texts = sentences("transferRow");
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1], QString::fromUtf8("Waiting for permission on <i>Evil</i> Mac\u2026"));
  // text() returns the raw string even when a label renders it as rich text, so the comparison
  // above cannot prove the point alone. The format has to be plain, since QLabel by default
  // guesses from the content.
  for (auto* row : rows("transferRow")) EXPECT_EQ(row->findChildren<QLabel*>().front()->textFormat(), Qt::PlainText);
}

TEST_F(FileTransferPanelTest, PictureOfSendingReceivingAndFinishedRows) {
  report(status(Direction::sending, FileTransferPhase::transferring(), "Holiday Photos", 420), "Studio Mac");
  report(status(Direction::receiving, FileTransferPhase::transferring(), "Quarterly Report.pdf", 730), "Studio Mac");
  report(status(Direction::receiving, FileTransferPhase::finished({"Design Assets"}, 2)), "Studio Mac");
  // Raises a notice that belongs to no transfer. It gets a row of its own kind, so the panel holds
  // 3 + 1 rows in the picture.
  rig.server().clipboardTextTooLong();
  settle();
  ASSERT_EQ(rows("transferRow").size(), 3u);
  ASSERT_EQ(rows("clipboardRow").size(), 1u);
  const QImage picture = test::snapshot(*panel, "transfer-panel");
  EXPECT_EQ(picture.width(), ui::FileTransferPanel::kWidth);
  EXPECT_GT(picture.height(), 150);
}

// Updates must reuse the widgets: a rebuilt row would lose focus or a half-made click under the
// user's hand.
TEST_F(FileTransferPanelTest, RowsChangeInPlaceAsTheirTransfersMove) {
  auto moving = status(Direction::receiving, FileTransferPhase::transferring(), "Quarterly Report.pdf", 100);
  report(moving);
  auto other = status(Direction::sending, FileTransferPhase::transferring(), "Other.zip", 10);
  report(other);
  // Holds the widget pointers themselves, so comparing with a later rows() shows identity and
  // order, not just equal text.
  const auto before = rows("transferRow");
  ASSERT_EQ(before.size(), 2u);
  const auto* firstLabel = before[0]->findChildren<QLabel*>().front();
  for (std::uint64_t done : {200u, 500u, 900u}) {
    // Only the byte count changes and the id stays, so the controller sees the same transfer: 200
    // of 1000 reads 20%, then 50% and 90%.
    moving.doneBytes = done;
    report(moving);
    EXPECT_EQ(rows("transferRow"), before) << "the same rows, updated";
    EXPECT_EQ(before[0]->findChildren<QLabel*>().front(), firstLabel);
    EXPECT_EQ(sentences("transferRow").front(),
              QString::fromUtf8("Receiving Quarterly Report.pdf \u00b7 ") + QString::number(done / 10) + "%");
  }
  // The cast is unchecked and relies on every widget named transferRow being a FileTransferRow.
  auto* row = static_cast<ui::FileTransferRow*>(before[0]);
  EXPECT_TRUE(row->progress()->isVisible());
  EXPECT_EQ(row->progress()->value(), 900);
  // Its end changes the same row: no progress, "Show in Folder" and the dismiss button instead of Cancel.
  report(FileTransferStatus{moving.id,
                            Direction::receiving,
                            {"Quarterly Report.pdf"},
                            1,
                            1000,
                            1000,
                            FileTransferPhase::finished({"Quarterly Report.pdf"}, 0)});
  EXPECT_EQ(rows("transferRow"), before);
  EXPECT_FALSE(row->progress()->isVisible());
  std::vector<QString> buttons;
  // Buttons that do not apply may still exist hidden in the row, so only visible ones are
  // collected.
  for (auto* button : row->findChildren<QAbstractButton*>())
    if (button->isVisible()) buttons.push_back(button->accessibleName());
  EXPECT_EQ(buttons, (std::vector<QString>{"Show in Folder", "Dismiss"}));
  // The other row was left alone throughout.
  EXPECT_EQ(sentences("transferRow")[1], QString::fromUtf8("Sending Other.zip \u00b7 1%"));
}

// The wrapped sentence must get its full height from the label, and the panel must grow with it.
TEST_F(FileTransferPanelTest, AFinishedRowOfTwoLinesShowsBothWhole) {
  report(FileTransferStatus{ids.at(next++),
                            Direction::receiving,
                            {"Report.pdf", "b.txt", "c.txt"},
                            3,
                            1000,
                            1000,
                            FileTransferPhase::finished({"Report.pdf", "b.txt", "c.txt"}, 0)});
  ASSERT_EQ(rows("transferRow").size(), 1u);
  auto* sentence = rows("transferRow").front()->findChildren<QLabel*>().front();
  EXPECT_EQ(sentence->text(), "Report.pdf and 2 more arrived in Downloads");
  // The readability check of the picture fails the test if either line is cut.
  test::snapshot(*panel, "transfer-panel-finished-two-lines");
  // Measured with the label's own font, so the check holds whatever font the machine supplies.
  const QFontMetrics metrics(sentence->font());
  EXPECT_GE(sentence->height(), 2 * metrics.lineSpacing()) << "two lines";
  // The label's lower edge in the panel's coordinates must lie inside the panel, or the second
  // line would be cut off by the window.
  EXPECT_GE(panel->height(), sentence->mapTo(panel.get(), QPoint(0, 0)).y() + sentence->height());

  // A sentence past two lines is cut in the middle and still fits.
  report(status(Direction::receiving, FileTransferPhase::failed(FileTransferIssue::fileChanged), std::string(200, 'x')),
         "Studio Mac");
  report(FileTransferStatus{ids.at(next++),
                            Direction::sending,
                            {std::string(120, 'y') + ".pdf"},
                            1,
                            1000,
                            1000,
                            FileTransferPhase::finished({std::string(120, 'y') + ".pdf"}, 0)},
         std::string(80, 'P'));
  const auto texts = sentences("transferRow");
  ASSERT_EQ(texts.size(), 3u);
  // The ellipsis is looked for in the label's text, so the shortening has to be done on the string
  // and not while painting.
  EXPECT_TRUE(texts[2].contains(QString::fromUtf8("\u2026"))) << texts[2].toStdString();
  test::snapshot(*panel, "transfer-panel-long-names");
}

// Brings up many kinds of text at once, the question, an arrival, a running transfer, failures and
// the clipboard notice, and searches them for place names that belong to other systems.
TEST_F(FileTransferPanelTest, NoTextSendsTheUserToAnotherPlatformsPlaces) {
  auto asked = status(Direction::receiving, FileTransferPhase::waitingForPermission());
  rig.server().receiveFolder().ensureAccess(FileOffer{asked.id, {"Report.pdf"}, 1, 1, 100}, "Studio Mac", nullptr,
                                            [](bool) {});
  report(asked);
  report(status(Direction::receiving, FileTransferPhase::finished({"Received.pdf"}, 0)));
  report(status(Direction::sending, FileTransferPhase::transferring(), "Sent.pdf", 10));
  for (auto issue : {FileTransferIssue::noSpace, FileTransferIssue::busy, FileTransferIssue::receivingOff})
    report(status(Direction::receiving, FileTransferPhase::failed(issue)));
  rig.server().clipboardTextTooLong();
  settle();
  const auto texts = test::userVisibleTexts(*panel);
  // Guards the loop below, which would pass without checking anything if no texts were found.
  EXPECT_GT(texts.size(), 5u);
  for (const auto& text : texts) EXPECT_EQ(test::foreignPlaceNames(text), std::vector<QString>{}) << text.toStdString();
}

}  // namespace
}  // namespace jx
