// The Connected Devices page on the rig's real sharing controller: its three states, a viewer's row as it
// pairs and chooses a display, and the rows' badges, icons, file button and per-device limits.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

#include <map>

#include "core/Json.h"
#include "shell/ViewerTexts.h"
#include "ui/QRCodeView.h"
#include "ui/StatusDot.h"
#include "ui/UiTestSupport.h"
#include "ui/ViewersPage.h"

namespace jx::ui {
namespace {

using namespace std::chrono_literals;
using Rig = test::WindowRig;

// One address gives the page a URL to show as text and as a QR code, and one saved display gives a
// viewer something to choose. Default options carry neither, which is how the no-network case
// below is made.
Rig::Options withAddressAndDisplay() {
  Rig::Options options;
  options.addresses = {{"eth0", "192.168.1.20"}};
  options.savedDisplays = 1;
  return options;
}

TEST(ViewersPage, SharingOffOffersToTurnItOn) {
  Rig rig;
  ViewersPage page(rig.models());
  EXPECT_EQ(page.summary()->text(), "Display Sharing is off.");
  ASSERT_NE(page.turnOnButton(), nullptr);
  EXPECT_EQ(page.emptyCard(), nullptr);
  EXPECT_TRUE(page.rows().empty());
  test::snapshot(page, "viewers-off");
  // Set before the click so that the last check has something to prove: turning sharing on must
  // remove an error that was really there.
  rig.server().setLastError("Display Sharing: earlier failure");
  page.turnOnButton()->click();
  // Neither the server's start nor the page's new summary is taken as done when click() returns;
  // each is waited for.
  EXPECT_TRUE(test::spinUntil([&] { return rig.server().isRunning(); }));
  EXPECT_TRUE(test::spinUntil([&] { return page.summary()->text() == "No devices connected"; }));
  EXPECT_FALSE(rig.server().lastError());
}

TEST(ViewersPage, NobodyConnectedShowsTheAddressAndItsCodeOrAskForANetwork) {
  // Each pass builds its own rig and page, so the second one begins without an address rather than
  // losing one.
  for (bool address : {true, false}) {
    Rig rig(address ? withAddressAndDisplay() : Rig::Options{});
    rig.startSharing();
    ViewersPage page(rig.models());
    // Lets queued work finish before the page is read, since the checks below look once and do not
    // wait.
    ASSERT_TRUE(test::spinUntilIdle());
    EXPECT_EQ(page.summary()->text(), "No devices connected");
    ASSERT_NE(page.emptyCard(), nullptr);
    const auto texts = page.emptyTexts();
    EXPECT_TRUE(texts.contains("No Devices Connected")) << texts.join("|").toStdString();
    EXPECT_TRUE(texts.contains("You can also connect using the Vellumar app on iPhone, iPad, or Mac."));
    if (address) {
      ASSERT_NE(page.qrCode(), nullptr);
      // With no URL the search is for "?", so the check fails and prints the texts instead of
      // throwing on an empty optional.
      EXPECT_TRUE(texts.contains(QString::fromStdString(rig.server().serverURL().value_or("?"))))
          << texts.join("|").toStdString();
      EXPECT_TRUE(
          texts.contains("Scan the QR code or open this address in a browser on another device on the same network:"));
      test::snapshot(page, "viewers-empty");
    } else {
      EXPECT_EQ(page.qrCode(), nullptr);
      EXPECT_TRUE(texts.contains("Connect this computer to Wi-Fi or Ethernet so other devices can connect."))
          << texts.join("|").toStdString();
      test::snapshot(page, "viewers-empty-no-network");
    }
    // The note is absent in both passes, as nobody is connected. The pairing test below finds it
    // once a viewer is watching.
    EXPECT_EQ(page.note(), nullptr);
  }
}

TEST(ViewersPage, AViewerGoesFromThePairingCodeToChoosingToItsDisplay) {
  Rig rig(withAddressAndDisplay());
  rig.activate(0);
  // The display streams, so the viewer stays watching it.
  rig.offerActiveDisplays();
  rig.startSharing();
  ViewersPage page(rig.models());
  test::TestViewer::Options options;
  // Read after startSharing(), when the server has a port to give. If there is none, 0 goes to
  // connect() and the ASSERT after it decides.
  options.port = rig.server().webSocketPort().value_or(0);
  // Tags and an ampersand make the name one that QLabel's default AutoText would take for rich
  // text.
  options.name = "Studio <b>Tab</b> & Co";
  auto connected = test::TestViewer::connect(options);
  ASSERT_TRUE(connected);
  auto viewer = std::move(*connected);
  test::whileSpinning([&] { return viewer->hello(); });
  // The page is asked anew at each call because a change can replace the row widget. Any count
  // other than one gives "<no row>", so a wait that starts before the row exists never indexes an
  // empty list.
  auto activity = [&] {
    return page.rows().size() == 1 ? page.rows()[0]->activityLabel()->text().toStdString() : std::string("<no row>");
  };
  EXPECT_TRUE(test::spinUntil([&] { return activity() == "Entering the pairing code"; })) << activity();
  EXPECT_EQ(page.summary()->text(), "Connected devices: 1");
  // A peer's name is shown as it is, never as markup.
  EXPECT_EQ(page.rows()[0]->nameLabel()->textFormat(), Qt::PlainText);
  // text() returns the string as it was set under either format, so this check alone would pass
  // for a label that renders the tags. The format check above is what rules that out.
  EXPECT_EQ(page.rows()[0]->nameLabel()->text(), "Studio <b>Tab</b> & Co");
  test::snapshot(page, "viewers-pairing");

  // A viewer that waits at the code pairs with a hello that carries it.
  ASSERT_TRUE(test::whileSpinning([&] { return viewer->pairWithHello("482913"); }));
  EXPECT_TRUE(test::spinUntil([&] { return activity() == "Choosing a display"; })) << activity();

  // The viewer asks for the display by its id, while the row shows a name for it: the activity
  // moves from "Choosing a display" to "Display 1".
  const auto display = rig.server().manager().configurations().at(0).id;
  ASSERT_TRUE(test::whileSpinning([&] { return viewer->watch(display); }));
  EXPECT_TRUE(test::spinUntil([&] { return activity() == "Display 1"; })) << activity();
  ASSERT_NE(page.note(), nullptr);
  test::snapshot(page, "viewers-watching");
}

TEST(ViewersPage, AChangeRedrawsTheRowsItChangesAndKeepsTheOthers) {
  Rig rig(withAddressAndDisplay());
  rig.startSharing();
  ViewersPage page(rig.models());
  std::vector<std::unique_ptr<test::TestViewer>> viewers;
  // The order matters below: viewers[0] is "Waiting" and viewers[1] is "Paired". Both start
  // unpaired, and the second earns its name only when it sends the code.
  for (const char* name : {"Waiting", "Paired"}) {
    test::TestViewer::Options options;
    options.port = rig.server().webSocketPort().value_or(0);
    options.name = name;
    auto connected = test::TestViewer::connect(options);
    ASSERT_TRUE(connected);
    viewers.push_back(std::move(*connected));
    ASSERT_TRUE(test::whileSpinning([&] { return viewers.back()->hello(); }));
  }
  // Rows are found by name at each call, since a redraw replaces the widget and an older pointer
  // would no longer lead to it. Null means that no row has the name at the moment.
  auto rowOf = [&](const QString& name) -> ViewerRow* {
    for (auto* row : page.rows())
      if (row->nameLabel()->text() == name) return row;
    return nullptr;
  };
  auto activityOf = [&](const QString& name) {
    auto* row = rowOf(name);
    return row ? row->activityLabel()->text().toStdString() : std::string("<no row>");
  };
  ASSERT_TRUE(test::spinUntil([&] { return activityOf("Paired") == "Entering the pairing code"; }));
  ASSERT_TRUE(test::spinUntil([&] { return activityOf("Waiting") == "Entering the pairing code"; }));

  // One viewer pairs: its row alone is drawn again.
  QPointer<ViewerRow> waiting = rowOf("Waiting");
  // QPointer becomes null when its widget is deleted, which is how the test tells a redrawn row
  // from a kept one.
  QPointer<ViewerRow> paired = rowOf("Paired");
  ASSERT_TRUE(test::whileSpinning([&] { return viewers[1]->pairWithHello("482913"); }));
  EXPECT_TRUE(test::spinUntil([&] { return activityOf("Paired") == "Choosing a display"; })) << activityOf("Paired");
  // Waited for separately from the new text: the old widget may live on for a moment after its
  // replacement shows, as it does with Qt's deferred deletion.
  EXPECT_TRUE(test::spinUntil([&] { return paired.isNull(); }));
  ASSERT_FALSE(waiting.isNull());
  // Being alive is not enough, as a dropped row could still await deletion. The page must list
  // this very widget.
  EXPECT_EQ(rowOf("Waiting"), waiting.data());
  EXPECT_EQ(page.rows().size(), 2u);
  // Dividers stand between rows: one for two rows here, none once a single row is left.
  EXPECT_EQ(page.dividers(), 1);

  // Without the code the waiting viewer is only connecting; the paired one's row stays as it is.
  paired = rowOf("Paired");
  // The roles swap. Dropping the code changes what an unpaired viewer's row says, so "Waiting" is
  // redrawn, while the paired row, whose pointer was just taken again, has nothing to change.
  rig.server().setRequiresPairing(false);
  EXPECT_TRUE(test::spinUntil([&] { return activityOf("Waiting") == "Connecting\u2026"; })) << activityOf("Waiting");
  EXPECT_TRUE(test::spinUntil([&] { return waiting.isNull(); }));
  ASSERT_FALSE(paired.isNull());
  EXPECT_EQ(rowOf("Paired"), paired.data());

  // One leaves: the list is drawn for the one that stays.
  viewers[0]->close();
  // The server learns of the closed connection in its own time, so the row count is waited for.
  // The checks after it rely on that wait.
  EXPECT_TRUE(test::spinUntil([&] { return page.rows().size() == 1; }));
  EXPECT_EQ(page.dividers(), 0);
  EXPECT_EQ(activityOf("Paired"), "Choosing a display");
}

// Each row's badge names the video its viewer gets, by what its hello listed; an app viewer that listed no codecs
// gets none and has no badge.
TEST(ViewersPage, TheBadgeNamesTheVideoTheHelloAskedForAndNoneWithoutCodecs) {
  Rig rig(withAddressAndDisplay());
  rig.startSharing();
  ViewersPage page(rig.models());
  struct Case {
    std::string name;
    ClientKind kind;
    std::vector<std::string> codecs;
    QString badge;  // empty: none
  };
  // "Phone" and "Tablet" are of the same kind and differ only in their codecs, so the badge must
  // follow the list in the hello and not the kind of device.
  const std::vector<Case> cases{
      {"Phone", ClientKind::ios, {"h264"}, "H.264"},
      {"Studio", ClientKind::mac, {}, ""},
      {"Tablet", ClientKind::ios, {}, ""},
      {"Browser", ClientKind::browser, {"jpeg"}, "JPEG"},
  };
  std::vector<std::unique_ptr<test::TestViewer>> viewers;
  for (const auto& c : cases) {
    test::TestViewer::Options options;
    options.port = rig.server().webSocketPort().value_or(0);
    options.name = c.name;
    options.kind = c.kind;
    options.codecs = c.codecs;
    auto connected = test::TestViewer::connect(options);
    ASSERT_TRUE(connected) << c.name;
    // The vector keeps each connection open until the end of the test, so all four rows are there
    // together when the badges are compared.
    viewers.push_back(std::move(*connected));
    ASSERT_TRUE(test::whileSpinning([&] { return viewers.back()->hello(); })) << c.name;
  }
  // Keyed by name, so the order of the rows does not matter; the names in the cases must therefore
  // differ from one another.
  std::map<QString, QString> expected;
  for (const auto& c : cases) expected[QString::fromStdString(c.name)] = c.badge;
  const auto shown = [&] {
    std::map<QString, QString> badges;
    // A row without a badge gives a null QString, which Qt compares equal to the empty text in the
    // cases. A row that has not appeared yet leaves its key out, so the maps stay unequal and the
    // wait goes on.
    for (auto* row : page.rows()) badges[row->nameLabel()->text()] = row->badge() ? row->badge()->text() : QString();
    return badges;
  };
  // GoogleTest evaluates the streamed message only on failure, so the list is built from the rows
  // as they stand after the wait has run out.
  EXPECT_TRUE(test::spinUntil([&] { return shown() == expected; })) << [&] {
    std::string rows;
    for (const auto& [name, badge] : shown()) rows += name.toStdString() + ": " + badge.toStdString() + "\n";
    return rows;
  }();
  page.resize(760, 520);
  test::snapshot(page, "viewers-badges");
}

TEST(ViewerTexts, TransportsSymbolsAndActivities) {
  struct Case {
    std::string name;
    ClientKind kind;
    bool webRTC;
    std::optional<std::string> codec;
    // Empty: no badge.
    std::string badge;
    std::string symbol;
  };
  // Pairs of cases isolate one input each. "Work Mac" goes from JPEG to WebRTC by the flag alone.
  // Among browsers the name picks the symbol, with "globe" where it says nothing, as for
  // "Firefox"; "Studio" and "Tablet" have names that say nothing either and get theirs from the
  // kind.
  const std::vector<Case> cases{
      {"Ana's iPad", ClientKind::ios, false, "hevc", "HEVC", "ipad"},
      {"Ana's iPad", ClientKind::ios, false, "h264", "H.264", "ipad"},
      {"Work Mac", ClientKind::browser, false, std::nullopt, "JPEG", "desktopcomputer"},
      {"Work Mac", ClientKind::browser, true, std::nullopt, "WebRTC", "desktopcomputer"},
      {"Stream link", ClientKind::unknown, false, std::nullopt, "Stream Link", "link"},
      {"Living Room TV", ClientKind::browser, false, std::nullopt, "JPEG", "tv"},
      {"Pixel (Android)", ClientKind::browser, true, std::nullopt, "WebRTC", "candybarphone"},
      // App viewers whose hello listed no codecs: the server streams them nothing.
      {"Studio", ClientKind::mac, false, std::nullopt, "", "laptopcomputer"},
      {"Tablet", ClientKind::ios, false, std::nullopt, "", "ipad"},
      {"Firefox", ClientKind::browser, false, std::nullopt, "JPEG", "globe"},
  };
  for (const auto& c : cases) {
    ClientSummary client;
    client.name = c.name;
    client.kind = c.kind;
    client.usesWebRTC = c.webRTC;
    client.codec = c.codec;
    // No transport is a valid answer, compared as an empty badge; transportBadge() is called only
    // when there is one.
    const auto transport = viewerTransport(client);
    EXPECT_EQ(transport ? transportBadge(*transport) : "", c.badge) << c.name;
    EXPECT_EQ(viewerSymbol(client), c.symbol) << c.name;
  }
  ClientSummary client;
  client.name = "Tab";
  EXPECT_EQ(viewerActivity(client, true, std::nullopt), "Entering the pairing code");
  EXPECT_EQ(viewerActivity(client, false, std::nullopt), "Connecting\u2026");
  // Without a name, the client reads as connecting even where a code is required; with "Tab" the
  // same call gave the pairing text.
  client.name.clear();
  EXPECT_EQ(viewerActivity(client, true, std::nullopt), "Connecting\u2026");
  // The name is still empty here, so being paired outranks it. Watching in turn outranks choosing,
  // and a display whose name is not known becomes "A display".
  client.paired = true;
  EXPECT_EQ(viewerActivity(client, true, std::nullopt), "Choosing a display");
  client.watching = Uuid();
  EXPECT_EQ(viewerActivity(client, true, std::nullopt), "A display");
  EXPECT_EQ(viewerActivity(client, true, "Desk"), "Desk");
  // Sharing being off wins over the count: two viewers are passed and none are mentioned.
  EXPECT_EQ(viewersSummary(false, 2), "Display Sharing is off.");
  EXPECT_EQ(viewersSummary(true, 0), "No devices connected");
  EXPECT_EQ(viewersSummary(true, 3), "Connected devices: 3");
}

// A row made for a given viewer (the widget alone, on the rig's real WebRTC feed).
TEST(ViewerRow, AWebRTCBrowserSetsItsOwnLimitsWhichTheFeedSaves) {
  Rig rig;
  auto& feed = rig.server().webRTC();
  feed.setIsEnabled(true);
  ClientSummary client;
  client.name = "Work Mac";
  client.address = "10.0.0.7";
  client.kind = ClientKind::browser;
  client.usesWebRTC = true;
  client.device = "device-1";
  client.encrypted = true;
  // Limits one value and leaves the other at its default, so the row starts with one picker of
  // each sort and already has its custom mark. It is set before the row is made, which shows the
  // limits the feed holds by then.
  feed.setViewerLimits(std::nullopt, 8, "device-1", "Work Mac");
  auto row = std::make_unique<ViewerRow>(rig.models(), client);
  EXPECT_EQ(row->badge()->text(), "WebRTC");
  EXPECT_EQ(row->symbol(), "desktopcomputer");
  EXPECT_NE(row->lock(), nullptr);
  EXPECT_EQ(row->sendFiles(), nullptr);
  ASSERT_NE(row->caps(), nullptr);
  ASSERT_NE(row->caps()->customMark(), nullptr);
  // The expected text takes the feed's own frame rate, so the check holds whatever the default is.
  EXPECT_EQ(row->caps()->frameRate()->currentText().toStdString(),
            "Use Default (" + std::to_string(feed.frameRate()) + " fps)");
  EXPECT_EQ(row->caps()->maxBitrate()->currentText(), "8 Mbps");
  test::snapshot(*row, "viewer-row-webrtc");

  // 30 fps keeps the 8 Mbps; the feed writes both to its file.
  auto* picker = row->caps()->frameRate();
  const int thirty = picker->findText("30 fps");
  ASSERT_GE(thirty, 0);
  picker->setCurrentIndex(thirty);
  // setCurrentIndex() does not emit activated(), which Qt keeps for a choice made by the user, so
  // the test emits it to act as one.
  Q_EMIT picker->activated(thirty);
  const auto expected = ViewerLimits{.name = "Work Mac", .frameRate = 30, .maxBitrate = 8};
  EXPECT_EQ(feed.viewerLimits().at("device-1"), expected);

  // Both back to the defaults: the entry goes, and so does the mark.
  row = std::make_unique<ViewerRow>(rig.models(), client);
  // Index 0 is the default entry. The limits go from 30 fps and 8 Mbps to 8 Mbps alone, then to
  // nothing, and the entry is expected gone only after the second step. The row is made again in
  // between so that it starts from what was just saved.
  Q_EMIT row->caps()->frameRate()->activated(0);
  row = std::make_unique<ViewerRow>(rig.models(), client);
  Q_EMIT row->caps()->maxBitrate()->activated(0);
  EXPECT_FALSE(feed.viewerLimits().contains("device-1"));
  row = std::make_unique<ViewerRow>(rig.models(), client);
  EXPECT_EQ(row->caps()->customMark(), nullptr);

  // A Mac app viewer with a file link: "Send File…", no pickers.
  ClientSummary mac;
  mac.name = "Studio";
  mac.kind = ClientKind::mac;
  mac.codec = "hevc";
  // A file target is what brings the button; the browser row above had none and showed no button.
  // With WebRTC off this row has no pickers.
  mac.fileTarget = "hash";
  ViewerRow macRow(rig.models(), mac);
  ASSERT_NE(macRow.sendFiles(), nullptr);
  EXPECT_EQ(macRow.sendFiles()->text(), "Send File\u2026");
  EXPECT_EQ(macRow.caps(), nullptr);
  EXPECT_EQ(macRow.badge()->text(), "HEVC");
}

}  // namespace
}  // namespace jx::ui
