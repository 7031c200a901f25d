#include "ui/QRCodeView.h"

#include <QPainter>

#include <qrencode.h>

#include <memory>

#include "ui/Styles.h"
#include "ui/Symbols.h"

namespace jx::ui {

QRCodeView::QRCodeView(const QString& text, QWidget* parent) : QWidget(parent), text_(text) {}

std::optional<QImage> QRCodeView::makeImage(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  // Byte mode, the smallest version that holds the text.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()), 0,
                        QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) return std::nullopt;
  const int width = code->width;
  QImage image(width, width, QImage::Format_Grayscale8);
  for (int y = 0; y < width; ++y) {
    auto* line = image.scanLine(y);
    for (int x = 0; x < width; ++x) line[x] = (code->data[y * width + x] & 1) ? 0 : 255;
  }
  return image;
}

void QRCodeView::setText(const QString& text) {
  if (text_ == text) return;
  text_ = text;
  update();
}

void QRCodeView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const int side = std::min(width(), height());
  const QRect square((width() - side) / 2, (height() - side) / 2, side, side);
  // Made again at each draw: the code changes only with the address, which is rare.
  if (auto image = makeImage(text_)) {
    // Whole pixels per module where the space allows it, so every module is the same size.
    const int modules = image->width();
    const int cell = side / modules;
    const int drawn = cell > 0 ? cell * modules : side;
    const QRect target(square.x() + (side - drawn) / 2, square.y() + (side - drawn) / 2, drawn, drawn);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.drawImage(target, *image);
    return;
  }
  painter.drawPixmap(square, symbolPixmap("qrcode", side, secondaryColor(this), devicePixelRatioF()));
}

}  // namespace jx::ui
