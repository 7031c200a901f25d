// The CLIPBOARD selection on the private Xorg, with xclip as the other client.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/TestSupport.h"
#include "support/XorgServer.h"
#include "transfer/GeneralClipboard.h"

namespace jx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Text of `size` bytes: lines of printable ASCII with some two-byte characters.
std::string textOf(std::size_t size) {
  std::string text;
  for (std::size_t i = 0; text.size() < size; ++i) text += (i % 50 == 49) ? "\u00e9\n" : std::string(1, char('a' + i % 26));
  text.resize(size);
  return text;
}

class ClipboardXorgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = x11::X11Clipboard::open(xorg.display());
    ASSERT_TRUE(opened) << opened.error();
    clipboard = std::shared_ptr<x11::X11Clipboard>(std::move(*opened));
    board = std::make_shared<GeneralClipboard>(clipboard);
  }
  // Another client (xclip, in the background until someone else owns the selection) copies `text`.
  void copyElsewhere(const std::string& text, const std::string& target = "UTF8_STRING") {
    const fs::path file = folder.path() / "copied";
    std::ofstream(file, std::ios::binary) << text;
    const auto before = clipboard->changeCount();
    auto copied = xorg.run("xclip -i -selection clipboard -t " + target + " " + test::shellQuote(file.string()) +
                           " > /dev/null 2>&1");
    ASSERT_EQ(copied.exitCode, 0) << "this machine needs xclip: " << copied.output;
    ASSERT_TRUE(test::eventually([&] { return clipboard->changeCount() > before; })) << "no selection notice";
  }

  test::XorgServer& xorg = test::XorgServer::shared();
  test::TempFolder folder;
  std::shared_ptr<x11::X11Clipboard> clipboard;
  std::shared_ptr<GeneralClipboard> board;
};

TEST_F(ClipboardXorgTest, ALargeTextOfAnotherClientIsRead) {
  const std::string large = textOf(900 * 1024);
  copyElsewhere(large);
  const auto read = board->read();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), large.size());
  EXPECT_TRUE(*read == large) << "the 900 KiB text, whole (INCR)";
  EXPECT_TRUE(board->hasText());
  const auto count = board->changeCount();
  EXPECT_TRUE(board->read());
  EXPECT_EQ(board->changeCount(), count) << "reading changes nothing";
}

TEST_F(ClipboardXorgTest, OurTextIsPastedByAnotherClient) {
  for (const std::string& text : {std::string("Gr\u00fc\u00dfe aus Z\u00fcrich \u2014 copied\n"), textOf(700 * 1024)}) {
    SCOPED_TRACE(text.size());
    const auto before = board->changeCount();
    const auto written = board->write(text);
    EXPECT_EQ(written, before) << "our own ownership is no change";
    auto pasted = xorg.run("xclip -o -selection clipboard");
    EXPECT_EQ(pasted.exitCode, 0) << pasted.output;
    EXPECT_TRUE(pasted.output == text) << "pasted " << pasted.output.size() << " bytes";
    EXPECT_EQ(board->read(), text) << "our own text, without asking ourselves";
    std::this_thread::sleep_for(100ms);  // room for a change notice that must not come to show
    EXPECT_EQ(board->changeCount(), before);
  }
  // Another client takes the clipboard: a change, and ours is gone.
  copyElsewhere("theirs");
  EXPECT_EQ(board->read(), "theirs");
}

TEST_F(ClipboardXorgTest, CopiesOfFilesAndPasswordsAreNotRead) {
  copyElsewhere("file:///home/someone/report.pdf\n", "text/uri-list");
  EXPECT_EQ(board->read(), std::nullopt);
  copyElsewhere("plain again");
  EXPECT_EQ(board->read(), "plain again");
}

}  // namespace
}  // namespace jx
