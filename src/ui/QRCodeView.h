#pragma once
// A QR code of a text, drawn square and sharp at any size (each module a hard-edged square). A text the
// code cannot hold shows a grey QR symbol instead. The caller gives the size.

#include <QImage>
#include <QWidget>

#include <optional>

namespace jx::ui {

class QRCodeView : public QWidget {
 public:
  explicit QRCodeView(const QString& text = {}, QWidget* parent = nullptr);

  // One pixel per module, dark modules black on white, no margin; none when the text does not fit a code
  // at error correction level M.
  static std::optional<QImage> makeImage(const QString& text);

  QString text() const { return text_; }
  void setText(const QString& text);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
};

}  // namespace jx::ui
