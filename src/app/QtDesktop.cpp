#include "app/QtDesktop.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

namespace jx::desktop {

void copyText(const std::string& text) {
  QGuiApplication::clipboard()->setText(QString::fromStdString(text), QClipboard::Clipboard);
}

namespace {

// Files and folders alike: a chosen folder is sent, not opened (a double click still opens it). Qt's own
// dialog, since a desktop's native one would open the folder instead.
class FilesAndFoldersDialog final : public QFileDialog {
 public:
  explicit FilesAndFoldersDialog(std::function<void(std::vector<std::filesystem::path>)> done)
      : QFileDialog(nullptr, "Send Files"), done_(std::move(done)) {
    setOption(QFileDialog::DontUseNativeDialog, true);
    setFileMode(QFileDialog::ExistingFiles);
    setLabelText(QFileDialog::Accept, "Send");
    setDirectory(QDir::homePath());
  }

  void accept() override {
    const QStringList files = selectedFiles();
    for (const auto& file : files)
      if (!QFileInfo::exists(file)) return QFileDialog::accept();  // says the name is not there
    if (files.isEmpty()) return;
    std::vector<std::filesystem::path> chosen;
    for (const auto& file : files) chosen.emplace_back(file.toStdString());
    done_(std::move(chosen));
    QDialog::accept();
  }
  void reject() override {
    done_({});
    QDialog::reject();
  }

 private:
  std::function<void(std::vector<std::filesystem::path>)> done_;
};

}  // namespace

void chooseFilesToSend(std::function<void(std::vector<std::filesystem::path>)> done) {
  auto* dialog = new FilesAndFoldersDialog(std::move(done));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->show();
  dialog->raise();
  dialog->activateWindow();
}

void chooseReceiveFolder(const std::filesystem::path& startAt,
                         std::function<void(std::optional<std::filesystem::path>)> done) {
  auto* dialog = new QFileDialog(nullptr, "Receive Files", QString::fromStdString(startAt.string()));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly, true);
  dialog->setLabelText(QFileDialog::Accept, "Use This Folder");
  // New folders can be made from the dialog itself.
  QObject::connect(dialog, &QFileDialog::fileSelected, [done](const QString& folder) {
    done(std::filesystem::path(folder.toStdString()));
  });
  dialog->show();
  dialog->raise();
  dialog->activateWindow();
}

}  // namespace jx::desktop
