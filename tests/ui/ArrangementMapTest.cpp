// The arrangement map's tiles say a display's whole name: on a second line, without the size below it or in
// smaller type where one line at the caption's size is too long; cut only in a tile too small for any of that,
// whose tooltip gives it whole.

#include <gtest/gtest.h>

#include <QHelpEvent>
#include <QToolTip>

#include "ui/ArrangementMap.h"
#include "ui/DisplaysPage.h"
#include "ui/MainPages.h"
#include "ui/MainWindow.h"
#include "ui/Styles.h"
#include "ui/UiTestSupport.h"

namespace jx::ui {
namespace {

using Rig = test::WindowRig;

QString wholeText(const ArrangementMap::TileText& text) {
  return text.nameLines.join(QLatin1Char(' '));
}

ArrangedScreen arrangedScreen(DisplayId id, ArrangedScreen::Frame frame, std::string name, bool isVirtual) {
  ArrangedScreen made;
  made.id = id;
  made.frame = frame;
  made.name = std::move(name);
  made.isMain = id == 1;
  if (isVirtual) made.configurationID = Uuid::parse("6F1C2D3E-4A5B-4C6D-8E7F-01234567890" + std::to_string(id));
  return made;
}

TEST(ArrangementMap, TheNameFitsOnOneLineOnTwoOrInSmallerTypeBeforeItIsCut) {
  test::uiApplication();
  const QString name = QStringLiteral("Virtual Display 2");
  const QFontMetricsF full(textFont(TextStyle::caption, QFont::DemiBold));
  const double oneLine = full.horizontalAdvance(name);
  const double lineHeight = full.height();
  struct Case {
    const char* what;
    QSizeF room;
    qsizetype lines;
    bool smaller;  // than the caption's size
    bool size;     // the size line shown
  };
  const Case cases[] = {
      {"room for one line and the size", {oneLine + 1, 3 * lineHeight}, 1, false, true},
      {"too narrow for one line: two", {full.horizontalAdvance("Virtual Display") + 1, 4 * lineHeight}, 2, false, true},
      {"too narrow for two at full size: smaller type",
       {full.horizontalAdvance("Display 2") - 1, 4 * lineHeight},
       2,
       true,
       true},
      {"too low for the size below two lines: the size goes before the type shrinks",
       {full.horizontalAdvance("Display 2") + 1, 2 * lineHeight},
       2,
       false,
       false},
  };
  for (const auto& c : cases) {
    const auto text = ArrangementMap::fitTileText(name, c.room);
    EXPECT_EQ(wholeText(text), name) << c.what;
    EXPECT_EQ(text.nameLines.size(), c.lines) << c.what;
    EXPECT_EQ(text.nameFont.pixelSize() < textFont(TextStyle::caption).pixelSize(), c.smaller)
        << c.what << ": " << text.nameFont.pixelSize() << " px";
    EXPECT_EQ(text.showsSize, c.size) << c.what;
    for (const auto& line : text.nameLines)
      EXPECT_LE(QFontMetricsF(text.nameFont).horizontalAdvance(line), c.room.width()) << c.what;
  }
  // No room for the whole name even so: cut, in the smallest type.
  const auto cut = ArrangementMap::fitTileText(name, {30, 12});
  ASSERT_EQ(cut.nameLines.size(), 1);
  EXPECT_TRUE(cut.nameLines[0].endsWith(QChar(0x2026))) << cut.nameLines[0].toStdString();
}

// A map of the card's height and `width`, showing `screens`.
struct ShownMap {
  ShownMap(int width, const std::vector<ArrangedScreen>& screens) {
    map.resize(width, ArrangementMap::kHeight);
    map.setScreens(screens);
  }
  QApplication& application = test::uiApplication();
  ArrangementMap map{nullptr};
};

// A map of the card's height with long names, as the page shows them: every tile says its whole name.
TEST(ArrangementMap, EveryTileOfTheCardShowsItsWholeName) {
  const std::vector<ArrangedScreen> screens{
      arrangedScreen(1, {0, 0, 1920, 1080}, "Built-in Display", false),
      arrangedScreen(2, {1920, 0, 1280, 720}, "Virtual Display 2", true),
      arrangedScreen(3, {3200, 0, 1920, 1080}, "Virtual Display 12", true),
      arrangedScreen(4, {-2560, 0, 2560, 1440}, "DELL U2720Q (2)", false),
  };
  ShownMap shown(560, screens);
  test::snapshot(shown.map, "arrangement-map-tiles-long-names");
  for (const auto& arranged : screens) {
    const auto text = shown.map.tileText(arranged.id);
    ASSERT_TRUE(text) << arranged.name;
    EXPECT_EQ(wholeText(*text), QString::fromStdString(arranged.name));
  }
}

TEST(ArrangementMap, ATileTooSmallForItsNameCutsItAndItsTooltipGivesItWhole) {
  ShownMap shown(240, {arrangedScreen(1, {0, 0, 3840, 2160}, "Built-in Display", false),
                       arrangedScreen(2, {3840, 0, 800, 600}, "Virtual Display 2", true)});
  auto& map = shown.map;
  map.show();
  ASSERT_TRUE(test::spinUntilIdle());
  const auto text = map.tileText(2);
  ASSERT_TRUE(text) << "a tile of " << map.tileRect(2).width() << " by " << map.tileRect(2).height();
  EXPECT_NE(wholeText(*text), QStringLiteral("Virtual Display 2"));
  const QPoint at = map.tileRect(2).center().toPoint();
  QHelpEvent help(QEvent::ToolTip, at, map.mapToGlobal(at));
  QApplication::sendEvent(&map, &help);
  EXPECT_EQ(QToolTip::text(), QStringLiteral("Virtual Display 2, a virtual display"));
}

}  // namespace
}  // namespace jx::ui
