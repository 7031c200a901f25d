#pragma once
// The Connected Devices page: one row per connected viewer (what it is, how it receives video, what it is
// doing, its address and whether its connection is encrypted; "Send File…" for a Mac with a file link; for a
// WebRTC browser its own frame-rate and bitrate limits). With sharing off it offers to turn sharing on; with
// nobody connected it shows the address and its QR code. Every text a peer supplied is shown as plain text.

#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include <vector>

#include "protocol/ProtocolTypes.h"
#include "shell/ViewerRows.h"
#include "ui/Card.h"
#include "ui/WindowModels.h"

namespace jx::ui {

class Badge;
class QRCodeView;

// A viewer's own limits: two pickers over the feed's per-device limits, and a mark while any is set.
class ViewerCaps : public QWidget {
 public:
  ViewerCaps(WindowModels& models, const DeviceLimits& limits, QWidget* parent = nullptr);
  QComboBox* frameRate() const { return frameRate_; }
  QComboBox* maxBitrate() const { return maxBitrate_; }
  // None while the device has no limits of its own.
  QLabel* customMark() const { return customMark_; }

 private:
  QComboBox* frameRate_;
  QComboBox* maxBitrate_;
  QLabel* customMark_ = nullptr;
};

class ViewerRow : public QWidget {
 public:
  ViewerRow(WindowModels& models, const ViewerRowState& state, QWidget* parent = nullptr);
  // The row of `client` as the models say now.
  ViewerRow(WindowModels& models, const ClientSummary& client, QWidget* parent = nullptr);
  const std::string& symbol() const { return symbol_; }
  QLabel* nameLabel() const { return name_; }
  // None while the viewer receives no video.
  Badge* badge() const { return badge_; }
  QLabel* activityLabel() const { return activity_; }
  // None: no lock (the connection is not encrypted).
  QLabel* lock() const { return lock_; }
  // None unless the viewer's Mac takes files.
  QPushButton* sendFiles() const { return sendFiles_; }
  // None unless the viewer has limits of its own.
  ViewerCaps* caps() const { return caps_; }

 private:
  std::string symbol_;
  QLabel* name_;
  Badge* badge_ = nullptr;
  QLabel* activity_;
  QLabel* address_;
  QLabel* lock_ = nullptr;
  QPushButton* sendFiles_ = nullptr;
  ViewerCaps* caps_ = nullptr;
};

class ViewersPage : public ScrollingPage {
 public:
  explicit ViewersPage(WindowModels& models, QWidget* parent = nullptr);

  QLabel* summary() const;
  // One of the three is there, after the state.
  QPushButton* turnOnButton() const { return turnOn_; }
  QWidget* emptyCard() const { return empty_; }
  QRCodeView* qrCode() const { return qrCode_; }
  const std::vector<ViewerRow*>& rows() const { return rows_; }
  int dividers() const { return dividers_; }
  // The texts the empty card shows, and the note below the list (none while there is no list).
  QStringList emptyTexts() const;
  QLabel* note() const { return note_; }

 private:
  // Redraws what differs from what is shown: a changed row alone while the same viewers are listed.
  void present(const ViewersPageState& state);
  void clearBody();
  void showSharingOff();
  void showNobody(const std::optional<std::string>& url);
  void showViewers(const std::vector<ViewerRowState>& rows);
  void replaceRow(std::size_t index, const ViewerRowState& state);

  WindowModels& models_;
  QWidget* body_;
  std::optional<ViewersPageState> shown_;
  Card* list_ = nullptr;
  QPushButton* turnOn_ = nullptr;
  QWidget* empty_ = nullptr;
  QRCodeView* qrCode_ = nullptr;
  QLabel* note_ = nullptr;
  std::vector<ViewerRow*> rows_;
  int dividers_ = 0;
};

}  // namespace jx::ui
