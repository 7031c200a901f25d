#pragma once
// The Help page: seven cards of questions, each opening and closing to show its answer. Every answer starts
// closed when the page is made; any number may be open at once.

#include <QAbstractButton>

#include <vector>

#include "ui/Card.h"
#include "ui/HelpTopics.h"

class QLabel;

namespace jx::ui {

// A question as a button: a chevron that points down while the answer shows, and the question. Assistive
// technology reads its value as "Open" or "Closed".
class HelpTopicButton : public QAbstractButton {
 public:
  explicit HelpTopicButton(const QString& question, QWidget* parent = nullptr);
  bool isOpen() const { return open_; }
  void setOpen(bool open);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void drawChevron();

  bool open_ = false;
  QLabel* chevron_;
};

class HelpTopicRow : public QWidget {
 public:
  explicit HelpTopicRow(const HelpTopic& topic, QWidget* parent = nullptr);
  bool isOpen() const { return button_->isOpen(); }
  // Flips the answer.
  void toggle();
  HelpTopicButton* button() const { return button_; }
  QLabel* answer() const { return answer_; }

 private:
  HelpTopicButton* button_;
  QLabel* answer_;
};

class HelpPage : public ScrollingPage {
 public:
  explicit HelpPage(QWidget* parent = nullptr);
  // In page order.
  const std::vector<HelpTopicRow*>& rows() const { return rows_; }

 private:
  std::vector<HelpTopicRow*> rows_;
};

}  // namespace jx::ui
