// The pages of this window, each on the rig's models: the first-run setup's pages, the Permissions page and the
// Help page, with their texts word for word and what their buttons do.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <fstream>

#include "shell/PermissionRows.h"
#include "ui/Card.h"
#include "ui/Controls.h"
#include "ui/GeneralPage.h"
#include "ui/HelpPage.h"
#include "ui/OnboardingView.h"
#include "ui/StatusDot.h"
#include "ui/UiTestSupport.h"

namespace jx::ui {
namespace {

using namespace std::chrono_literals;
using Rig = test::WindowRig;
using Page = OnboardingView::Page;
using Dot = StatusDot::State;

// Searches only under the current page, by object name and at any depth. A page without such a
// label gives "(none)", which the tables use to assert absence; a label that is present but empty
// gives an empty string, so the two cases stay distinct.
QString textOf(OnboardingView& view, const char* name) {
  auto* label = view.currentPage()->findChild<QLabel*>(name);
  return label ? label->text() : QStringLiteral("(none)");
}

// Tells whether the part exists in the current page's widget tree, not whether it is visible. A
// page that merely hides its note therefore still counts as having one, and the checks for a
// missing note require the widget to be gone.
bool hasPart(OnboardingView& view, const char* name) {
  auto* part = view.currentPage()->findChild<QWidget*>(name);
  return part != nullptr;
}

// Reads accessible names instead of button texts, because a text doubles its ampersand for Qt:
// "Quit && Reopen" on the button is "Quit & Reopen" here. The order is that of the view's own
// list, which the tests rely on when they press front() or back().
std::vector<QString> buttonTitles(OnboardingView& view) {
  std::vector<QString> titles;
  for (auto* button : view.buttons()) titles.push_back(button->accessibleName());
  return titles;
}

using test::settle;

TEST(SetupPages, EachStepShowsItsPageWithItsTextsButtonsAndProgress) {
  // One row for each page the setup can open on. The detail "(none)" means the page has no such
  // label at all, and the buttons are compared as a whole list, so an extra or reordered button
  // fails too.
  struct Case {
    std::string name;
    Rig::Options options;
    Page page;
    QString title;
    QString text;
    QString detail;
    std::vector<QString> buttons;
    bool progress;
  };
  const std::vector<Case> cases = {
      {"first step",
       Rig::setupAt(std::nullopt),
       Page::localNetwork,
       "Welcome to Vellumar Redozo",
       "Let's set up the permissions needed to share this computer's displays with your other devices.",
       "Local Network access lets devices on the same network find and connect to this computer.",
       {"Continue"},
       true},
      {"screen recording",
       Rig::setupAt("screenRecording", false),
       Page::screenRecording,
       "Allow Screen Recording",
       "This permission lets Vellumar Redozo share what's on your screens with your other devices.",
       "Vellumar Redozo shares only the screen image, never sound.",
       {"Continue"},
       true},
      {"remote control",
       Rig::setupAt("remoteControl"),
       Page::remoteControl,
       "Turn On Remote Control?",
       "Let paired devices click, drag, scroll, and type on this computer.",
       "This is optional. You can turn it on or off later in Display Sharing.",
       {"Not Now", "Turn On Remote Control"},
       true},
      {"all set",
       Rig::setupAt("finished"),
       Page::allSet,
       "You're All Set",
       "Connect your devices to the same network. Open Vellumar on your iPhone, iPad, or Mac, then select this "
       "computer.",
       "(none)",
       {"Get Started"},
       false},
      {"recording missing",
       Rig::setupAt("finished", false),
       Page::screenRecordingNeeded,
       "Screen Recording Permission Needed",
       "Allow screen recording so Vellumar Redozo can share your displays.",
       "(none)",
       {"Not Now"},
       false},
  };
  for (const auto& c : cases) {
    Rig rig(c.options);
    // Declared after the rig so that it is destroyed first, while the models it was given still
    // exist. Each case gets its own pair, so no saved step or permission carries over into the
    // next one.
    OnboardingView view(rig.onboarding(), rig.actor());
    view.show();
    settle();
    EXPECT_EQ(view.page(), c.page) << c.name;
    EXPECT_EQ(textOf(view, "title"), c.title) << c.name;
    EXPECT_EQ(textOf(view, "text"), c.text) << c.name;
    EXPECT_EQ(textOf(view, "detail"), c.detail) << c.name;
    EXPECT_EQ(buttonTitles(view), c.buttons) << c.name;
    EXPECT_FALSE(hasPart(view, "note")) << c.name;
    EXPECT_EQ(hasPart(view, "progress"), c.progress) << c.name;
    // The last button is the primary one.
    EXPECT_TRUE(view.buttons().back()->isDefault()) << c.name;
  }
}

TEST(SetupPages, TheProgressDotsNameTheStepForAssistiveTechnology) {
  for (auto [step, expected] : {std::pair{"localNetwork", "Step 1 of 3"}, std::pair{"remoteControl", "Step 3 of 3"}}) {
    Rig rig(Rig::setupAt(step));
    OnboardingView view(rig.onboarding(), rig.actor());
    view.show();
    settle();
    auto* progress = view.currentPage()->findChild<QWidget*>("progress");
    ASSERT_NE(progress, nullptr);
    // Goes through Qt's accessibility interface, the way a screen reader would, so the step count
    // has to be in the accessible name of the dots and not only in their drawing.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(progress)->text(QAccessible::Name), QString(expected));
  }
  // The pages of the finished step show no dots, as the table above checks, yet a progress widget
  // built for that step must still give a position within the row. It falls to 1.
  EXPECT_EQ(OnboardingProgress(Onboarding::Step::finished).position(), 1);
}

TEST(SetupPages, OneContinueStartsSharingAndTheProbeAndMovesOnAndTheReturnKeyPressesIt) {
  Rig rig(Rig::setupAt(std::nullopt));
  OnboardingView view(rig.onboarding(), rig.actor());
  view.show();
  settle();
  EXPECT_FALSE(hasPart(view, "note"));
  EXPECT_EQ(textOf(view, "detailTitle"), QStringLiteral("Allow Local Network Access"));
  // The key goes to the view itself and not to a button, so this passes only when the view hands
  // Return on to its primary button.
  QTest::keyClick(&view, Qt::Key_Return);
  settle();
  // The whole list is compared, so the order counts: sharing starts before the local-network check
  // is asked for, and one press causes each call exactly once.
  EXPECT_EQ(rig.setup().calls, (std::vector<std::string>{"startSharing", "checkLocalNetwork"}));
  // Screen recording is allowed here, so on to remote control.
  EXPECT_EQ(view.page(), Page::remoteControl);
}

// The closing pages say what the local-network probe found wrong, and follow it.
TEST(SetupPages, TheClosingPagesShowWhatTheLocalNetworkProbeFoundWrong) {
  // Both closing pages come from the same step; the screen recording permission alone decides
  // between them. Setup with it lands on allSet, setup without it on screenRecordingNeeded, and
  // the note has to work on both.
  for (const auto& [options, page] : {std::pair{Rig::setupAt("finished"), Page::allSet},
                                      std::pair{Rig::setupAt("finished", false), Page::screenRecordingNeeded}}) {
    Rig rig(options);
    // The last argument is asked for the current problem, worked out from the probe's result and
    // the server's state together. It holds the rig by reference, which is sound because the view
    // is destroyed before the rig.
    OnboardingView view(rig.onboarding(), rig.actor(), nullptr, [&rig] {
      return localNetworkProblem(rig.localNetworkCheck().result(), localNetworkContext(rig.server()));
    });
    view.show();
    settle();
    EXPECT_EQ(view.page(), page);
    // The callback is already installed here, so this shows that a probe which has not run yet
    // produces no note.
    EXPECT_FALSE(hasPart(view, "note"));
    rig.localNetworkCheck().start();
    rig.browse().unreachable();
    // An assertion that ends the test on failure, since the next statement calls through the
    // note's pointer and would crash if the note had not appeared.
    ASSERT_TRUE(test::spinUntil([&] { return hasPart(view, "note"); }));
    auto labels = view.currentPage()->findChild<QWidget*>("note")->findChildren<QLabel*>();
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](QLabel* label) {
      return label->text().startsWith(
          QStringLiteral("Devices on this network can't find this computer by name: the Avahi daemon"));
    }));
    EXPECT_EQ(view.page(), page);
    rig.browse().found();
    // The note must leave the page again once the probe finds the announcement, without the view
    // being rebuilt by the test. This is what makes it follow the probe instead of keeping its
    // first finding.
    EXPECT_TRUE(test::spinUntil([&] { return !hasPart(view, "note"); }));
    rig.localNetworkCheck().stop();
  }
}

TEST(SetupPages, TurningOnRemoteControlWithoutPermissionAsksToContinueAndARelaunchLandsOnTheClosingPage) {
  // Screen recording is allowed and the permission for remote control is not. Only this
  // combination keeps the page in place after the first press; with the permission there would be
  // nothing left to ask for.
  Rig rig(Rig::setupAt("remoteControl", true, false));
  OnboardingView view(rig.onboarding(), rig.actor());
  view.show();
  settle();
  test::click(view.buttons().back());
  settle();
  EXPECT_EQ(view.page(), Page::remoteControl);
  // There is no settings page to open here, so only Continue remains.
  EXPECT_EQ(buttonTitles(view), std::vector<QString>{"Continue"});
  auto labels = view.currentPage()->findChild<QWidget*>("note")->findChildren<QLabel*>();
  EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](QLabel* label) {
    return label->text() ==
           QStringLiteral(
               "Remote Control needs the XTEST extension of this computer's X server. Click Continue when it's "
               "available, or to go on without Remote Control.");
  }));
  // The saved step is already "finished" while the page still shows remote control. A relaunch
  // between the two presses therefore resumes at the closing page and does not ask about remote
  // control again.
  EXPECT_EQ(*rig.settings().value(Onboarding::kStepKey), "finished");
  test::click(view.buttons().back());
  settle();
  // Permission was asked for during this run: the closing page asks for a relaunch.
  EXPECT_EQ(view.page(), Page::reopen);
  EXPECT_EQ(textOf(view, "title"), QStringLiteral("Reopen to Finish Setup"));
  EXPECT_EQ(textOf(view, "text"),
            QStringLiteral("Quit and reopen Vellumar Redozo to apply the permissions you've allowed."));
  EXPECT_EQ(buttonTitles(view), std::vector<QString>{"Quit & Reopen"});
  // Qt reads a single ampersand in a button's text as the mark of a shortcut key and does not draw
  // it. Doubling it draws one, while the accessible name above keeps the plain form.
  EXPECT_EQ(view.buttons().back()->text(), QStringLiteral("Quit && Reopen"));
  test::click(view.buttons().back());
  // Only the last call is compared, because the earlier steps of this run may have added calls of
  // their own to the list.
  EXPECT_EQ(rig.setup().calls.back(), "reopen");
}

TEST(SetupPages, NotNowOnRemoteControlTurnsItOffAndFinishes) {
  Rig rig(Rig::setupAt("remoteControl"));
  OnboardingView view(rig.onboarding(), rig.actor());
  view.show();
  settle();
  test::click(view.buttons().front());
  settle();
  // The exact list holds only while the closing page is younger than a second: after that it adds
  // confirmScreenAccess, as the next test shows. A longer wait before this line would break the
  // comparison.
  EXPECT_EQ(rig.setup().calls, std::vector<std::string>{"chooseControl(false)"});
  EXPECT_EQ(view.page(), Page::allSet);
}

TEST(SetupPages, TheClosingPageConfirmsScreenAccessAfterASecondUnlessItIsLeftFirst) {
  {
    Rig rig(Rig::setupAt("finished"));
    OnboardingView view(rig.onboarding(), rig.actor());
    view.show();
    settle();
    // This half runs on real time. The call is due after about a second, so the limit of three
    // seconds leaves room for a slow machine.
    EXPECT_TRUE(test::spinUntil([&] { return !rig.setup().calls.empty(); }, 3s));
    EXPECT_EQ(rig.setup().calls, std::vector<std::string>{"confirmScreenAccess"});
    // No system prompt follows here, so there is nothing to prepare the user for.
    EXPECT_EQ(view.currentPage()->findChild<QWidget*>("note"), nullptr);
  }
  {
    auto options = Rig::setupAt("finished");
    // Virtual time lets the second half pass the delay without waiting. The view is destroyed
    // before the clock moves by 1500 ms, beyond the one second, so a timer that outlived its page
    // would show up as a call in the list.
    options.virtualTime = true;
    Rig rig(options);
    {
      OnboardingView view(rig.onboarding(), rig.actor());
      view.show();
      settle();
    }
    rig.virtualClock().advance(1500ms);
    settle();
    EXPECT_TRUE(rig.setup().calls.empty());
  }
}

// Holds the rig and the page in optionals so that one test can call show() several times with
// different options. Each call replaces both, and references taken from the earlier call are dead
// afterwards.
class GeneralPageTest : public ::testing::Test {
 protected:
  // A page on a new rig (the page goes first).
  GeneralPage& show(Rig::Options options = {}) {
    // Needed before the next line, because emplace destroys the old rig at once, and a page still
    // alive would be left with models that no longer exist.
    page_.reset();
    rig_.emplace(options);
    page_.emplace(rig_->models());
    page_->resize(800, 700);
    page_->show();
    EXPECT_TRUE(test::spinUntilIdle());
    return *page_;
  }
  // Valid only after show(): until then the optional is empty and must not be dereferenced.
  Rig& rig() { return *rig_; }

  // Keep the rig above the page. Members are destroyed in reverse order, so at the end of a test
  // the page again goes before the models it uses.
  std::optional<Rig> rig_;
  std::optional<GeneralPage> page_;
};

TEST_F(GeneralPageTest, LocalNetworkChecksWhileThePageShowsAndShowsWhatTheProbeLearnt) {
  Rig::Options options;
  options.addresses = {{"eth0", "192.168.1.20"}};
  auto& page = show(options);
  auto& rig = this->rig();
  // Showing the page is what started the probe; the test did not call start(). The count also
  // rules out a second start while the page is being laid out.
  EXPECT_EQ(rig.browse().starts, 1);
  EXPECT_EQ(page.localNetworkState()->text(), QStringLiteral("Checking\u2026"));
  EXPECT_EQ(page.localNetworkDot()->state(), Dot::off);
  EXPECT_EQ(page.localNetworkRow()->detailLabel()->text(),
            QStringLiteral("Lets devices on the same network find and connect to this computer. Vellumar Redozo can "
                           "check it while sharing is on."));
  // Nothing heard by the period's end: sharing being off explains it.
  rig.checkClock().advance(LocalNetworkCheck::kCheckingPeriod);
  // The row is updated in a later turn of the event loop, so the change is waited for and not read
  // directly. The dot is off here as it was while checking; only findings that need the user's
  // action turn it to attention.
  EXPECT_TRUE(test::spinUntil([&] { return page.localNetworkState()->text() == QStringLiteral("Sharing Off"); }));
  EXPECT_EQ(page.localNetworkDot()->state(), Dot::off);
  EXPECT_EQ(page.localNetworkRow()->detailLabel()->text(),
            QStringLiteral("Devices on this network find this computer only while Display Sharing is on."));

  // The computer has an address; what keeps devices out is that sharing is off.
  rig.browse().unreachable();
  EXPECT_TRUE(test::spinUntil([&] { return page.localNetworkState()->text() == QStringLiteral("Avahi Not Running"); }));
  EXPECT_EQ(page.localNetworkDot()->state(), Dot::attention);
  const QString avahi = QStringLiteral(
      "Devices on this network can't find this computer by name: the Avahi daemon (avahi-daemon) isn't running. ");
  EXPECT_EQ(page.localNetworkRow()->detailLabel()->text(),
            avahi + QStringLiteral("Display Sharing is off: once it is on, they can still connect to its address."));
  // The row follows sharing as it starts: the address to use appears.
  rig.startSharing();
  // Read after sharing has started, because the value is dereferenced and the expected text needs
  // the address actually in use.
  const QString url = QString::fromStdString(*rig.server().serverURL());
  EXPECT_TRUE(test::spinUntil([&] {
    return page.localNetworkRow()->detailLabel()->text() ==
           avahi + QStringLiteral("They can still connect to its address, ") + url + QStringLiteral(".");
  })) << page.localNetworkRow()->detailLabel()->text().toStdString();

  rig.browse().found();
  EXPECT_TRUE(test::spinUntil([&] { return page.localNetworkState()->text() == QStringLiteral("Allowed"); }));
  EXPECT_EQ(page.localNetworkDot()->state(), Dot::on);
  EXPECT_EQ(
      page.localNetworkRow()->detailLabel()->text(),
      QStringLiteral("Local Network is allowed. Devices on the same network can find and connect to this computer."));
  // The probe's result remains "allowed" here. Only the end of the sentence changes, so the row
  // has to listen to the server as well as to the probe.
  rig.stopSharing();
  EXPECT_TRUE(test::spinUntil([&] {
    return page.localNetworkRow()->detailLabel()->text() ==
           QStringLiteral("Local Network is allowed. Devices on the same network can find and connect to this "
                          "computer while Display Sharing is on.");
  }));

  rig.browse().denied();
  EXPECT_TRUE(test::spinUntil([&] { return page.localNetworkDot()->state() == Dot::attention; }));
  // When access is denied the state text is hidden, so the dot and the detail line carry the
  // finding between them.
  EXPECT_FALSE(page.localNetworkState()->isVisible());
  EXPECT_EQ(
      page.localNetworkRow()->detailLabel()->text(),
      QStringLiteral("Allow Local Network so devices on the same network can find and connect to this computer."));

  // Leaving the page ends the probe at once.
  page.hide();
  // No event loop turn lies between hiding the page and this check, so the probe has to stop
  // inside the hide itself. Showing the page again then starts it a second time, which brings the
  // count of starts to 2.
  EXPECT_EQ(rig.browse().stops, 1);
  EXPECT_FALSE(rig.localNetworkCheck().isChecking());
  page.show();
  EXPECT_EQ(rig.browse().starts, 2);
  EXPECT_TRUE(rig.localNetworkCheck().isChecking());
}

// Avahi sees the announcement on loopback too; without an address on the local network no other device does.
TEST_F(GeneralPageTest, WithoutAnAddressLocalNetworkSaysNoNetworkWhateverAvahiSees) {
  auto& page = show();
  auto& rig = this->rig();
  ASSERT_TRUE(rig.server().addresses().empty());
  rig.startSharing();
  rig.browse().found();
  // The probe itself reports "allowed". The page must weigh that against the missing address, so
  // the raw result cannot be shown as it stands.
  ASSERT_EQ(rig.localNetworkCheck().result(), LocalNetworkCheck::Result::allowed);
  EXPECT_TRUE(test::spinUntil([&] { return page.localNetworkState()->text() == QStringLiteral("No Network"); }))
      << page.localNetworkState()->text().toStdString();
  EXPECT_EQ(page.localNetworkDot()->state(), Dot::attention);
  EXPECT_EQ(page.localNetworkRow()->detailLabel()->text(),
            QStringLiteral("This computer has no address on the local network, so devices can't find or reach it. "
                           "Connect it to Wi-Fi or Ethernet."));
  test::snapshot(page, "permissions-no-network-sharing-on");

  rig.stopSharing();
  // Waits for the detail line, since the state reads "No Network" both before and after sharing
  // stops and waiting for that would end at once. The dot does change, from attention to off.
  EXPECT_TRUE(test::spinUntil([&] {
    return page.localNetworkRow()->detailLabel()->text() ==
           QStringLiteral(
               "Devices on this network find this computer only while Display Sharing is on, and it has no "
               "address on the local network: connect it to Wi-Fi or Ethernet.");
  })) << page.localNetworkRow()->detailLabel()->text().toStdString();
  EXPECT_EQ(page.localNetworkState()->text(), QStringLiteral("No Network"));
  EXPECT_EQ(page.localNetworkDot()->state(), Dot::off);
  test::snapshot(page, "permissions-no-network-sharing-off");
}

TEST_F(GeneralPageTest, OpenAtLoginWritesTheEntryAndShowsAFailureInOrange) {
  auto& page = show();
  auto& rig = this->rig();
  const auto entry = rig.autostartFolder() / "vellumar-redozo.desktop";
  EXPECT_FALSE(page.loginSwitch()->isOn());
  EXPECT_FALSE(page.loginError()->isVisible());
  test::click(page.loginSwitch());
  // Checked without waiting: the entry is written during the click. The switch follows in a later
  // turn of the event loop, which is why its state is waited for.
  EXPECT_TRUE(std::filesystem::exists(entry));
  EXPECT_TRUE(test::spinUntil([&] { return page.loginSwitch()->isOn(); }));
  test::click(page.loginSwitch());
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_TRUE(test::spinUntil([&] { return !page.loginSwitch()->isOn(); }));

  std::filesystem::remove_all(rig.autostartFolder());
  // A plain file in the folder's place makes writing the entry fail without relying on access
  // rights. The temporary stream closes at the end of the statement, so the file is there before
  // the click.
  std::ofstream(rig.autostartFolder()) << "a file where the folder should be";
  test::click(page.loginSwitch());
  EXPECT_TRUE(test::spinUntil([&] { return page.loginError()->isVisible(); }));
  EXPECT_EQ(page.loginError()->text().toStdString(), *rig.loginItem().lastError());
  // Orange, darkened until it reads on the card.
  const QColor orange = page.loginError()->palette().color(QPalette::WindowText);
  // Compares only the hue, since darkening leaves it nearly unchanged while the other components
  // move. The base orange has a hue of about 35 degrees, or 0.097 on Qt's scale from 0 to 1, so
  // the tolerance of 0.02 accepts roughly 28 to 42 degrees.
  EXPECT_NEAR(orange.hueF(), QColor(0xff, 0x95, 0x00).hueF(), 0.02);
  EXPECT_GE(contrastRatio(orange, page.palette().color(QPalette::Base)), kMinimumTextContrast);
  // Plain text keeps characters such as angle brackets in a system message or path from being
  // taken as markup.
  EXPECT_EQ(page.loginError()->textFormat(), Qt::PlainText);
  EXPECT_FALSE(page.loginSwitch()->isOn());
}

TEST_F(GeneralPageTest, ScreenRecordingIsReadAgainWhenTheApplicationBecomesActive) {
  auto& page = show(Rig::setupAt("done", false));
  auto& rig = this->rig();
  EXPECT_EQ(page.screenRecordingDot()->state(), Dot::attention);
  EXPECT_FALSE(page.screenRecordingState()->isVisible());
  EXPECT_EQ(
      page.screenRecordingRow()->detailLabel()->text(),
      QStringLiteral("Allow Screen Recording to share and preview displays, then quit and reopen Vellumar Redozo."));
  // Setting the field notifies nobody. The page still shows the old answer until the application
  // becomes active and it asks again.
  rig.captureAccess().granted = true;
  // As the platform tells when the user comes back from another application.
  QMetaObject::invokeMethod(qApp, "applicationStateChanged", Qt::DirectConnection,
                            Q_ARG(Qt::ApplicationState, Qt::ApplicationActive));
  EXPECT_TRUE(test::spinUntil([&] { return page.screenRecordingDot()->state() == Dot::on; }));
  EXPECT_EQ(page.screenRecordingState()->text(), QStringLiteral("Allowed"));
  EXPECT_EQ(page.screenRecordingRow()->detailLabel()->text(),
            QStringLiteral("Screen Recording is allowed. You can share and preview displays."));
}

TEST_F(GeneralPageTest, RemoteControlWithoutPermissionSaysWhatItNeedsAndOffersQuitAndReopen) {
  {
    auto& page = show(Rig::setupAt("done", true, false));
    auto& rig = this->rig();
    EXPECT_EQ(page.remoteControlRow()->detailLabel()->text(),
              QStringLiteral("Only needed for Remote Control. It needs the XTEST extension of this computer's X "
                             "server; once that is available, quit and reopen Vellumar Redozo."));
    ASSERT_NE(page.reopenButton(), nullptr);
    EXPECT_EQ(page.reopenButton()->accessibleName(), QStringLiteral("Quit & Reopen"));
    // With remote control turned off, the missing permission is no problem and the dot goes off.
    // Turning it on again with the permission still missing brings attention back, so the dot
    // depends on both.
    rig.server().control().setAllowsControl(false);
    EXPECT_TRUE(test::spinUntil([&] { return page.remoteControlDot()->state() == Dot::off; }));
    rig.server().control().setAllowsControl(true);
    EXPECT_TRUE(test::spinUntil([&] { return page.remoteControlDot()->state() == Dot::attention; }));
    // The button asks remote control to relaunch; this rig has no launch to repeat, which it says.
    test::LogCapture log;
    test::click(page.reopenButton());
    EXPECT_TRUE(log.contains("the relaunch is not possible"));
  }
  {
    auto& page = show();
    // The button exists only while the permission is missing, so callers must check the pointer,
    // as the first half does before using it.
    EXPECT_EQ(page.reopenButton(), nullptr);
    EXPECT_EQ(page.remoteControlDot()->state(), Dot::on);
    EXPECT_EQ(page.remoteControlState()->text(), QStringLiteral("Allowed"));
    EXPECT_EQ(page.remoteControlRow()->detailLabel()->text(),
              QStringLiteral("Remote Control is allowed. Turn it on or off in Display Sharing."));
  }
}

TEST_F(GeneralPageTest, TheAboutCardGivesTheVersionAndQuitEndsOpenDialogsFirst) {
  struct Case {
    QString version;
    QString build;
    QString text;
  };
  // An empty version falls back to "1.0" and an empty build drops the parentheses, each on its
  // own: no version with build 7 gives "1.0 (7)".
  for (const auto& c :
       {Case{"2.1", "42", "2.1 (42)"}, Case{"2.1", "", "2.1"}, Case{"", "", "1.0"}, Case{"", "7", "1.0 (7)"}})
    EXPECT_EQ(GeneralPage::versionText(c.version, c.build), c.text);

  QCoreApplication::setApplicationVersion("2.1");
  auto& page = show();
  auto& rig = this->rig();
  EXPECT_EQ(page.aboutText()->text(),
            QStringLiteral("Virtual displays for this computer, streamed to any screen. Version 2.1."));
  // The dialog is a child of the page but lives on the stack. It is destroyed at the end of the
  // test, before the fixture's page, and so removes itself from its parent before that parent
  // deletes its children.
  QDialog dialog(&page);
  dialog.setModal(true);
  dialog.show();
  ASSERT_EQ(QApplication::activeModalWidget(), &dialog);
  test::click(page.quitButton());
  EXPECT_FALSE(dialog.isVisible());
  // The rig counts the request to quit instead of ending the process, so the test can go on and
  // see that it came once.
  EXPECT_EQ(rig.quits(), 1);
  // The version belongs to the whole process, so it is put back to empty for the tests that
  // follow.
  QCoreApplication::setApplicationVersion(QString());
}

TEST(HelpPage, SevenCardsOfQuestionsStartClosed) {
  // Qt needs an application object before the first widget is made, and this test builds its page
  // without a rig.
  test::uiApplication();
  HelpPage page;
  std::vector<std::size_t> counts;
  for (const auto& group : helpGroups()) counts.push_back(group.topics.size());
  // The number of questions in each card, in order. They add up to the 28 rows checked next, so
  // adding a question means changing both numbers.
  EXPECT_EQ(counts, (std::vector<std::size_t>{6, 5, 2, 5, 3, 3, 4}));
  ASSERT_EQ(page.rows().size(), 28u);
  for (auto* row : page.rows()) {
    EXPECT_FALSE(row->isOpen());
    // The page is never shown in this test, so isVisible() would be false for every answer, open
    // or not. isVisibleTo() asks whether the answer would show if the page did.
    EXPECT_FALSE(row->answer()->isVisibleTo(&page));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(row->button())->text(QAccessible::Value), QStringLiteral("Closed"));
  }
  EXPECT_EQ(helpGroups()[1].title, "Watching on Another Device");
  EXPECT_EQ(helpGroups()[1].systemImage, "ipad.and.iphone");
  EXPECT_EQ(
      helpGroups()[1].topics[3].answer,
      "On the Display Sharing page, choose TV Compatibility from Browser Preset under Web Browsers. It lowers the "
      "WebRTC bitrate limit to 3 Mbps and turns off Encrypt Browser Connections for compatibility with TV "
      "browsers. This applies to all browser viewers. Choose Standard to restore the default browser settings. "
      "Use Connected Devices to adjust one WebRTC browser individually.");
  EXPECT_EQ(helpGroups()[0].topics[5].answer,
            "On the Virtual Displays page, click \u22EF on its card and choose Rename. Devices watching it see the new "
            "name too.");
}

TEST(HelpPage, AQuestionOpensAndClosesItsAnswerAndOthersStayAsTheyAre) {
  test::uiApplication();
  HelpPage page;
  page.resize(800, 700);
  page.show();
  auto* first = page.rows()[0];
  auto* second = page.rows()[1];
  test::click(first->button());
  EXPECT_TRUE(first->isOpen());
  EXPECT_TRUE(first->answer()->isVisible());
  EXPECT_EQ(QAccessible::queryAccessibleInterface(first->button())->text(QAccessible::Value), QStringLiteral("Open"));
  // Clicks five pixels from the right edge, so the whole width of the question has to respond and
  // not only its text.
  test::click(second->button(), QPoint(second->button()->width() - 5, second->button()->height() / 2));
  EXPECT_TRUE(second->isOpen());
  EXPECT_TRUE(first->isOpen());
  test::click(first->button());
  EXPECT_FALSE(first->isOpen());
  EXPECT_FALSE(first->answer()->isVisible());
  EXPECT_TRUE(second->isOpen());
  // Assistive technology can press it too.
  auto* accessible = QAccessible::queryAccessibleInterface(first->button());
  // The row was closed just above, so the press action has to open it again, by the same path a
  // screen reader uses.
  accessible->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_TRUE(first->isOpen());
}

TEST(HelpPage, AnswersAreSelectableWrapFullyAndTheRemoteControlOneSaysWhatItNeeds) {
  test::uiApplication();
  HelpPage page;
  // Narrower than in the other tests, so that long answers need more lines and a label that is too
  // short for its text is found.
  page.resize(560, 700);
  page.show();
  const auto& answer = helpGroups()[2].topics[1].answer;
  EXPECT_NE(answer.find("XTEST extension"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("System Settings"), std::string::npos) << answer;
  for (auto* row : page.rows()) row->toggle();
  ASSERT_TRUE(test::spinUntilIdle());
  for (auto* row : page.rows()) {
    auto* label = row->answer();
    EXPECT_TRUE(label->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    // A wrapped label needs the height that its present width calls for. Anything less would cut
    // off the last lines of the answer.
    EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
  }
}

TEST(HelpPage, ScrollingEndsAtTheLastCardWhetherAnswersAreOpenOrNot) {
  test::uiApplication();
  HelpPage page;
  page.resize(800, 600);
  page.show();
  // The order matters: the same page is used for both rounds, and toggle() opens the answers only
  // because the first round left them closed.
  for (bool open : {false, true}) {
    if (open)
      for (auto* row : page.rows()) row->toggle();
    ASSERT_TRUE(test::spinUntilIdle());
    QWidget* lastCard = page.rows().back()->parentWidget();
    // QRect::bottom() is the last row inside the rectangle, hence the + 1. A card at 500 with a
    // height of 100 has bottom() 599 and ends at 600; a page 628 high then leaves 28. The card's
    // geometry is relative to its parent, so this holds while the card sits directly in the page
    // widget.
    const int below = page.page()->height() - (lastCard->geometry().bottom() + 1);
    // Only the page's own margin of 28 below the last card.
    EXPECT_EQ(below, 28) << (open ? "open" : "closed");
    EXPECT_GT(page.page()->height(), page.viewport()->height()) << "the page scrolls at all";
  }
}

}  // namespace
}  // namespace jx::ui
