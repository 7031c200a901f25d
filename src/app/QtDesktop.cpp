#include "app/QtDesktop.h"

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>

namespace jx::desktop {

void copyText(const std::string& text) {
  QGuiApplication::clipboard()->setText(QString::fromStdString(text), QClipboard::Clipboard);
}

void chooseFilesToSend(std::function<void(std::vector<std::filesystem::path>)> done) {
  auto* dialog = new QFileDialog(nullptr, "Send Files");
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(QFileDialog::ExistingFiles);
  dialog->setLabelText(QFileDialog::Accept, "Send");
  QObject::connect(dialog, &QFileDialog::filesSelected, [done](const QStringList& files) {
    std::vector<std::filesystem::path> chosen;
    for (const auto& file : files) chosen.emplace_back(file.toStdString());
    done(std::move(chosen));
  });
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
