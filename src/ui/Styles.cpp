/*
 * Turns named text styles into fonts and named colour roles into colours, reading the font and
 * palette on each call and caching nothing. The readable colours rest on one chain: composited
 * flattens translucency, relativeLuminance weighs the opaque result, contrastRatio compares two of
 * those, and readableOn steps a colour until the ratio is met. The roles only choose the surfaces
 * and the ratio.
 */
#include "ui/Styles.h"

#include <QApplication>
#include <QFontDatabase>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <iterator>

namespace jx::ui {

namespace {

struct StyleMetrics {
  int pixelSize;
  QFont::Weight weight;
};

StyleMetrics metrics(TextStyle style) {
  switch (style) {
    case TextStyle::body:
      return {13, QFont::Normal};
    case TextStyle::headline:
      return {13, QFont::DemiBold};
    case TextStyle::callout:
      return {12, QFont::Normal};
    case TextStyle::caption:
      return {10, QFont::Normal};
    case TextStyle::title:
      return {22, QFont::Normal};
    case TextStyle::title2:
      return {17, QFont::Normal};
    case TextStyle::title3:
      return {15, QFont::Normal};
  }
  return {13, QFont::Normal};
}

}  // namespace

QFont textFont(TextStyle style) {
  return textFont(style, metrics(style).weight);
}

QFont textFont(TextStyle style, QFont::Weight weight) {
  QFont font = QApplication::font();
  font.setPixelSize(metrics(style).pixelSize);
  font.setWeight(weight);
  return font;
}

QFont monospacedFont(TextStyle style) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPixelSize(metrics(style).pixelSize);
  return font;
}

void setTextStyle(QWidget* widget, TextStyle style) {
  widget->setFont(textFont(style));
}

void setTextStyle(QWidget* widget, TextStyle style, QFont::Weight weight) {
  widget->setFont(textFont(style, weight));
}

QColor primaryColor(const QWidget* widget) {
  return widget->palette().color(QPalette::WindowText);
}

// Tries opacities of 0.6, 0.62 and so on and takes the first that reaches 4.6 on all three
// backgrounds, so the hardest one decides. If none does, the primary colour comes back unfaded.
QColor secondaryColor(const QWidget* widget) {
  const QColor primary = primaryColor(widget);
  const QPalette& palette = widget->palette();
  const QColor backgrounds[] = {palette.color(QPalette::Window), palette.color(QPalette::Base),
                                sidebarBackgroundColor(widget)};
  // Faded as the platform fades secondary text, but never below the contrast text needs.
  for (double alpha = 0.6; alpha < 1.0; alpha += 0.02) {
    const QColor faded = withAlpha(primary, alpha);
    if (std::all_of(std::begin(backgrounds), std::end(backgrounds), [&](const QColor& background) {
          return contrastRatio(faded, background) >= kMinimumTextContrast + 0.1;
        }))
      return faded;
  }
  return primary;
}

QColor quaternaryColor(const QWidget* widget) {
  return withAlpha(primaryColor(widget), 0.12);
}

QColor tintColor(const QWidget* widget) {
  return widget->palette().color(QPalette::Highlight);
}

QColor controlBackgroundColor(const QWidget* widget) {
  return widget->palette().color(QPalette::Base);
}

QColor sidebarBackgroundColor(const QWidget* widget) {
  return widget->palette().color(QPalette::Window).darker(104);
}

QColor prominentTextColor(const QWidget* widget) {
  return widget->palette().color(QPalette::HighlightedText);
}

QColor prominentFillColor(const QWidget* widget) {
  // A little above the least, so a fill drawn with antialiased edges still reads.
  return readableFill(tintColor(widget), prominentTextColor(widget), kMinimumTextContrast + 0.3);
}

QColor destructiveTextColor(const QWidget* widget) {
  const QPalette& palette = widget->palette();
  // Buttons are drawn a little lighter than their colour at the top; white is the lightest they get.
  const QColor lightest =
      palette.color(QPalette::Button).lightness() > 128 ? QColor(Qt::white) : palette.color(QPalette::Button);
  // On a light button both calls darken, so the second keeps the contrast won by the first. On a
  // dark one the second meets the same colour and changes nothing.
  return readableOn(readableOn(colors::red, palette.color(QPalette::Button)), lightest);
}

double relativeLuminance(const QColor& color) {
  const auto channel = [](double value) {
    return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
  };
  const QColor rgb = color.toRgb();
  return 0.2126 * channel(rgb.redF()) + 0.7152 * channel(rgb.greenF()) + 0.0722 * channel(rgb.blueF());
}

QColor composited(const QColor& over, const QColor& under) {
  const double alpha = over.alphaF();
  const QColor top = over.toRgb();
  const QColor bottom = under.toRgb();
  const auto mix = [alpha](double a, double b) { return a * alpha + b * (1 - alpha); };
  return QColor::fromRgbF(static_cast<float>(mix(top.redF(), bottom.redF())),
                          static_cast<float>(mix(top.greenF(), bottom.greenF())),
                          static_cast<float>(mix(top.blueF(), bottom.blueF())));
}

double contrastRatio(const QColor& foreground, const QColor& background) {
  // Luminance ignores alpha, so both colours are flattened first, the background onto white. Black
  // on white then gives 1.05 / 0.05 = 21, and so does white on black.
  const QColor opaqueBackground = composited(background, Qt::white);
  const double a = relativeLuminance(composited(foreground, opaqueBackground));
  const double b = relativeLuminance(opaqueBackground);
  return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

QColor readableOn(const QColor& color, const QColor& background, double ratio) {
  // At the default ratio the last resort below is enough on both sides of 0.18: black on that
  // luminance gives 0.23 / 0.05 = 4.6, white gives 1.05 / 0.23, about 4.57. A higher ratio can
  // stay unmet near it.
  const bool lightBackground = relativeLuminance(composited(background, Qt::white)) > 0.18;
  QColor candidate = color.toRgb();
  // Each step scales the brightness, so pure black gets no lighter here; the jump to white below
  // covers that.
  for (int step = 0; step < 100 && contrastRatio(candidate, background) < ratio; ++step)
    candidate = lightBackground ? candidate.darker(105) : candidate.lighter(105);
  if (contrastRatio(candidate, background) < ratio) candidate = lightBackground ? Qt::black : Qt::white;
  return candidate;
}

// Two opaque colours have the same ratio whichever of them is the text, so the fill is corrected
// as if the text were its background.
QColor readableFill(const QColor& fill, const QColor& text, double ratio) {
  return readableOn(fill, text, ratio);
}

// Multiplies the alpha the colour already has: 0.5 with a factor of 0.6 becomes 0.3.
QColor withAlpha(QColor color, double alpha) {
  color.setAlphaF(static_cast<float>(color.alphaF() * alpha));
  return color;
}

// Labels draw with WindowText and buttons with ButtonText, so one call serves both. All palette
// groups get the colour, disabled text included, and primaryColor then returns it for this widget.
void setTextColor(QWidget* widget, const QColor& color) {
  QPalette palette = widget->palette();
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) palette.setColor(role, color);
  widget->setPalette(palette);
}

}  // namespace jx::ui
