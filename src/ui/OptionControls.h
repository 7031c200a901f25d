#pragma once
// Controls over a model's options (texts tagged with the model values they stand for): a drop-down list and a
// segmented control. Each shows the model's value and tells its handler which tag the user chose; neither
// keeps a choice of its own.

#include <QComboBox>
#include <QHBoxLayout>

#include <functional>
#include <optional>
#include <vector>

#include "shell/SharingOptions.h"
#include "ui/Card.h"
#include "ui/Controls.h"

namespace jx::ui {

// A drop-down list of options tagged with model values: it shows the model's value and tells the handler
// which tag the user chose.
template <class T>
class Picker : public QComboBox {
 public:
  explicit Picker(QWidget* parent = nullptr) : QComboBox(parent) {
    setSizeAdjustPolicy(QComboBox::AdjustToContents);
    connect(this, &QComboBox::activated, this, [this](int index) {
      if (handler_ && index >= 0 && index < static_cast<int>(options_.size())) handler_(options_[index].tag);
    });
  }
  void onChoose(std::function<void(T)> handler) { handler_ = std::move(handler); }
  void setOptions(std::vector<labels::Option<T>> options) {
    if (options == options_) return;
    options_ = std::move(options);
    clear();
    for (const auto& option : options_) addItem(qt(option.text));
  }
  const std::vector<labels::Option<T>>& options() const { return options_; }
  void select(const T& tag) {
    for (std::size_t index = 0; index < options_.size(); ++index)
      if (options_[index].tag == tag) return setCurrentIndex(static_cast<int>(index));
    setCurrentIndex(-1);
  }
  // The tag shown; none when nothing is.
  std::optional<T> selectedTag() const {
    const int index = currentIndex();
    if (index < 0 || index >= static_cast<int>(options_.size())) return std::nullopt;
    return options_[index].tag;
  }
  // What choosing the option of `tag` does, as a click would.
  void choose(const T& tag) {
    for (std::size_t index = 0; index < options_.size(); ++index)
      if (options_[index].tag == tag) Q_EMIT activated(static_cast<int>(index));
  }

 private:
  std::vector<labels::Option<T>> options_;
  std::function<void(T)> handler_;
};

// A segmented control over options tagged with model values; its segments follow the options given.
template <class T>
class Segments : public QWidget {
 public:
  explicit Segments(int width = 0, QWidget* parent = nullptr) : QWidget(parent), width_(width) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }
  void onChoose(std::function<void(T)> handler) { handler_ = std::move(handler); }
  void setOptions(std::vector<labels::Option<T>> options) {
    if (control_ && options == options_) return;
    options_ = std::move(options);
    QStringList texts;
    for (const auto& option : options_) texts << qt(option.text);
    delete control_;
    control_ = new SegmentedControl(texts, this);
    if (width_ > 0) control_->setFixedWidth(width_);
    control_->onSelect([this](int index) {
      if (handler_ && index >= 0 && index < static_cast<int>(options_.size())) handler_(options_[index].tag);
    });
    layout()->addWidget(control_);
  }
  void select(const T& tag) {
    int found = -1;
    for (std::size_t index = 0; index < options_.size(); ++index)
      if (options_[index].tag == tag) found = static_cast<int>(index);
    if (control_) control_->setSelected(found);
  }
  std::optional<T> selectedTag() const {
    const int index = control_ ? control_->selected() : -1;
    if (index < 0 || index >= static_cast<int>(options_.size())) return std::nullopt;
    return options_[index].tag;
  }
  const std::vector<labels::Option<T>>& options() const { return options_; }
  SegmentedControl* control() const { return control_; }
  // What a click on the segment of `tag` does.
  void choose(const T& tag) {
    if (handler_) handler_(tag);
  }

 private:
  int width_;
  std::vector<labels::Option<T>> options_;
  SegmentedControl* control_ = nullptr;
  std::function<void(T)> handler_;
};

}  // namespace jx::ui
