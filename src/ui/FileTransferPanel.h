#pragma once
// The floating transfer panel: a small tool window in the top-right corner of the screen that shows what the
// file link is doing (the question before files go into Downloads, one row per recent transfer, the notice
// that copied text was too long). It shows itself when there is something to show and goes away when there
// is nothing, without taking the keyboard focus. Rows are kept and updated in place, one per transfer; when a
// row goes by itself is the controller's business (FileTransferItem::dismissAt). Main actor only.

#include <QWidget>

#include <map>
#include <memory>
#include <optional>

#include "core/Uuid.h"
#include "transfer/FileTransferStatus.h"

#include "sharing/ServerController.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace jx::ui {

// The round icon of a transfer's state: a white glyph on a coloured disc.
class FileTransferIcon final : public QWidget {
 public:
  enum class Glyph { arrowUp, arrowDown, checkmark, xmark, exclamation, hourglass, folder };
  FileTransferIcon(Glyph glyph, QColor tint, int size, QWidget* parent = nullptr);
  // The icon of a status: finished, cancelled, failed, waiting, or the direction while under way.
  static FileTransferIcon* forStatus(const FileTransferStatus& status, int size, QWidget* parent = nullptr);
  // Shows the icon of `status` instead.
  void showStatus(const FileTransferStatus& status);

  Glyph glyph() const { return glyph_; }
  QColor tint() const { return tint_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Glyph glyph_;
  QColor tint_;
};

// One transfer's row: its icon, its sentence (at most two lines, cut in the middle beyond), its buttons and,
// while it moves, its progress. Updated in place as the transfer's status changes.
class FileTransferRow final : public QWidget {
 public:
  FileTransferRow(ServerController& controller, const FileTransferItem& item, QWidget* parent);
  const Uuid& id() const { return id_; }
  void showItem(const FileTransferItem& item);

  QLabel* sentence() const { return sentence_; }
  QProgressBar* progress() const { return progress_; }

 private:
  void layOutSentence();

  ServerController& controller_;
  Uuid id_;
  QString text_;
  FileTransferIcon* icon_;
  QLabel* sentence_;
  QPushButton* reveal_;
  QToolButton* dismiss_;
  QPushButton* cancel_;
  QProgressBar* progress_;
};

class FileTransferPanel final : public QWidget {
 public:
  static constexpr int kWidth = 400;
  static constexpr int kVisibleRows = static_cast<int>(kListedFileTransfers);

  FileTransferPanel(ServerController& controller, MainActor& mainActor);
  ~FileTransferPanel() override;

  // A pending question, else transfers to list, else the clipboard notice.
  bool wantsPanel() const;
  // Shows the panel (placed in the top-right corner of the screen with the pointer) unless it is up already.
  void showPanel();

  // The request sentence: "<peer> wants to send <first> [and N more]. To save it, ..."
  static QString requestText(const std::string& peerName, const std::string& firstName, std::int64_t itemCount);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // Brings the rows in line with the controller: rows of transfers no longer listed go, new ones come, the
  // others change in place; then the order and the height follow.
  void followController();
  void fitContent();
  QWidget* makeRequestRow();
  QWidget* makeClipboardRow();

  ServerController& controller_;
  MainActor& mainActor_;
  QVBoxLayout* layout_;
  // The question, and the one it stands for.
  QWidget* requestRow_ = nullptr;
  std::optional<Uuid> requestId_;
  std::map<Uuid, FileTransferRow*> rows_;
  QWidget* clipboardRow_ = nullptr;
};

}  // namespace jx::ui
