// The application binary over a data folder whose paired-devices file cannot be read (a folder stands in its place,
// which no permission lets anyone read as a file): the run says so first on standard output and in its log, pairs a
// viewer all the same for the run, and leaves what it found as it was.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>

#include "support/AppProcess.h"
#include "support/Chromium.h"
#include "support/TestSupport.h"
#include "support/TestViewer.h"
#include "support/XorgServer.h"

namespace jx {
namespace {

using namespace std::chrono_literals;

TEST(StoredFilesEndToEnd, APairedDevicesFileThatCannotBeReadIsToldAndLeftAsItWasThroughAPairing) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  auto& xorg = test::XorgServer::shared();
  test::AppProcess app;
  const auto file = app.dataFolder() / "paired-devices.json";
  std::filesystem::create_directories(file / "kept");
  std::ofstream(file / "kept" / "note") << "mine";
  app.start({.arguments = {"--headless"}, .display = xorg.display()});

  auto pin = app.pairingCode(30s);
  ASSERT_TRUE(pin) << app.output() << app.log();
  const std::string notice = "Paired devices could not be read (Is a directory). " + file.string() +
                             " is left as it is, and changes made in this run are not saved to it.\n";
  EXPECT_TRUE(app.output().starts_with(notice + "Pairing code: ")) << app.output();
  EXPECT_NE(app.log().find("Paired devices could not be read, starting empty: cannot read " + file.string() +
                           ": Is a directory; left where it is, not written over in this run"),
            std::string::npos)
      << app.log();

  // A viewer pairs: the pairing holds for the run, and nothing is written in the file's place.
  test::TestViewer::Options options;
  options.port = 8378;
  auto connected = test::TestViewer::connect(options);
  ASSERT_TRUE(connected) << connected.error().message();
  ASSERT_TRUE((*connected)->pairWithHello(*pin)) << app.log();
  EXPECT_TRUE(app.waitFor("Paired devices could not be saved: " + file.string() + " is left as it was", 10s, true))
      << app.log();
  (*connected)->close();
  EXPECT_EQ(app.stop(SIGTERM, 10s), 0) << app.log();

  EXPECT_TRUE(std::filesystem::is_directory(file));
  EXPECT_EQ(test::readFile(file / "kept" / "note"), "mine");
  EXPECT_TRUE(test::filesSetAside(file).empty());
}

}  // namespace
}  // namespace jx
