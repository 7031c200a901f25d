#pragma once
// What the sharing controller asks of the desktop where Qt runs: the clipboard and a question for files.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace jx::desktop {

// Puts plain text on the clipboard.
void copyText(const std::string& text);
// Asks, without blocking, which files to send; `done` gets the chosen ones (none when cancelled).
void chooseFilesToSend(std::function<void(std::vector<std::filesystem::path>)> done);

}  // namespace jx::desktop
