#pragma once
// Controls Qt lacks or draws differently: an on/off switch and a segmented control that show the model's
// value (a click asks for a change; the control moves when the model says so), the capsule button of the
// sharing hero, and the prominent and destructive button looks.

#include <QAbstractButton>
#include <QPushButton>
#include <QStringList>

#include <functional>

namespace jx::ui {

class Switch : public QAbstractButton {
 public:
  // `title` names the switch for assistive technology and its tooltip; it is not drawn.
  explicit Switch(const QString& title, QWidget* parent = nullptr);
  // What a click asks for: the opposite of what the switch shows.
  void onSwitch(std::function<void(bool)> handler) { handler_ = std::move(handler); }
  // Shows the model's value.
  void setOn(bool on) { setChecked(on); }
  bool isOn() const { return isChecked(); }
  // The colour the switch sits on (default: a card's); the track keeps 3 : 1 against it, and the knob
  // against the track.
  void setSurface(const QColor& surface);
  QColor surface() const;
  // Where the track is drawn, in the switch's own coordinates; its fill and the knob's colour as drawn now.
  QRectF trackRect() const;
  QColor trackColor() const;
  QColor knobColor() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  // The value changes only through setOn.
  void nextCheckState() override {}
  bool hitButton(const QPoint& position) const override { return rect().contains(position); }

 private:
  std::function<void(bool)> handler_;
  QColor surface_;
};

class SegmentedControl : public QWidget {
 public:
  explicit SegmentedControl(const QStringList& options, QWidget* parent = nullptr);
  // What a click on a segment asks for.
  void onSelect(std::function<void(int)> handler) { handler_ = std::move(handler); }
  // Shows the model's choice; -1 selects nothing.
  void setSelected(int index);
  int selected() const { return selected_; }
  QStringList options() const { return options_; }
  QRect segmentRect(int index) const;
  // The colours as drawn now: the track the segments sit in, the chosen segment's fill (the accent, standing out
  // from the track at 3 : 1 as a control's parts must), and a segment's text.
  QColor trackColor() const;
  QColor chosenColor() const;
  QColor textColor(bool chosen) const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  int naturalSegmentWidth() const;
  int segmentWidth() const;
  void ask(int index);

  QStringList options_;
  int selected_ = -1;
  std::function<void(int)> handler_;
};

// A capsule of translucent white whose label takes the colour of its surroundings; brighter while pressed.
// The whole capsule takes the click.
class HeroButton : public QPushButton {
 public:
  explicit HeroButton(const QString& title, QWidget* parent = nullptr);
  QString title() const { return title_; }
  // The capsule's fill now.
  QColor fillColor() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool hitButton(const QPoint& position) const override;

 private:
  QString title_;
};

// A push button showing `title` as written ("&" is not taken as a keyboard mnemonic), with room around its
// text that follows its font (see padButton).
QPushButton* textButton(const QString& title, QWidget* parent = nullptr);
// Gives `button` room around its text in proportion to its font: a button never hugs its label, whatever
// the font size, and buttons side by side share one height.
void padButton(QAbstractButton* button);
// The room padButton leaves on each side of the text, for `font`.
QSize buttonPadding(const QFont& font);
// `title` as a button's text, "&" doubled so it shows.
QString buttonText(const QString& title);

// The primary action's look (filled with the accent, darkened until its text reads at 4.5 : 1) and the one
// of an action that destroys or ends (red text, as dark as it must be to read). Both pad the button too.
void makeProminent(QPushButton* button);
void makeDestructive(QPushButton* button);
bool isProminent(const QAbstractButton* button);

}  // namespace jx::ui
