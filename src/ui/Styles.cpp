#include "ui/Styles.h"

#include <QApplication>
#include <QFontDatabase>
#include <QWidget>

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

QColor secondaryColor(const QWidget* widget) {
  return withAlpha(primaryColor(widget), 0.55);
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

QColor withAlpha(QColor color, double alpha) {
  color.setAlphaF(static_cast<float>(color.alphaF() * alpha));
  return color;
}

void setTextColor(QWidget* widget, const QColor& color) {
  QPalette palette = widget->palette();
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) palette.setColor(role, color);
  widget->setPalette(palette);
}

}  // namespace jx::ui
