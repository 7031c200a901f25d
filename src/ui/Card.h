#pragma once
// The blocks every page is made of: a rounded card, a card's heading, a settings row with its control at the
// trailing edge, a titled group of cards, and the sentence at the top of a page. None keeps state; each
// shows what its owner gives it.

#include <QFrame>
#include <QLabel>
#include <QScrollArea>
#include <QString>

#include <optional>
#include <string_view>

#include "ui/Styles.h"

class QVBoxLayout;

namespace jx::ui {

// A model's text as the widgets take it.
inline QString qt(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A plain-text label in a text style; peer-supplied text is never read as markup.
QLabel* textLabel(const QString& text, TextStyle style, QWidget* parent = nullptr);
// The same, wrapping onto further lines instead of being cut.
QLabel* wrappingLabel(const QString& text, TextStyle style, QWidget* parent = nullptr);
// A one-pixel line across a card.
QFrame* divider(QWidget* parent = nullptr);

// The content, inset by `padding` on every edge, on a rounded card as wide as it may be.
class Card : public QFrame {
 public:
  explicit Card(int padding = 18, QWidget* parent = nullptr);
  // Where the card's content goes (a vertical stack; callers set its spacing).
  QVBoxLayout* content() const { return content_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QVBoxLayout* content_;
};

// A card's heading: the symbol in the accent, the title, and an optional second line that wraps.
class CardTitle : public QWidget {
 public:
  CardTitle(const QString& title, const std::string& systemImage, std::optional<QString> subtitle = std::nullopt,
            QWidget* parent = nullptr);
  QLabel* titleLabel() const { return title_; }
  // None without a subtitle.
  QLabel* subtitleLabel() const { return subtitle_; }

 private:
  QLabel* title_;
  QLabel* subtitle_ = nullptr;
};

// A row of a settings card: the title (with the detail under it) on the left, the control at the trailing
// edge at least 12 pixels away. With a symbol the left side is a CardTitle.
class SettingRow : public QWidget {
 public:
  SettingRow(const QString& title, std::optional<QString> detail, std::optional<std::string> systemImage,
             QWidget* control, QWidget* parent = nullptr);
  QLabel* titleLabel() const { return title_; }
  QLabel* detailLabel() const { return detail_; }
  QWidget* control() const { return control_; }
  // Replaces the detail's text (rows whose explanation follows a state).
  void setDetail(const QString& text);

 private:
  QLabel* title_;
  QLabel* detail_ = nullptr;
  QWidget* control_;
};

// A titled group of cards, with an optional control at the heading's trailing end.
class SettingsGroup : public QWidget {
 public:
  SettingsGroup(const QString& title, const QString& subtitle, QWidget* accessory = nullptr, QWidget* parent = nullptr);
  QVBoxLayout* content() const { return content_; }

 private:
  QVBoxLayout* content_;
};

// The sentence at the top of a page, with an optional control at its trailing end.
class PageHeader : public QWidget {
 public:
  explicit PageHeader(const QString& subtitle, QWidget* accessory = nullptr, QWidget* parent = nullptr);
  QLabel* subtitleLabel() const { return subtitle_; }

 private:
  QLabel* subtitle_;
};

// A page that scrolls vertically: its header, then the parts the page adds, 20 apart, inset by 28.
class ScrollingPage : public QScrollArea {
 public:
  explicit ScrollingPage(const QString& subtitle, QWidget* parent = nullptr);
  // What the parts are made in.
  QWidget* page() const { return widget(); }
  // Adds a part below the others.
  void addPart(QWidget* part);

 private:
  QVBoxLayout* stack_;
};

}  // namespace jx::ui
