#pragma once
// Opening the application at login: an XDG autostart entry, the desktop file "vellumar-redozo.desktop" in
// $XDG_CONFIG_HOME/autostart (default ~/.config/autostart), which the session starts at login. Its Exec line
// runs this executable by its absolute path with --login-item; desktop launchers split that line themselves
// (no shell), and the path is quoted as the Desktop Entry format asks.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Expected.h"

namespace jx {

class AutostartEntry {
 public:
  // The states a login item can be in; an autostart entry never needs anybody's approval.
  enum class Status { notRegistered, enabled, requiresApproval, notFound };

  struct Failure {
    enum class Kind { executableNotFound, unsupportedLocation, cannotSave, cannotRemove };
    Kind kind;
    // The system's reason (a path and an error text), when there is one.
    std::string detail;
    // The sentence the user sees.
    std::string description() const;
  };

  static constexpr std::string_view kFileName = "vellumar-redozo.desktop";
  static constexpr std::string_view kLoginItemFlag = "--login-item";

  // The entry for `executable` in `folder`.
  AutostartEntry(std::filesystem::path folder, std::filesystem::path executable);
  // $XDG_CONFIG_HOME/autostart, default ~/.config/autostart.
  static std::filesystem::path defaultFolder();

  const std::filesystem::path& file() const { return file_; }

  // Not registered without the file, or when the file is switched off (Hidden=true, or GNOME's
  // X-GNOME-Autostart-enabled=false); not found when the program its Exec line starts cannot be found;
  // enabled otherwise.
  Status status() const;
  // Writes the entry (atomically), replacing whatever file had the name.
  Expected<void, Failure> registerEntry() const;
  // Removes the file; nothing to do when there is none.
  Expected<void, Failure> unregisterEntry() const;

  // The entry's text for `executable`; nullopt when its path cannot be written into a desktop file (not
  // UTF-8, or control characters).
  static std::optional<std::string> contents(const std::filesystem::path& executable);

 private:
  std::filesystem::path file_;
  std::filesystem::path executable_;
};

namespace desktop_entry {

// One Exec argument as the Desktop Entry format writes it: quoted when it holds a reserved character, "%"
// doubled, then backslashes escaped once more for the file's string value.
std::string execArgument(std::string_view argument);
// The arguments of an Exec value as written in the file (string escapes, quoting and "%%" undone; field codes
// such as %f dropped); nullopt for a malformed value (an unclosed quote).
std::optional<std::vector<std::string>> execArguments(std::string_view value);
// The value of `key` in the "[Desktop Entry]" group of a desktop file, as written (escapes kept).
std::optional<std::string> value(std::string_view file, std::string_view key);

}  // namespace desktop_entry

}  // namespace jx
