#include "ui/WindowPlacing.h"

#include <algorithm>

namespace jx::ui {

QRect openingFrame(const QRect& anchor, const QRect& area, QSize size) {
  QRect frame(QPoint(), size);
  frame.moveCenter(anchor.isValid() ? anchor.center() : area.center());
  // The left and top edges win over the right and bottom: a window larger than the area keeps its title in it.
  frame.moveLeft(std::max(area.left(), std::min(frame.left(), area.right() + 1 - frame.width())));
  frame.moveTop(std::max(area.top(), std::min(frame.top(), area.bottom() + 1 - frame.height())));
  return frame;
}

}  // namespace jx::ui
