#pragma once
// A grid whose number of columns follows its width: as many columns of at least `minimumColumn` pixels as fit,
// each at most `maximumColumn` wide (0: no maximum), items top-aligned in their row, the grid at the leading
// edge. Its height follows its width, so a scrolling page grows with it.

#include <QLayout>
#include <QList>

namespace jx::ui {

class AdaptiveGrid final : public QLayout {
 public:
  AdaptiveGrid(int minimumColumn, int maximumColumn, int columnSpacing, int rowSpacing, QWidget* parent = nullptr);
  ~AdaptiveGrid() override;

  void addItem(QLayoutItem* item) override;
  int count() const override { return static_cast<int>(items_.size()); }
  QLayoutItem* itemAt(int index) const override { return items_.value(index); }
  QLayoutItem* takeAt(int index) override;
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  void setGeometry(const QRect& rect) override;

  // The columns and their width at `width`.
  std::pair<int, int> columns(int width) const;

 private:
  int arrange(const QRect& rect, bool apply) const;

  int minimumColumn_;
  int maximumColumn_;
  int columnSpacing_;
  int rowSpacing_;
  QList<QLayoutItem*> items_;
};

}  // namespace jx::ui
