#pragma once
// What the sharing controller asks of the desktop where Qt runs: the clipboard and questions for files and
// folders.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace jx::desktop {

// Puts plain text on the clipboard.
void copyText(const std::string& text);
// Asks, without blocking, which files and folders to send; `done` gets the chosen ones (none when cancelled).
void chooseFilesToSend(std::function<void(std::vector<std::filesystem::path>)> done);
// Asks, without blocking, for the folder that received files go to, starting at `startAt`; `done` gets it
// (none when cancelled).
void chooseReceiveFolder(const std::filesystem::path& startAt,
                         std::function<void(std::optional<std::filesystem::path>)> done);

}  // namespace jx::desktop
