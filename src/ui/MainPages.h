#pragma once
// The main window's pages: a sidebar of the five sections (with the number of inactive saved displays and of
// connected devices as badges) and the chosen section's page beside it. The choice is kept in the settings;
// each page starts afresh whenever its section is chosen.

#include <QAbstractButton>
#include <QWidget>

#include <array>
#include <functional>

#include "ui/MainSection.h"
#include "ui/WindowModels.h"

namespace jx::ui {

class Badge;

// One section in the sidebar: its symbol, its title and, when there is a count, a badge.
class SidebarRow : public QAbstractButton {
 public:
  SidebarRow(MainSection section, QWidget* parent = nullptr);
  MainSection section() const { return section_; }
  // 0 shows no badge.
  void setBadgeCount(int count);
  int badgeCount() const { return count_; }
  Badge* badge() const { return badge_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  // Arrows move the choice, which the pages do; the row lets them through.
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void nextCheckState() override {}

 private:
  MainSection section_;
  // Focus that came by Tab is ringed; focus from a click or an arrow key sits on the selection already.
  bool ringed_ = false;
  int count_ = 0;
  Badge* badge_;
};

class MainPages : public QWidget {
 public:
  static constexpr int kMinimumWidth = 860;
  static constexpr int kMinimumHeight = 580;

  MainPages(WindowModels& models, QWidget* parent = nullptr);

  // The section the stored choice names.
  MainSection section() const;
  // Stores the choice and shows its page.
  void select(MainSection section);
  // The toolbar's "Add Display…": to Virtual Displays, asking it for its new-display sheet.
  void addDisplay();
  // Whether the Virtual Displays page was asked to open its new-display sheet.
  bool choosingPreset() const { return choosingPreset_; }

  // The badge number of a section.
  int badgeCount(MainSection section) const;
  SidebarRow* row(MainSection section) const { return rows_[static_cast<std::size_t>(section)]; }
  QWidget* page() const { return page_; }
  // Told the chosen section's title whenever the choice changes.
  void onTitleChange(std::function<void(const QString&)> handler);

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void showPage();
  QWidget* makePage(MainSection section);

  WindowModels& models_;
  std::array<SidebarRow*, 5> rows_{};
  QWidget* detail_;
  QWidget* page_ = nullptr;
  bool choosingPreset_ = false;
  std::function<void(const QString&)> titleChanged_;
};

}  // namespace jx::ui
