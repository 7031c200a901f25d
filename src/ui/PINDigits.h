#pragma once
// The pairing code, one rounded box per character, with a wider gap before the fourth so six digits read as
// two groups of three. The characters can be selected with the mouse (a double click takes all) and copied;
// assistive technology reads "Pairing code " followed by the code.

#include <QWidget>

namespace jx::ui {

class PINDigits : public QWidget {
 public:
  static constexpr int kBoxWidth = 34;
  static constexpr int kBoxHeight = 44;
  static constexpr int kSpacing = 6;
  // Extra space before the box at position 3.
  static constexpr int kGroupGap = 8;

  explicit PINDigits(const QString& pin = {}, QWidget* parent = nullptr);

  QString pin() const { return pin_; }
  void setPin(const QString& pin);
  // Where each box is, in widget coordinates.
  QRect boxRect(int position) const;
  // The selected characters; empty when nothing is selected.
  QString selectedText() const;
  // Puts the selection (or, without one, the whole code) on the clipboard.
  void copy() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  // The box under `x`, the nearest one outside them.
  int positionAt(int x) const;
  void select(int anchor, int end);

  QString pin_;
  int anchor_ = -1;
  int end_ = -1;
};

}  // namespace jx::ui
