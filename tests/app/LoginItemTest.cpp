#include "shell/LoginItem.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/TestSupport.h"

namespace jx {
namespace {

namespace fs = std::filesystem;
using Status = LoginItem::Status;

// Calls `changed` once when anything `read` reads changes.
template <class Read>
void watch(Read read, bool& changed) {
  changed = false;
  withObservationTracking(read, [&changed] { changed = true; });
}

class LoginItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* saved = std::getenv("XDG_CONFIG_HOME")) savedConfigHome_ = saved;
    ::setenv("XDG_CONFIG_HOME", configHome().c_str(), 1);
  }
  void TearDown() override {
    if (savedConfigHome_)
      ::setenv("XDG_CONFIG_HOME", savedConfigHome_->c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
  }

  fs::path configHome() const { return folder_.path() / "config"; }
  fs::path entryFile() const { return configHome() / "autostart" / "vellumar-redozo.desktop"; }
  static fs::path self() { return fs::read_symlink("/proc/self/exe"); }

  template <class Work>
  auto onMain(Work work) {
    return test::runOn(environment_.mainActor().executor(), work, &environment_.mainActor());
  }
  LoginItem& makeItem() {
    item_.emplace(environment_.mainActor(), AutostartEntry(AutostartEntry::defaultFolder(), self()));
    return *item_;
  }

  test::TempFolder folder_;
  test::TestEnvironment environment_;
  std::optional<std::string> savedConfigHome_;
  std::optional<LoginItem> item_;
};

TEST_F(LoginItemTest, OnAndOffRoundTrip) {
  auto& item = makeItem();
  EXPECT_EQ(item.status(), Status::notRegistered);

  bool changed = false;
  watch([&] { return item.status(); }, changed);
  onMain([&] { item.setEnabled(true); });
  EXPECT_TRUE(changed);
  EXPECT_EQ(item.status(), Status::enabled);
  EXPECT_EQ(item.lastError(), std::nullopt);
  ASSERT_TRUE(fs::exists(entryFile()));
  auto check = test::runCommand("desktop-file-validate " + test::shellQuote(entryFile().string()));
  EXPECT_NE(check.exitCode, 127) << "this machine lacks desktop-file-validate (package desktop-file-utils)";
  EXPECT_EQ(check.exitCode, 0) << check.output;
  EXPECT_EQ(check.output.find("error"), std::string::npos) << check.output;
  auto exec = desktop_entry::value(test::readFile(entryFile()), "Exec");
  ASSERT_TRUE(exec);
  EXPECT_EQ(desktop_entry::execArguments(*exec), (std::vector<std::string>{self().string(), "--login-item"}));

  // Turning it on again changes nothing anyone sees.
  watch([&] { return std::make_pair(item.status(), item.lastError()); }, changed);
  onMain([&] { item.setEnabled(true); });
  EXPECT_FALSE(changed);

  onMain([&] { item.setEnabled(false); });
  EXPECT_EQ(item.status(), Status::notRegistered);
  EXPECT_EQ(item.lastError(), std::nullopt);
  EXPECT_FALSE(fs::exists(entryFile()));
  // The folder stays, with nothing else in it.
  EXPECT_TRUE(fs::is_empty(entryFile().parent_path()));
}

TEST_F(LoginItemTest, AFailedRegistrationThenAGoodOneClearsTheError) {
  // The autostart folder's place is taken by a file, so nothing can be saved there.
  fs::create_directories(configHome());
  std::ofstream(configHome() / "autostart") << "in the way";
  auto& item = makeItem();
  onMain([&] { item.setEnabled(true); });
  EXPECT_EQ(item.status(), Status::notRegistered);
  ASSERT_TRUE(item.lastError());
  EXPECT_NE(item.lastError()->find("The login item could not be saved"), std::string::npos) << *item.lastError();
  EXPECT_NE(item.lastError()->find((configHome() / "autostart").string()), std::string::npos) << *item.lastError();

  fs::remove(configHome() / "autostart");
  // The error goes at the start of the call, before the entry is written.
  std::vector<std::optional<std::string>> errorsSeen;
  withObservationTracking([&] { return item.lastError(); }, [&] { errorsSeen.push_back(item.lastError()); });
  onMain([&] { item.setEnabled(true); });
  ASSERT_EQ(errorsSeen.size(), 1u);
  EXPECT_EQ(errorsSeen[0], std::nullopt);
  EXPECT_EQ(item.lastError(), std::nullopt);
  EXPECT_EQ(item.status(), Status::enabled);
}

TEST_F(LoginItemTest, ChangesMadeOutsideShowAfterRefresh) {
  auto& item = makeItem();
  onMain([&] { item.setEnabled(true); });
  ASSERT_EQ(item.status(), Status::enabled);

  bool changed = false;
  // Another program switches the entry off: nothing is read until the next refresh.
  std::string text = test::readFile(entryFile());
  std::ofstream(entryFile()) << text << "Hidden=true\n";
  EXPECT_EQ(item.status(), Status::enabled);
  watch([&] { return item.status(); }, changed);
  onMain([&] { item.refresh(); });
  EXPECT_TRUE(changed);
  EXPECT_EQ(item.status(), Status::notRegistered);

  // A refresh that finds the same status publishes nothing.
  watch([&] { return item.status(); }, changed);
  onMain([&] { item.refresh(); });
  EXPECT_FALSE(changed);

  // Removed, then written again by hand.
  fs::remove(entryFile());
  onMain([&] { item.refresh(); });
  EXPECT_EQ(item.status(), Status::notRegistered);
  std::ofstream(entryFile()) << text;
  onMain([&] { item.refresh(); });
  EXPECT_EQ(item.status(), Status::enabled);

  // The program it names is gone (moved away, uninstalled).
  std::ofstream(entryFile()) << "[Desktop Entry]\nType=Application\nName=X\nExec=" << (folder_.path() / "gone").string()
                             << " --login-item\n";
  onMain([&] { item.refresh(); });
  EXPECT_EQ(item.status(), Status::notFound);
  // Turning it on writes this executable again.
  onMain([&] { item.setEnabled(true); });
  EXPECT_EQ(item.status(), Status::enabled);
}

}  // namespace
}  // namespace jx
