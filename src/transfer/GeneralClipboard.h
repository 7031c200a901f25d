#pragma once
// The desktop's clipboard (the X11 CLIPBOARD selection) as clipboard sync sees it. Reading is always
// allowed on X11. Copies marked concealed, transient or generated, a password manager's, and copies of
// files are never read.

#include <memory>
#include <set>
#include <string>

#include "platform/x11/X11Clipboard.h"
#include "transfer/ClipboardSync.h"

namespace jx {

class GeneralClipboard final : public ClipboardBoard {
 public:
  explicit GeneralClipboard(std::shared_ptr<x11::X11Clipboard> clipboard) : clipboard_(std::move(clipboard)) {}

  ClipboardAccess access() const override { return ClipboardAccess::allowed; }
  std::int64_t changeCount() override { return clipboard_->changeCount(); }
  bool hasText() override;
  std::optional<std::string> read() override;
  std::int64_t write(const std::string& text) override { return clipboard_->write(text); }

  // Targets whose presence keeps a copy from being read.
  static const std::set<std::string>& skippedTargets();

 private:
  std::shared_ptr<x11::X11Clipboard> clipboard_;
};

}  // namespace jx
