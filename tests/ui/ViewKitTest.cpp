// The blocks of every page: rows and headings, the status dot and badge, QR codes read back by a decoder, the
// pairing-code digits, the hero button, the switch and the segmented control.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QClipboard>
#include <QHBoxLayout>
#include <QTest>
#include <QVBoxLayout>


#include "ui/Card.h"
#include "ui/Controls.h"
#include "ui/PINDigits.h"
#include "ui/QRCodeView.h"
#include "ui/StatusDot.h"
#include "ui/UiTestSupport.h"

namespace jx::ui {
namespace {

class ViewKitTest : public ::testing::Test {
 protected:
  QApplication& application = test::uiApplication();
};

// What a decoder reads in the picture.

// The code at `side` pixels inside 10 pixels of white, as the sharing page frames it.
QImage framedCode(const QString& text, int side, QRCodeView** made = nullptr) {
  auto* frame = new QWidget;
  frame->setAutoFillBackground(true);
  QPalette palette = frame->palette();
  palette.setColor(QPalette::Window, Qt::white);
  frame->setPalette(palette);
  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(10, 10, 10, 10);
  auto* view = new QRCodeView(text, frame);
  view->setFixedSize(side, side);
  layout->addWidget(view);
  if (made) *made = view;
  auto picture = test::snapshot(*frame);
  frame->deleteLater();
  return picture;
}

TEST_F(ViewKitTest, AQRCodeOfAnAddressReadsBackAtEverySizeWithHardModuleEdges) {
  const QString address = QStringLiteral("http://192.168.1.20:8377/");
  for (int side : {136, 301}) {
    const auto picture = framedCode(address, side);
    EXPECT_EQ(test::decodeQRCodes(picture), std::vector<std::string>{address.toStdString()}) << side;
    // Interpolation off: every pixel is black or white.
    int grey = 0;
    for (int y = 0; y < picture.height(); ++y)
      for (int x = 0; x < picture.width(); ++x) {
        const int value = qGray(picture.pixel(x, y));
        if (value != 0 && value != 255) ++grey;
      }
    EXPECT_EQ(grey, 0) << side;
  }
  // A new text gives a new code on the next draw; text beyond ASCII travels as UTF-8.
  QRCodeView* view = nullptr;
  framedCode(address, 136, &view);
  const QString other = QStringLiteral("http://studio-\u00E9.local:8377");
  EXPECT_EQ(test::decodeQRCodes(framedCode(other, 136)), std::vector<std::string>{other.toStdString()});
}

TEST_F(ViewKitTest, ATextTooLongForACodeShowsTheGreySymbolInstead) {
  const QString tooLong(3000, QChar('x'));
  EXPECT_FALSE(QRCodeView::makeImage(tooLong).has_value());
  const auto picture = framedCode(tooLong, 136);
  EXPECT_TRUE(test::decodeQRCodes(picture).empty());
  // Grey strokes of the symbol, no black modules.
  int black = 0;
  int drawn = 0;
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x) {
      const int value = qGray(picture.pixel(x, y));
      if (value < 20) ++black;
      if (value < 250) ++drawn;
    }
  EXPECT_EQ(black, 0);
  EXPECT_GT(drawn, 500);
  // One pixel per module, without margin: version 1 is 21 modules across.
  auto smallest = QRCodeView::makeImage(QStringLiteral("a"));
  ASSERT_TRUE(smallest);
  EXPECT_EQ(smallest->size(), QSize(21, 21));
}

TEST_F(ViewKitTest, PairingCodeDigitsSitInBoxesWithAGapBeforeTheFourth) {
  PINDigits six(QStringLiteral("482913"));
  EXPECT_EQ(six.boxRect(0), QRect(0, 0, 34, 44));
  for (int position = 1; position < 6; ++position) {
    const int gap = six.boxRect(position).left() - six.boxRect(position - 1).right() - 1;
    EXPECT_EQ(gap, position == 3 ? 6 + 8 : 6) << position;
  }
  EXPECT_EQ(six.sizeHint(), QSize(6 * 34 + 5 * 6 + 8, 44));
  // Three characters or fewer: no gap; every character gets a box, digits or not.
  PINDigits three(QStringLiteral("A1-"));
  EXPECT_EQ(three.sizeHint(), QSize(3 * 34 + 2 * 6, 44));
  // A new code redraws every box.
  six.setPin(QStringLiteral("1234567"));
  EXPECT_EQ(six.sizeHint().width(), 7 * 34 + 6 * 6 + 8);
}

TEST_F(ViewKitTest, PairingCodeDigitsAreNamedForAssistiveTechnologyAndCanBeSelectedAndCopied) {
  PINDigits digits(QStringLiteral("482913"));
  digits.resize(digits.sizeHint());
  digits.show();
  auto* accessible = QAccessible::queryAccessibleInterface(&digits);
  ASSERT_NE(accessible, nullptr);
  EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Pairing code 482913"));
  digits.setPin(QStringLiteral("000731"));
  EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Pairing code 000731"));

  // A drag from the second box to the fourth selects those three.
  QTest::mousePress(&digits, Qt::LeftButton, Qt::NoModifier, digits.boxRect(1).center());
  QMouseEvent move(QEvent::MouseMove, digits.boxRect(3).center(), digits.mapToGlobal(digits.boxRect(3).center()),
                   Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&digits, &move);
  QTest::mouseRelease(&digits, Qt::LeftButton, Qt::NoModifier, digits.boxRect(3).center());
  EXPECT_EQ(digits.selectedText(), QStringLiteral("007"));
  digits.setFocus();
  QTest::keySequence(&digits, QKeySequence::Copy);
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("007"));
  // A double click takes the whole code.
  QTest::mouseDClick(&digits, Qt::LeftButton, Qt::NoModifier, digits.boxRect(0).center());
  EXPECT_EQ(digits.selectedText(), QStringLiteral("000731"));
  digits.copy();
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("000731"));
}

TEST_F(ViewKitTest, StatusDotsAreGreenWithAGlowGreyOrOrangeAndAlwaysEightPixels) {
  struct Case {
    StatusDot::State state;
    QColor fill;
    bool glows;
  };
  for (const auto& c : {Case{StatusDot::State::on, QColor(0x34, 0xc7, 0x59), true},
                        Case{StatusDot::State::off, QColor(0x8e, 0x8e, 0x93), false},
                        Case{StatusDot::State::attention, QColor(0xff, 0x95, 0x00), false}}) {
    StatusDot dot(c.state);
    EXPECT_EQ(dot.fillColor(), c.fill);
    EXPECT_EQ(dot.glowColor().has_value(), c.glows);
    EXPECT_EQ(dot.size(), QSize(8 + 2 * 4, 8 + 2 * 4));
    const QImage picture = test::snapshot(dot);
    const QColor background = picture.pixelColor(0, 0);
    // Inside the dot's 8 pixels the fill; just outside them, the glow or the background.
    for (int offset : {-2, 0, 2}) {
      const QPoint inside(8 + offset, 8 - offset);
      EXPECT_EQ(picture.pixelColor(inside).rgb(), c.fill.rgb()) << offset;
    }
    for (const QPoint outside : {QPoint(8, 13), QPoint(13, 8), QPoint(2, 8)}) {
      const QColor seen = picture.pixelColor(outside);
      if (c.glows) {
        EXPECT_GT(seen.green(), background.green() - 20);
        EXPECT_LT(seen.red(), background.red() - 20) << seen.name().toStdString();
      } else {
        EXPECT_EQ(seen.rgb(), background.rgb()) << seen.name().toStdString();
      }
    }
    dot.hide();
  }
}

TEST_F(ViewKitTest, BadgesShowTheirTextWithAnOptionalSymbolOnTheTintAtTwelvePercent) {
  const QColor tint(0x20, 0x60, 0xd0);
  Badge plain(QStringLiteral("2"), std::nullopt, tint);
  Badge withSymbol(QStringLiteral("2"), std::string("eye"), tint);
  EXPECT_EQ(plain.fillColor().rgb(), tint.rgb());
  EXPECT_NEAR(plain.fillColor().alphaF(), 0.12, 0.005);
  // Its text keeps the tint's hue but reads at 4.5 : 1 on the fill over a card.
  EXPECT_GE(contrastRatio(plain.textColor(), composited(plain.fillColor(), plain.palette().color(QPalette::Base))),
            kMinimumTextContrast);
  const int symbolWidth = QFontMetrics(withSymbol.font()).height();
  EXPECT_EQ(withSymbol.sizeHint().width() - plain.sizeHint().width(), symbolWidth + 4);
  EXPECT_EQ(plain.font().weight(), QFont::Medium);
}

TEST_F(ViewKitTest, SettingRowsShowASymbolledHeadingOrAPlainTitleAndKeepTheirControlAtTheTrailingEdge) {
  SettingRow withSymbol(QStringLiteral("Open at Login"), QStringLiteral("Detail"), std::string("power"), nullptr);
  EXPECT_EQ(withSymbol.titleLabel()->font().weight(), QFont::DemiBold);
  ASSERT_NE(withSymbol.detailLabel(), nullptr);
  EXPECT_EQ(withSymbol.detailLabel()->text(), QStringLiteral("Detail"));
  EXPECT_EQ(withSymbol.detailLabel()->font().pixelSize(), 12);

  SettingRow plain(QStringLiteral("Plain"), std::nullopt, std::nullopt, nullptr);
  EXPECT_EQ(plain.titleLabel()->font().weight(), QFont::Normal);
  EXPECT_EQ(plain.titleLabel()->font().pixelSize(), 13);
  EXPECT_EQ(plain.detailLabel(), nullptr);

  // A long detail wraps onto several lines; nothing is cut and the control keeps its place.
  const QString detail = QString("A detail long enough to need several lines in a narrow row of a card. ").repeated(4);
  QWidget holder;
  auto* layout = new QVBoxLayout(&holder);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* control = new Switch(QStringLiteral("Choice"));
  auto* row = new SettingRow(QStringLiteral("Title"), detail, std::nullopt, control);
  layout->addWidget(row);
  holder.resize(420, 10);
  holder.show();
  test::spinUntil([&] { return row->detailLabel()->height() > 0; });
  holder.resize(420, holder.heightForWidth(420));
  ASSERT_TRUE(test::spinUntilIdle());
  const QFontMetrics metrics(row->detailLabel()->font());
  EXPECT_GE(row->detailLabel()->height(), 4 * metrics.lineSpacing());
  EXPECT_GE(row->detailLabel()->height(), row->detailLabel()->heightForWidth(row->detailLabel()->width()));
  EXPECT_EQ(control->geometry().right(), row->width() - 1);
  EXPECT_GE(control->geometry().left() - row->detailLabel()->geometry().right() - 1, 12);
}

TEST_F(ViewKitTest, TheHeroButtonBrightensWhilePressedAndTakesClicksAnywhereOnItsPill) {
  HeroButton button(QStringLiteral("Copy"));
  button.resize(button.sizeHint());
  button.show();
  EXPECT_NEAR(button.fillColor().alphaF(), 0.22, 0.005);
  button.setDown(true);
  EXPECT_NEAR(button.fillColor().alphaF(), 0.35, 0.005);
  button.setDown(false);
  int clicks = 0;
  QObject::connect(&button, &QPushButton::clicked, [&] { ++clicks; });
  // Near either end of the pill, on its middle line.
  test::click(&button, QPoint(3, button.height() / 2));
  test::click(&button, QPoint(button.width() - 4, button.height() / 2));
  EXPECT_EQ(clicks, 2);
  // The corner lies outside the capsule.
  test::click(&button, QPoint(1, 1));
  EXPECT_EQ(clicks, 2);
}

TEST_F(ViewKitTest, TheSwitchAndTheSegmentedControlAskForAChangeAndShowOnlyWhatTheModelSays) {
  Switch toggle(QStringLiteral("Display Sharing"));
  toggle.resize(toggle.sizeHint());
  toggle.show();
  std::vector<bool> asked;
  toggle.onSwitch([&](bool on) { asked.push_back(on); });
  test::click(&toggle);
  EXPECT_EQ(asked, std::vector<bool>{true});
  EXPECT_FALSE(toggle.isOn());
  toggle.setOn(true);
  test::click(&toggle);
  EXPECT_EQ(asked, (std::vector<bool>{true, false}));
  EXPECT_TRUE(toggle.isOn());
  EXPECT_EQ(toggle.toolTip(), QStringLiteral("Display Sharing"));
  EXPECT_EQ(QAccessible::queryAccessibleInterface(&toggle)->text(QAccessible::Name), QStringLiteral("Display Sharing"));

  SegmentedControl segments({QStringLiteral("Local"), QStringLiteral("Remote"), QStringLiteral("Both")});
  segments.resize(segments.sizeHint());
  segments.show();
  segments.setSelected(0);
  std::vector<int> chosen;
  segments.onSelect([&](int index) { chosen.push_back(index); });
  test::click(&segments, segments.segmentRect(2).center());
  EXPECT_EQ(chosen, std::vector<int>{2});
  EXPECT_EQ(segments.selected(), 0);
  segments.setSelected(2);
  EXPECT_EQ(segments.selected(), 2);
}

// The readability checker every named picture goes through: it finds each kind of fault it is meant to find,
// and nothing in a tidy card.
TEST_F(ViewKitTest, TheReadabilityCheckFindsCutTextFaintTextButtonsThatHugTheirLabelsAndFaintControls) {
  const QString sentence =
      QStringLiteral("Report.pdf and 2 more arrived in Downloads, which is a sentence that wraps onto more lines.");
  QWidget tidy;
  tidy.resize(420, 200);
  auto* tidyStack = new QVBoxLayout(&tidy);
  auto* card = new Card(18, &tidy);
  card->content()->addWidget(new SettingRow(QStringLiteral("Title"), sentence, std::nullopt,
                                            textButton(QStringLiteral("Show in Folder")), card));
  for (bool on : {false, true}) {
    auto* control = new Switch(on ? QStringLiteral("On") : QStringLiteral("Off"), card);
    control->setOn(on);
    card->content()->addWidget(control);
  }
  auto* segments = new SegmentedControl({QStringLiteral("30 fps"), QStringLiteral("60 fps")}, card);
  segments->setSelected(1);
  card->content()->addWidget(segments);
  tidyStack->addWidget(card);
  // On the window too, as in the new display sheet.
  auto* windowSegments = new SegmentedControl({QStringLiteral("Standard"), QStringLiteral("Retina")}, &tidy);
  windowSegments->setSelected(0);
  tidyStack->addWidget(windowSegments);
  auto* prominent = textButton(QStringLiteral("Get Started"), &tidy);
  makeProminent(prominent);
  tidyStack->addWidget(prominent);
  tidy.show();
  const QImage tidyPicture = test::snapshot(tidy);
  EXPECT_EQ(test::readabilityProblems(tidy, tidyPicture), std::vector<std::string>{});

  QWidget faulty;
  faulty.resize(300, 200);
  auto* cut = wrappingLabel(sentence, TextStyle::body, &faulty);
  cut->setGeometry(0, 0, 200, 18);
  auto* faint = textLabel(QStringLiteral("Faint"), TextStyle::body, &faulty);
  setTextColor(faint, withAlpha(primaryColor(&faulty), 0.3));
  faint->setGeometry(0, 40, 100, 20);
  auto* hugging = new QPushButton(QStringLiteral("Quit Vellumar Redozo"), &faulty);
  hugging->setGeometry(0, 80, QFontMetrics(hugging->font()).horizontalAdvance(hugging->text()) + 2, 30);
  auto* clipped = textLabel(QStringLiteral("Past the edge"), TextStyle::body, &faulty);
  clipped->setGeometry(250, 150, 120, 20);
  // A switch told it sits on black while it is drawn on the light window: its pale track fades into it.
  auto* pale = new Switch(QStringLiteral("Pale"), &faulty);
  QPalette palette = pale->palette();
  palette.setColor(QPalette::Highlight, QColor(0xe0, 0xe0, 0xe0));
  pale->setPalette(palette);
  pale->setSurface(Qt::black);
  pale->setOn(true);
  pale->setGeometry(150, 40, pale->sizeHint().width(), pale->sizeHint().height());
  // A segmented control told it sits on black, also drawn on the light window: its pale chosen segment fades
  // into the others (the look every segmented control here had before, 1.19 : 1).
  auto* faded = new SegmentedControl({QStringLiteral("Faded"), QStringLiteral("Other")}, &faulty);
  QPalette fadedPalette = faded->palette();
  for (auto role : {QPalette::Window, QPalette::Base}) fadedPalette.setColor(role, Qt::black);
  fadedPalette.setColor(QPalette::Highlight, QColor(0xe0, 0xe0, 0xe0));
  fadedPalette.setColor(QPalette::HighlightedText, Qt::black);
  faded->setPalette(fadedPalette);
  faded->setSelected(0);
  faded->setGeometry(150, 110, faded->sizeHint().width(), faded->sizeHint().height());
  faulty.show();
  const auto problems = test::readabilityProblems(faulty, test::snapshot(faulty));
  const auto about = [&problems](const std::string& text, const std::string& fault) {
    return std::count_if(problems.begin(), problems.end(), [&](const std::string& problem) {
      return problem.find(text) != std::string::npos && problem.find(fault) != std::string::npos;
    });
  };
  EXPECT_EQ(about("Report.pdf", "wrapped lines need"), 1) << ::testing::PrintToString(problems);
  EXPECT_EQ(about("Faint", "contrast"), 1) << ::testing::PrintToString(problems);
  EXPECT_EQ(about("Quit Vellumar Redozo", "too close to the edges"), 1) << ::testing::PrintToString(problems);
  EXPECT_EQ(about("Past the edge", "cut off"), 1) << ::testing::PrintToString(problems);
  EXPECT_EQ(about("Pale", "switch track contrast"), 1) << ::testing::PrintToString(problems);
  EXPECT_EQ(about("Faded", "chosen segment contrast"), 1) << ::testing::PrintToString(problems);
  EXPECT_EQ(problems.size(), 6u) << ::testing::PrintToString(problems);
}

TEST_F(ViewKitTest, TextColoursReachFourAndAHalfToOneInTheDefaultPalette) {
  EXPECT_NEAR(contrastRatio(Qt::black, Qt::white), 21.0, 1e-9);
  EXPECT_NEAR(contrastRatio(QColor(0x77, 0x77, 0x77), Qt::white), 4.48, 0.01);
  EXPECT_NEAR(contrastRatio(withAlpha(Qt::black, 0.0), Qt::white), 1.0, 1e-9);
  QWidget widget;
  const QPalette palette = widget.palette();
  for (const QColor& background :
       {palette.color(QPalette::Window), palette.color(QPalette::Base), sidebarBackgroundColor(&widget)}) {
    EXPECT_GE(contrastRatio(primaryColor(&widget), background), kMinimumTextContrast);
    EXPECT_GE(contrastRatio(secondaryColor(&widget), background), kMinimumTextContrast);
  }
  // The accent itself is too light for white text; the fill is darkened until it is not, and no further
  // than that needs.
  EXPECT_LT(contrastRatio(prominentTextColor(&widget), tintColor(&widget)), kMinimumTextContrast);
  const double prominent = contrastRatio(prominentTextColor(&widget), prominentFillColor(&widget));
  EXPECT_GE(prominent, kMinimumTextContrast);
  EXPECT_LT(prominent, 7.0);
  EXPECT_GE(contrastRatio(destructiveTextColor(&widget), palette.color(QPalette::Button)), kMinimumTextContrast);
  EXPECT_GE(contrastRatio(destructiveTextColor(&widget), Qt::white), kMinimumTextContrast);
  // A dark palette: text is lightened instead.
  EXPECT_GE(contrastRatio(readableOn(colors::red, QColor(0x20, 0x20, 0x20)), QColor(0x20, 0x20, 0x20)),
            kMinimumTextContrast);
}

TEST_F(ViewKitTest, ButtonsLeaveRoomAroundTheirTextInProportionToTheFont) {
  for (int pixels : {11, 13, 20}) {
    auto* button = textButton(QStringLiteral("Quit Vellumar Redozo"));
    QFont font = button->font();
    font.setPixelSize(pixels);
    button->setFont(font);
    const QFontMetrics metrics(font);
    const QSize padding = buttonPadding(font);
    EXPECT_GE(padding.width(), metrics.height() * 3 / 4) << pixels;
    EXPECT_GE(button->sizeHint().width(), metrics.horizontalAdvance(button->text()) + 2 * padding.width()) << pixels;
    EXPECT_GE(button->sizeHint().height(), metrics.height() + 2 * padding.height()) << pixels;
    delete button;
  }
  // Prominent and destructive buttons are as tall as the plain ones beside them.
  auto* plain = textButton(QStringLiteral("Not Now"));
  auto* prominent = textButton(QStringLiteral("Get Started"));
  auto* destructive = textButton(QStringLiteral("Quit Vellumar Redozo"));
  makeProminent(prominent);
  makeDestructive(destructive);
  EXPECT_TRUE(isProminent(prominent));
  EXPECT_FALSE(isProminent(plain));
  EXPECT_EQ(prominent->sizeHint().height(), plain->sizeHint().height());
  EXPECT_EQ(destructive->sizeHint().height(), plain->sizeHint().height());
  for (auto* button : {plain, prominent, destructive}) delete button;
}

}  // namespace
}  // namespace jx::ui
