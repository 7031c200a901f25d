#pragma once
// The Virtual Displays page: every saved virtual display as a card (thumbnail, state, viewers, size, density,
// refresh rate, actions), the arrangement map of all screens, and the new-display sheet. The page keeps the
// map's screens and the active displays' thumbnails current while it is shown; every change goes through the
// virtual display manager or the sharing controller.

#include <QDialog>
#include <QFrame>
#include <QImage>
#include <QPointer>

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/Uuid.h"
#include "displays/ArrangedScreen.h"
#include "displays/VirtualDisplayConfiguration.h"
#include "ui/Card.h"
#include "ui/WindowModels.h"

class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QToolButton;

namespace jx {
class ScreenSnapshots;
class ThumbnailRounds;
}

namespace jx::ui {

class AdaptiveGrid;
class ArrangementMap;
class Badge;
class NewDisplaySheet;
class StatusDot;

// The picture of a card: the display's thumbnail filling it, or a gradient with the display's state.
class DisplayThumbnail final : public QWidget {
 public:
  explicit DisplayThumbnail(QWidget* parent = nullptr);
  // `aspect` is width ÷ height; an image only while the display is active.
  void show(double aspect, bool active, QImage image);
  bool showsImage() const { return !image_.isNull(); }
  bool active() const { return active_; }
  std::function<void()> onDoubleClick;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  double aspect_ = 16.0 / 9.0;
  bool active_ = false;
  QImage image_;
};

// The rename alert: the name field and "Rename", which stays off while the name is blank.
class RenameDialog final : public QDialog {
 public:
  RenameDialog(const QString& name, bool active, std::function<void(const QString&)> rename, QWidget* parent);
  QLineEdit* field() const { return field_; }
  QPushButton* renameButton() const { return rename_; }
  QLabel* message() const { return message_; }

 private:
  QLineEdit* field_;
  QPushButton* rename_;
  QLabel* message_ = nullptr;
};

class DisplayCard final : public QFrame {
 public:
  struct Shown {
    VirtualDisplayConfiguration configuration;
    bool active = false;
    QImage snapshot;
    std::size_t watching = 0;
    bool canCopyStreamLink = false;
  };

  DisplayCard(WindowModels& models, std::function<void()> onPreview, QWidget* parent = nullptr);
  void show(Shown shown);
  const Shown& shown() const { return shown_; }

  DisplayThumbnail* thumbnail() const { return thumbnail_; }
  StatusDot* statusDot() const { return dot_; }
  QLabel* nameLabel() const { return name_; }
  // None while nobody watches.
  Badge* watchingBadge() const { return watching_; }
  std::vector<Badge*> badges() const;
  // "Preview" while active, "Reactivate Display" otherwise.
  QPushButton* primaryButton() const;
  QToolButton* optionsButton() const { return options_; }
  // The options menu as it would open now (also the context menu).
  std::unique_ptr<QMenu> optionsMenu();
  // Opens the rename alert with the current name.
  RenameDialog* rename();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void reactivate();
  void copyStreamLink();
  void remove();

  WindowModels& models_;
  std::function<void()> onPreview_;
  Shown shown_;
  bool hovering_ = false;
  DisplayThumbnail* thumbnail_;
  StatusDot* dot_;
  QLabel* name_;
  Badge* watching_ = nullptr;
  QWidget* badgeRow_;
  QPushButton* preview_;
  QPushButton* reactivate_;
  QToolButton* options_;
  QPointer<RenameDialog> renameDialog_;
};

class DisplaysPage final : public ScrollingPage {
 public:
  // `choosingPreset` belongs to the main window: the sheet is open while it is true.
  DisplaysPage(WindowModels& models, bool& choosingPreset, QWidget* parent = nullptr);
  ~DisplaysPage() override;

  // Opens the new-display sheet when the main window asked for it.
  void presentSheetIfAsked();
  NewDisplaySheet* sheet() const;

  QString subtitle() const;
  Card* arrangementCard() const { return arrangement_; }
  ArrangementMap* map() const { return map_; }
  const std::vector<ArrangedScreen>& screens() const { return screens_; }
  std::vector<DisplayCard*> cards() const;
  DisplayCard* card(const Uuid& id) const;
  Card* emptyState() const { return empty_; }
  Card* unavailableCard() const { return unavailable_; }
  QLabel* errorLabel() const { return error_; }
  ScreenSnapshots* snapshots() const { return snapshots_.get(); }
  // None without snapshots.
  ThumbnailRounds* thumbnailRounds() const { return rounds_.get(); }
  // Reads the screens' arrangement again (the map's list).
  void readArrangement();

 private:
  // The constructor's parts, top to bottom.
  void addArrangementCard();
  void addEmptyCard();
  void addErrorRow();
  void followScreens();
  void refresh();
  void updateCards();

 protected:
  // Thumbnails are taken only while the page shows (the window's hiding and minimising hide it too).
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  WindowModels& models_;
  bool& choosingPreset_;
  // Taken in rounds while the page shows.
  std::shared_ptr<ThumbnailRounds> rounds_;
  std::shared_ptr<ScreenSnapshots> snapshots_;
  std::vector<ArrangedScreen> screens_;
  std::optional<std::vector<DisplayId>> activeNumbers_;
  // What the map's screens are read from on the manager's side: a rename restarts a display on the same output,
  // a move keeps the set of displays, and the map must show both.
  struct MapSource {
    struct Live {
      DisplayId number = 0;
      VirtualDisplayConfiguration configuration;
      // Until it is online and in place.
      bool starting = false;
      bool operator==(const Live&) const = default;
    };
    std::vector<Live> live;
    std::vector<VirtualDisplayConfiguration> saved;
    bool operator==(const MapSource&) const = default;
  };
  std::optional<MapSource> mapSource_;
  QLabel* subtitle_ = nullptr;
  Card* arrangement_ = nullptr;
  ArrangementMap* map_ = nullptr;
  QWidget* grid_ = nullptr;
  AdaptiveGrid* gridLayout_ = nullptr;
  std::map<Uuid, DisplayCard*> cards_;
  std::vector<Uuid> order_;
  Card* empty_ = nullptr;
  Card* unavailable_ = nullptr;
  QWidget* errorRow_ = nullptr;
  QLabel* error_ = nullptr;
  // The new-display sheet while it is open.
  QPointer<QDialog> sheet_;
};

}  // namespace jx::ui
