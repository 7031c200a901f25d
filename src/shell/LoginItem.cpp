/*
 * Passes a change to the autostart entry, then publishes the status the entry reports, not the one
 * asked for, even when the change failed.
 */
#include "shell/LoginItem.h"

#include "core/Log.h"

namespace jx {

// entry_ is declared before status_, so it is already filled when its status is read.
LoginItem::LoginItem(MainActor& mainActor, AutostartEntry entry)
    : mainActor_(mainActor), entry_(std::move(entry)), status_(entry_.status()) {}

void LoginItem::setEnabled(bool enabled) {
  JX_ASSERT_ON_MAIN_ACTOR(mainActor_);
  lastError_.set(std::nullopt);
  auto done = enabled ? entry_.registerEntry() : entry_.unregisterEntry();
  if (!done) {
    auto description = done.error().description();
    log::logger("app")->warn("{}", description);
    lastError_.set(std::move(description));
  }
  refresh();
}

void LoginItem::refresh() {
  JX_ASSERT_ON_MAIN_ACTOR(mainActor_);
  status_.set(entry_.status());
}

}  // namespace jx
