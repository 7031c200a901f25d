/*
 * Manages the desktop entry that makes a session start the application at login. registerEntry()
 * writes the text built by contents(), unregisterEntry() deletes the file, and status() reads it
 * back and checks that its program still exists. The file is the only state, so edits made by the
 * user or a desktop tool show up in the next status(). An Exec value carries two layers of
 * escaping: execArgument() adds them and execArguments() removes them in the opposite order.
 */
#include "platform/system/AutostartEntry.h"

#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "core/Files.h"
#include "core/Json.h"

namespace jx {

namespace fs = std::filesystem;

namespace desktop_entry {

namespace {

// Characters that make an Exec argument need quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
// Characters escaped with a backslash inside a quoted Exec argument.
constexpr std::string_view kEscapedInQuotes = "\"`$\\";

// A desktop file's string escapes: the letter after the backslash, and what it stands for.
constexpr std::pair<char, char> kStringEscapes[] = {{'s', ' '}, {'n', '\n'}, {'t', '\t'}, {'r', '\r'}, {'\\', '\\'}};

// Undoes the escapes of a desktop file's string value (\s \n \t \r \\).
std::string unescapeString(std::string_view value) {
  std::string result;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (value[i] != '\\' || i + 1 == value.size()) {
      result += value[i];
      continue;
    }
    const char next = value[++i];
    auto escape = std::find_if(std::begin(kStringEscapes), std::end(kStringEscapes),
                               [next](const auto& pair) { return pair.first == next; });
    // An unknown escape keeps its backslash, so a hand-written \$ reaches the Exec parser intact
    // and is resolved there.
    if (escape == std::end(kStringEscapes)) {
      result += '\\';
      result += next;
    } else {
      result += escape->second;
    }
  }
  return result;
}

// Matches a whole argument only, such as %U; a code inside a longer one, as in --file=%f, is left
// in place.
bool isFieldCode(std::string_view argument) {
  return argument.size() == 2 && argument[0] == '%' &&
         std::string_view("fFuUdDnNickvm").find(argument[1]) != std::string_view::npos;
}

}  // namespace

// Quotes and escapes one argument for an Exec line, then applies the string escaping of the file.
// Control characters pass through unchanged, so a caller must refuse them first, as contents()
// does.
std::string execArgument(std::string_view argument) {
  // An empty argument needs the quotes too, or it would vanish between the spaces.
  bool quoted = argument.empty() || argument.find_first_of(kReserved) != std::string_view::npos;
  std::string exec;
  if (quoted) exec += '"';
  for (char c : argument) {
    if (c == '%') {
      exec += "%%";
      continue;
    }
    if (quoted && kEscapedInQuotes.find(c) != std::string_view::npos) exec += '\\';
    exec += c;
  }
  if (quoted) exec += '"';
  // The file's own string escaping comes on top: every backslash is written twice.
  std::string value;
  // For example /opt/a $b first becomes "/opt/a \$b" and is written as "/opt/a \\$b".
  for (char c : exec) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

// Splits an Exec value into the arguments the program would get. String escapes go first, since
// they may produce the very backslashes and spaces that the quoting rules then act on. A quote
// left open gives nullopt; a blank value gives an empty list.
std::optional<std::vector<std::string>> execArguments(std::string_view written) {
  const std::string value = unescapeString(written);
  std::vector<std::string> arguments;
  std::string current;
  bool inArgument = false;
  bool wasQuoted = false;
  auto finish = [&] {
    // An unquoted field code is dropped, as no file or URL is passed at login. Quoted text is kept
    // even when it is empty.
    if (inArgument && (wasQuoted || !isFieldCode(current))) arguments.push_back(current);
    current.clear();
    inArgument = wasQuoted = false;
  };
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      finish();
      continue;
    }
    // Set before the quote is looked at, so that "" still counts as an argument.
    inArgument = true;
    if (c == '"') {
      wasQuoted = true;
      // Leaves i on the closing quote, which the outer loop then steps over. Text right after it
      // joins the same argument: a"b c"d gives ab cd.
      for (++i;; ++i) {
        if (i == value.size()) return std::nullopt;
        if (value[i] == '"') break;
        // Only a backslash before one of the four escapable characters is skipped; before anything
        // else it is an ordinary character.
        if (value[i] == '\\' && i + 1 < value.size() && kEscapedInQuotes.find(value[i + 1]) != std::string_view::npos)
          ++i;
        if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') ++i;
        current += value[i];
      }
      continue;
    }
    if (c == '%' && i + 1 < value.size() && value[i + 1] == '%') ++i;
    current += c;
  }
  // The last argument has no separator after it to end it.
  finish();
  return arguments;
}

// Finds the first line for `key` in the [Desktop Entry] group and returns its text with the
// escapes still in place, which is what execArguments() expects. Comments and lines without an
// equals sign are passed over; nullopt means the key is absent.
std::optional<std::string> value(std::string_view file, std::string_view key) {
  bool inMainGroup = false;
  while (!file.empty()) {
    auto end = file.find('\n');
    std::string_view line = file.substr(0, end);
    // A last line without a newline leaves nothing behind, which ends the loop.
    file = end == std::string_view::npos ? std::string_view() : file.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Any other group header switches this off again, so an Exec belonging to a desktop action
      // is not mistaken for the main one.
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inMainGroup) continue;
    auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view name = line.substr(0, equals);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (name != key) continue;
    std::string_view rest = line.substr(equals + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    return std::string(rest);
  }
  return std::nullopt;
}

}  // namespace desktop_entry

namespace {

// The file is UTF-8 text, one entry a line.
bool fitsADesktopFile(const std::string& text) {
  // A newline in the path would end the Exec line and begin an entry of its own. The cast matters
  // where char is signed: UTF-8 bytes from 0x80 up would be negative and be refused as control
  // characters.
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  // The JSON encoder refuses what is not UTF-8.
  return json::encodeCompact(json::Json(text)).has_value();
}

bool isExecutableFile(const fs::path& path) {
  std::error_code error;
  // Folders usually carry the execute bit as well, so access() alone would accept them.
  return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

// A program named without a folder is looked up on PATH, as the session would.
bool programExists(const std::string& program) {
  if (program.find('/') != std::string::npos) return isExecutableFile(program);
  const char* path = std::getenv("PATH");
  // The fallback applies only when PATH is unset; an empty PATH finds nothing.
  std::string_view folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = folders.find(':');
    std::string_view folder = folders.substr(0, colon);
    // Empty parts of PATH are skipped, not taken as the current folder.
    if (!folder.empty() && isExecutableFile(fs::path(folder) / program)) return true;
    if (colon == std::string_view::npos) return false;
    folders.remove_prefix(colon + 1);
  }
}

}  // namespace

std::string AutostartEntry::Failure::description() const {
  switch (kind) {
    case Kind::executableNotFound:
      return "The application's program file could not be found (" + detail + "), so it cannot open at login.";
    case Kind::unsupportedLocation:
      return "The application's location cannot be written into a login item (" + detail + ").";
    case Kind::cannotSave:
      return "The login item could not be saved (" + detail + ").";
    case Kind::cannotRemove:
      return "The login item could not be removed (" + detail + ").";
  }
  return detail;
}

// Only composes the path; the disk is not touched until a method is called.
AutostartEntry::AutostartEntry(fs::path folder, fs::path executable)
    : file_(std::move(folder) / std::string(kFileName)), executable_(std::move(executable)) {}

fs::path AutostartEntry::defaultFolder() {
  // The settings folder is $XDG_CONFIG_HOME/<bundle identifier>, with the same default.
  return defaultSettingsFolder().parent_path() / "autostart";
}

// Returns nullopt for a path that cannot stand in the file, so registerEntry() can report the
// location instead of writing a broken entry.
std::optional<std::string> AutostartEntry::contents(const fs::path& executable) {
  const std::string path = executable.string();
  if (!fitsADesktopFile(path)) return std::nullopt;
  // Only the path goes through execArgument(); the flag is added as it is and must therefore need
  // no quoting.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.4\n"
         "Name=Vellumar Redozo\n"
         "Comment=Virtual displays and screen sharing on the local network\n"
         "Exec=" +
         desktop_entry::execArgument(path) + " " + std::string(kLoginItemFlag) +
         "\n"
         "Icon=vellumar-redozo\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

// Switched-off entries are sorted out before the program is looked for, so a disabled entry with a
// missing program is notRegistered, not notFound.
AutostartEntry::Status AutostartEntry::status() const {
  auto text = readWholeFile(file_);
  // A file that cannot be read is not something the session starts either.
  if (!text || !text->has_value()) return Status::notRegistered;
  const std::string& file = **text;
  if (desktop_entry::value(file, "Hidden") == "true") return Status::notRegistered;
  // Only an explicit false disables the entry; without the key it counts as enabled.
  if (desktop_entry::value(file, "X-GNOME-Autostart-enabled") == "false") return Status::notRegistered;
  auto exec = desktop_entry::value(file, "Exec");
  if (!exec) return Status::notFound;
  auto arguments = desktop_entry::execArguments(*exec);
  // Any program that exists will do: it is not compared with executable_, so an entry for another
  // copy is enabled too.
  if (!arguments || arguments->empty() || !programExists(arguments->front())) return Status::notFound;
  return Status::enabled;
}

// Both checks on the executable come before the first write, so a refused path leaves an existing
// entry as it was. The path must be absolute because the session does not start programs from this
// process's working folder.
Expected<void, AutostartEntry::Failure> AutostartEntry::registerEntry() const {
  if (executable_.empty() || !executable_.is_absolute() || !isExecutableFile(executable_))
    return Unexpected(Failure{Failure::Kind::executableNotFound, executable_.string()});
  auto text = contents(executable_);
  if (!text) return Unexpected(Failure{Failure::Kind::unsupportedLocation, executable_.string()});
  // A fresh account may have no autostart folder yet.
  if (auto made = createFolders(file_.parent_path()); !made)
    return Unexpected(Failure{Failure::Kind::cannotSave, made.error().message});
  if (auto written = writeFileAtomically(file_, *text, 0644); !written)
    return Unexpected(Failure{Failure::Kind::cannotSave, written.error().message});
  return {};
}

Expected<void, AutostartEntry::Failure> AutostartEntry::unregisterEntry() const {
  // A file that is already gone counts as success, so the call can be repeated.
  if (::unlink(file_.c_str()) != 0 && errno != ENOENT)
    return Unexpected(Failure{Failure::Kind::cannotRemove, file_.string() + ": " + std::strerror(errno)});
  return {};
}

}  // namespace jx
