// What `cmake --install` puts on a machine: the program, its resources, and the desktop's launcher and icon.

#include <gtest/gtest.h>

#include "platform/system/AutostartEntry.h"
#include "support/TestSupport.h"

namespace jx {
namespace {

namespace fs = std::filesystem;

TEST(Install, PutsTheLauncherAndTheIconWhereDesktopsLook) {
  test::TempFolder prefix;
  auto install = test::runCommand(test::shellQuote(JX_CMAKE_COMMAND) + " --install " + test::shellQuote(JX_BUILD_DIR) +
                                  " --prefix " + test::shellQuote(prefix.path().string()));
  ASSERT_EQ(install.exitCode, 0) << install.output;

  const fs::path program = prefix.path() / "bin" / "vellumar-redozo";
  auto version = test::runCommand(test::shellQuote(program.string()) + " --version");
  EXPECT_EQ(version.exitCode, 0) << version.output;

  const fs::path launcher = prefix.path() / "share" / "applications" / "vellumar-redozo.desktop";
  ASSERT_TRUE(fs::exists(launcher));
  auto check = test::runCommand("desktop-file-validate " + test::shellQuote(launcher.string()));
  ASSERT_NE(check.exitCode, 127) << "this machine lacks desktop-file-validate (package desktop-file-utils)";
  EXPECT_EQ(check.exitCode, 0) << check.output;
  EXPECT_EQ(check.output.find("error"), std::string::npos) << check.output;
  const auto text = test::readFile(launcher);
  EXPECT_EQ(desktop_entry::value(text, "Name"), "Vellumar Redozo");
  EXPECT_EQ(desktop_entry::value(text, "Icon"), "vellumar-redozo");
  // Found on PATH, as the program is installed in bin.
  EXPECT_EQ(desktop_entry::execArguments(desktop_entry::value(text, "Exec").value_or("")),
            std::vector<std::string>{"vellumar-redozo"});

  const auto icon = test::readFile(prefix.path() / "share/icons/hicolor/scalable/apps/vellumar-redozo.svg");
  EXPECT_EQ(icon.rfind("<svg", 0), 0u) << "not an SVG picture";
  EXPECT_EQ(icon, test::readFile(test::sourceDir() / "resources" / "vellumar-redozo.svg"));

  // The resources folder beside the program holds what the program reads (the tray takes the same icon).
  const fs::path resources = prefix.path() / "share" / "vellumar-redozo";
  EXPECT_TRUE(fs::exists(resources / "receiver.html"));
  EXPECT_EQ(test::readFile(resources / "vellumar-redozo.svg"), icon);
  EXPECT_FALSE(fs::exists(resources / "vellumar-redozo.desktop")) << "the launcher belongs in share/applications only";
}

}  // namespace
}  // namespace jx
