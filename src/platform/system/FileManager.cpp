#include "platform/system/FileManager.h"

#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "core/Log.h"
#include "platform/system/ProcessLimits.h"

extern char** environ;

namespace jx {

namespace {

// Runs a program with these arguments and waits for it; its exit status, or -1 when it could not start.
int runProgram(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // The opener may start a file manager that outlives us: it gets none of our descriptors (listening ports).
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  system::restoreBrokenPipesFor(attributes);
  pid_t pid = 0;
  const int result = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string fileURI(const std::filesystem::path& path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : path.string()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += hex[c >> 4];
      uri += hex[c & 0xF];
    }
  }
  return uri;
}

void revealInFileManager(std::vector<std::filesystem::path> items) {
  if (items.empty()) return;
  // The programs may wait on the bus: never on the caller's thread.
  std::thread([items = std::move(items)] {
    std::string uris = "array:string:";
    for (std::size_t i = 0; i < items.size(); ++i) uris += (i ? "," : "") + fileURI(items[i]);
    const bool shown = runProgram({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
                                   "--type=method_call", "/org/freedesktop/FileManager1",
                                   "org.freedesktop.FileManager1.ShowItems", uris, "string:"}) == 0;
    if (shown) return;
    const auto folder = items.front().parent_path();
    if (runProgram({"xdg-open", folder.string()}) != 0)
      log::logger("files")->warn("the folder {} could not be shown", folder.string());
  }).detach();
}

}  // namespace jx
