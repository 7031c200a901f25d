#pragma once
// Whether the application opens at login: the observed model behind the "Open at Login" choice of the menu
// and the Permissions page. The registration itself is the autostart entry's; nothing is stored here.
// Confined to the main actor; the file operations are quick and synchronous.

#include <optional>
#include <string>

#include "core/MainActor.h"
#include "core/Observed.h"
#include "platform/system/AutostartEntry.h"

namespace jx {

class LoginItem {
 public:
  using Status = AutostartEntry::Status;

  // Reads the entry's status.
  LoginItem(MainActor& mainActor, AutostartEntry entry);
  LoginItem(const LoginItem&) = delete;
  LoginItem& operator=(const LoginItem&) = delete;

  // Observed (read inside withObservationTracking to follow them).
  Status status() const { return status_.get(); }
  // The sentence describing the last failed change; none after a change that worked.
  const std::optional<std::string>& lastError() const { return lastError_.get(); }

  // Registers or unregisters the application, then reads the status again.
  void setEnabled(bool enabled);
  // Reads the status again (a menu opens, the application becomes active); publishes only a change.
  void refresh();

 private:
  MainActor& mainActor_;
  AutostartEntry entry_;
  Observed<Status> status_;
  Observed<std::optional<std::string>> lastError_;
};

}  // namespace jx
