#pragma once
// The main window ("main"): while the first-run setup is under way it shows only the setup, as a small window
// of fixed size; afterwards the pages with their sidebar, under a toolbar with "Add Display…" (where virtual
// displays can be made) and the sharing status with its switch, at 1080 by 720. Its title names the chosen
// section. Closing it keeps the application running; where no tray icon leads back to it, closing minimises it
// instead, so it stays in the task bar and the window list.

#include <QMainWindow>

#include "ui/WindowModels.h"

class QLabel;
class QMenu;
class QShortcut;
class QToolButton;
class QVBoxLayout;

namespace jx::ui {

class MainPages;
class OnboardingView;
class ServerStatus;

class MainWindow final : public QMainWindow {
 public:
  static constexpr int kWidth = 1080;
  static constexpr int kHeight = 720;

  explicit MainWindow(WindowModels models);

  // One of the two is shown.
  MainPages* pages() const { return pages_; }
  OnboardingView* onboarding() const { return onboarding_; }
  QWidget* toolbar() const { return toolbar_; }
  ServerStatus* serverStatus() const { return status_; }
  // None where virtual displays cannot be made.
  QToolButton* addDisplayButton() const { return addDisplay_; }
  QLabel* navigationTitle() const { return title_; }
  // The close button minimises instead of hiding (no tray icon to bring the window back).
  void setCloseMinimises(bool minimises) { closeMinimises_ = minimises; }
  // Without a tray the window carries the application's menu in its menu bar, where the menu's key shortcuts
  // work, and its close button minimises it. With a tray (`menu` none) the menu bar goes and the window takes
  // the menu's quit key itself, so the key quits from the window either way.
  void carryMenu(QMenu* menu);
  QShortcut* quitKey() const { return quitKey_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void showOnboarding();
  void showPages();
  // Puts the setup or the pages under the toolbar, taking down what was there.
  void replaceContent(QWidget* content);
  // Makes the window resizable or not at the given size, centred on its screen.
  void resizeWindow(bool resizable, int width, int height);

  WindowModels models_;
  QWidget* toolbar_;
  QVBoxLayout* content_;
  QLabel* title_;
  QToolButton* addDisplay_ = nullptr;
  ServerStatus* status_;
  MainPages* pages_ = nullptr;
  OnboardingView* onboarding_ = nullptr;
  bool closeMinimises_ = false;
  QShortcut* quitKey_;
};

}  // namespace jx::ui
