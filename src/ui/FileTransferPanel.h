#pragma once
// The floating transfer panel: a small tool window in the top-right corner of the screen that shows what the
// file link is doing (the question before files go into Downloads, one row per recent transfer, the notice
// that copied text was too long). It shows itself when there is something to show and goes away when there
// is nothing, without taking the keyboard focus. Main actor only.

#include <QWidget>

#include <map>
#include <memory>
#include <optional>

#include "core/Clock.h"
#include "core/Uuid.h"
#include "transfer/FileTransferStatus.h"

namespace jx {
class ServerController;
class MainActor;
struct FileTransferItem;
}  // namespace jx

class QVBoxLayout;

namespace jx::ui {

// The round icon of a transfer's state: a white glyph on a coloured disc.
class FileTransferIcon final : public QWidget {
 public:
  enum class Glyph { arrowUp, arrowDown, checkmark, xmark, exclamation, hourglass, folder };
  FileTransferIcon(Glyph glyph, QColor tint, int size, QWidget* parent = nullptr);
  // The icon of a status: finished, cancelled, failed, waiting, or the direction while under way.
  static FileTransferIcon* forStatus(const FileTransferStatus& status, int size, QWidget* parent = nullptr);

  Glyph glyph() const { return glyph_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Glyph glyph_;
  QColor tint_;
};

class FileTransferPanel final : public QWidget {
 public:
  static constexpr int kWidth = 400;
  static constexpr int kVisibleRows = 4;

  FileTransferPanel(ServerController& controller, MainActor& mainActor, Clock& clock);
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
  struct Dismissal {
    FileTransferPhase::Kind phase;
    std::unique_ptr<Timer> timer;
  };

  void rebuild();
  void fitContent();
  QWidget* requestRow();
  QWidget* transferRow(const FileTransferItem& item);
  QWidget* clipboardRow();
  // Each shown row waits its status's dismiss delay, afresh on every change of phase.
  void followDismissals(const std::vector<const FileTransferItem*>& shown);

  ServerController& controller_;
  MainActor& mainActor_;
  Clock& clock_;
  QVBoxLayout* layout_;
  std::map<Uuid, Dismissal> dismissals_;
};

}  // namespace jx::ui
