#pragma once
// The new-display sheet: Standard or Retina density and the refresh rate for new displays, then one click on
// a size preset (grouped as Mac, iPad, iPhone and common sizes) or a custom width and height in a small
// popover. A click asks the virtual display manager for the display and closes the sheet at once; the page
// shows the new card when the display has come up.

#include <QAbstractButton>
#include <QDialog>
#include <QPushButton>

#include <functional>
#include <vector>

#include "displays/DisplayPreset.h"

class QLabel;
class QLayout;
class QLineEdit;
class QVBoxLayout;

namespace jx {
class MainActor;
class SettingsStore;
class VirtualDisplayManager;
}  // namespace jx

namespace jx::ui {

class SegmentedControl;

// One preset's button: its shape in proportion, its name and its size.
class PresetTile final : public QAbstractButton {
 public:
  PresetTile(DisplayPreset preset, double scale, QWidget* parent = nullptr);
  const DisplayPreset& preset() const { return preset_; }
  // The preview's size in pixels.
  QSizeF previewSize() const;
  QSize sizeHint() const override;
  bool hasHeightForWidth() const override { return false; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  DisplayPreset preset_;
  double scale_;
  bool hovering_ = false;
};

// The custom-size popover: width and height within the limits of the chosen list.
class CustomSizeForm final : public QDialog {
 public:
  CustomSizeForm(DisplayPreset::SizeLimits limits, std::function<void(std::int64_t, std::int64_t)> add,
                 QWidget* parent = nullptr);
  QLineEdit* widthField() const { return width_; }
  QLineEdit* heightField() const { return height_; }
  QLabel* rangeLabel() const { return range_; }
  QPushButton* addButton() const { return addButton_; }
  QPushButton* cancelButton() const { return cancel_; }

 private:
  void validate();

  DisplayPreset::SizeLimits limits_;
  std::function<void(std::int64_t, std::int64_t)> add_;
  QLineEdit* width_;
  QLineEdit* height_;
  QLabel* range_;
  QPushButton* cancel_;
  QPushButton* addButton_;
};

class NewDisplaySheet final : public QDialog {
 public:
  static constexpr int kWidth = 700;
  static constexpr int kHeight = 640;

  NewDisplaySheet(VirtualDisplayManager& manager, SettingsStore& settings, MainActor& mainActor,
                  QWidget* parent = nullptr);

  bool retina() const { return retina_; }
  void setRetina(bool retina);
  SegmentedControl* kindControl() const { return kind_; }
  SegmentedControl* refreshRateControl() const { return rate_; }
  QWidget* warning() const { return warning_; }
  QLabel* footerNote() const { return note_; }
  const std::vector<PresetTile*>& presetTiles() const { return tiles_; }
  // The section headings shown, in order.
  QStringList sectionTitles() const { return sectionTitles_; }
  QPushButton* customSizeButton() const { return custom_; }
  QPushButton* cancelButton() const { return cancel_; }
  // The popover while it is open.
  CustomSizeForm* customSizeForm() const { return form_; }
  // Opens the custom-size popover under its button.
  void chooseCustomSize();

 private:
  // The constructor's parts, top to bottom.
  QLayout* makeHeader();
  QLayout* makeOptions(MainActor& mainActor);
  QWidget* makePresetList();
  QLayout* makeFooter();
  void fillPresets();

  VirtualDisplayManager& manager_;
  SettingsStore& settings_;
  bool retina_;
  SegmentedControl* kind_;
  SegmentedControl* rate_;
  QWidget* warning_;
  QWidget* presets_;
  QVBoxLayout* sections_;
  std::vector<PresetTile*> tiles_;
  QStringList sectionTitles_;
  QLabel* note_;
  QPushButton* custom_;
  QPushButton* cancel_;
  CustomSizeForm* form_ = nullptr;
};

}  // namespace jx::ui
