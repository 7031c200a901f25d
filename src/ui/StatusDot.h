#pragma once
// Small state marks: a coloured dot (green with a glow when on, grey when off, orange when something needs
// attention) and a capsule badge with a text and an optional symbol.

#include <QColor>
#include <QWidget>

#include <optional>
#include <string>

namespace jx::ui {

class StatusDot : public QWidget {
 public:
  enum class State { on, off, attention };

  // The dot itself is 8 by 8; the widget leaves room around it for the glow.
  static constexpr int kDiameter = 8;
  static constexpr int kGlowRadius = 4;

  explicit StatusDot(State state = State::off, QWidget* parent = nullptr);
  State state() const { return state_; }
  void setState(State state);
  QColor fillColor() const;
  // None when the state has no glow.
  std::optional<QColor> glowColor() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  State state_;
};

class Badge : public QWidget {
 public:
  Badge(const QString& text, std::optional<std::string> systemImage, const QColor& tint, QWidget* parent = nullptr);
  QString text() const { return text_; }
  void setText(const QString& text);
  // The capsule's fill: the tint at 12 percent.
  QColor fillColor() const;
  // The text's colour: the tint, darkened (or lightened) until it reads at 4.5 : 1 on the fill over a card or
  // the window.
  QColor textColor() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
  std::optional<std::string> systemImage_;
  QColor tint_;
};

}  // namespace jx::ui
