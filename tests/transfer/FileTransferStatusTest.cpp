/*
 * Checks the value type that turns the state of one file transfer into what a person reads: a
 * percentage, a summary of names, one line of text, and how long a finished notice stays. A small
 * factory builds a status from a direction, a phase, names and byte counts, and the tests compare
 * its derived values with literals. Nothing is shared between the tests and no input or output
 * happens. The direction matters as much as the phase, because the same failure is worded from the
 * viewpoint of this computer when receiving and of the peer when sending.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transfer/FileTransferStatus.h"

namespace jx {
namespace {

using Direction = FileTransferStatus::Direction;
using Phase = FileTransferPhase;

// Builds a status with a nil ID and one default name. The fourth field stays 1 even when three
// names are passed, and the expected lines still say "and 2 more", so that count comes from the
// names.
FileTransferStatus status(Direction direction, Phase phase, std::vector<std::string> names = {"Report.pdf"},
                          std::uint64_t total = 1000, std::uint64_t done = 0) {
  return FileTransferStatus{Uuid(), direction, std::move(names), 1, total, done, std::move(phase)};
}

TEST(FileTransferStatus, Percent) {
  // With a total of zero there is nothing to divide by, so the result is 0 even when 50 bytes are
  // reported as done.
  EXPECT_EQ(status(Direction::sending, Phase::transferring(), {}, 0, 0).percent(), 0);
  EXPECT_EQ(status(Direction::sending, Phase::transferring(), {}, 0, 50).percent(), 0);
  // The percentage is rounded down: 999 of 1000 is 99.9 and shows as 99, so 100 isn't shown while
  // a byte is still outstanding.
  EXPECT_EQ(status(Direction::sending, Phase::transferring(), {}, 1000, 999).percent(), 99);
  EXPECT_EQ(status(Direction::sending, Phase::transferring(), {}, 1000, 1000).percent(), 100);
  // More bytes done than announced is clamped, so 5000 of 1000 gives 100 and not 500.
  EXPECT_EQ(status(Direction::sending, Phase::transferring(), {}, 1000, 5000).percent(), 100);
  // Multiplying the done bytes by 100 in 64 bits would overflow here. The halved maximum is a
  // fraction under one half, so rounding down gives 49.
  EXPECT_EQ(status(Direction::sending, Phase::transferring(), {}, UINT64_MAX, UINT64_MAX / 2).percent(), 49);
}

TEST(FileTransferStatus, NameSummary) {
  const auto names = [](int n) {
    std::vector<std::string> list;
    for (int i = 0; i < n; ++i) list.push_back("n" + std::to_string(i));
    return list;
  };
  // An empty list still needs a noun for the sentence; the same word appears below in "Sending
  // Files".
  EXPECT_EQ(FileTransferStatus::nameSummary({}), "Files");
  EXPECT_EQ(FileTransferStatus::nameSummary(names(1)), "n0");
  EXPECT_EQ(FileTransferStatus::nameSummary(names(3)), "n0 and 2 more");
  // The count is spelled out up to 14 further names. One more name, 16 in total, switches to
  // "others", and 40 reads the same.
  EXPECT_EQ(FileTransferStatus::nameSummary(names(15)), "n0 and 14 more");
  EXPECT_EQ(FileTransferStatus::nameSummary(names(16)), "n0 and others");
  EXPECT_EQ(FileTransferStatus::nameSummary(names(40)), "n0 and others");
}

TEST(FileTransferStatus, StatusLines) {
  struct Case {
    FileTransferStatus status;
    std::string line;
  };
  const std::vector<std::string> three{"Report.pdf", "b", "c"};
  // Progress lines take their names from the status, but finished lines take them from the phase:
  // the status holds "Report.pdf" while the receiving line says "Report 2.pdf", the name it was
  // saved under. The number given to finished adds a second sentence when it is above zero, with
  // singular and plural wording. 425 of 1000 bytes is 42.5 percent and shows as 42. The issues
  // badPath and other share one general sentence.
  const Case cases[] = {
      {status(Direction::receiving, Phase::preparing(), three), "Getting ready for Report.pdf and 2 more\u2026"},
      {status(Direction::sending, Phase::preparing()), "Preparing Report.pdf\u2026"},
      {status(Direction::receiving, Phase::waitingForPermission()),
       "Waiting for you to allow access to Downloads\u2026"},
      {status(Direction::sending, Phase::waitingForPermission()), "Waiting for permission on Studio Mac\u2026"},
      {status(Direction::receiving, Phase::transferring(), three, 1000, 425),
       "Receiving Report.pdf and 2 more \u00B7 42%"},
      {status(Direction::sending, Phase::transferring(), {}, 0, 0), "Sending Files \u00B7 0%"},
      {status(Direction::receiving, Phase::finished({"Report 2.pdf"}, 0)), "Report 2.pdf arrived in Downloads"},
      {status(Direction::sending, Phase::finished({"Report.pdf"}, 0)), "Report.pdf sent to Studio Mac"},
      {status(Direction::sending, Phase::finished({"Photos"}, 1)),
       "Photos sent to Studio Mac. 1 item couldn't be included."},
      {status(Direction::sending, Phase::finished({"Photos"}, 2)),
       "Photos sent to Studio Mac. 2 items couldn't be included."},
      {status(Direction::receiving, Phase::failed(FileTransferIssue::receivingOff)),
       "Receive Files is off on this computer."},
      {status(Direction::sending, Phase::failed(FileTransferIssue::receivingOff)),
       "Receive Files is off on Studio Mac."},
      {status(Direction::receiving, Phase::failed(FileTransferIssue::noSpace)),
       "There isn't enough free space on this computer."},
      {status(Direction::sending, Phase::failed(FileTransferIssue::noSpace)),
       "There isn't enough free space on Studio Mac."},
      {status(Direction::sending, Phase::failed(FileTransferIssue::tooLarge)), "That's too much to send at once."},
      {status(Direction::receiving, Phase::failed(FileTransferIssue::busy)),
       "This computer is already receiving files."},
      {status(Direction::sending, Phase::failed(FileTransferIssue::busy)),
       "Studio Mac is already receiving files. Try again in a moment."},
      {status(Direction::receiving, Phase::failed(FileTransferIssue::noAccess)), "Files can't be saved to Downloads."},
      {status(Direction::sending, Phase::failed(FileTransferIssue::noAccess)),
       "Studio Mac can't save files right now. Check Receive Files on that computer, then send again."},
      {status(Direction::sending, Phase::failed(FileTransferIssue::cancelled)), "The transfer was cancelled."},
      {status(Direction::receiving, Phase::failed(FileTransferIssue::connectionLost)),
       "The connection was lost, so the transfer stopped."},
      {status(Direction::sending, Phase::failed(FileTransferIssue::fileChanged)),
       "A file changed or couldn't be read while it was being sent."},
      {status(Direction::receiving, Phase::failed(FileTransferIssue::badPath)), "The transfer couldn't finish."},
      {status(Direction::receiving, Phase::failed(FileTransferIssue::timedOut)), "The transfer stopped responding."},
      {status(Direction::sending, Phase::failed(FileTransferIssue::other)), "The transfer couldn't finish."},
  };
  // The peer name and the folder name are passed in at the time of wording, so the status itself
  // stores neither.
  for (const auto& c : cases) EXPECT_EQ(c.status.summary("Studio Mac", "Downloads"), c.line);
}

TEST(FileTransferStatus, DismissDelaysAndFlags) {
  using std::chrono::seconds;
  // A completed receive stays for 20 seconds, a completed send for 5, and a cancelled send for 5
  // as well. A time-out failure and a running transfer have no delay at all, which nullopt
  // expresses.
  EXPECT_EQ(status(Direction::receiving, Phase::finished({}, 0)).dismissDelay(), seconds(20));
  EXPECT_EQ(status(Direction::sending, Phase::finished({}, 0)).dismissDelay(), seconds(5));
  EXPECT_EQ(status(Direction::sending, Phase::failed(FileTransferIssue::cancelled)).dismissDelay(), seconds(5));
  EXPECT_EQ(status(Direction::receiving, Phase::failed(FileTransferIssue::timedOut)).dismissDelay(), std::nullopt);
  EXPECT_EQ(status(Direction::receiving, Phase::transferring()).dismissDelay(), std::nullopt);

  // The direction is part of the test: when sending, the same issue means the setting is off on
  // the peer, which this computer can't change.
  EXPECT_TRUE(status(Direction::receiving, Phase::failed(FileTransferIssue::receivingOff)).isReceivingOffFailure());
  EXPECT_FALSE(status(Direction::sending, Phase::failed(FileTransferIssue::receivingOff)).isReceivingOffFailure());
  EXPECT_TRUE(status(Direction::sending, Phase::finished({}, 0)).isOver());
  EXPECT_TRUE(status(Direction::sending, Phase::failed(FileTransferIssue::other)).isOver());
  // Waiting for permission still counts as running; finished and failed are the two phases shown
  // to be over.
  EXPECT_FALSE(status(Direction::sending, Phase::waitingForPermission()).isOver());

  auto a = status(Direction::sending, Phase::transferring(), {"x"}, 100, 1);
  // Equality has to see a change of a single byte, and also the names and the issue held inside a
  // phase, or a comparison of old and new status would miss progress.
  auto b = a;
  b.doneBytes = 2;
  EXPECT_NE(a, b);
  EXPECT_NE(Phase::finished({"a"}, 0), Phase::finished({"b"}, 0));
  EXPECT_NE(Phase::failed(FileTransferIssue::busy), Phase::failed(FileTransferIssue::other));
  EXPECT_EQ(Phase::finished({"a"}, 1), Phase::finished({"a"}, 1));
}

}  // namespace
}  // namespace jx
