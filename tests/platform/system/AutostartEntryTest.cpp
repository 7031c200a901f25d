/*
 * Exercises an autostart entry, a .desktop file that starts a program at login, together with the
 * quoting and parsing of its Exec line. The first tests take the text functions alone, in both
 * directions: one argument to its written form, and a written value back to arguments. The fixture
 * tests then put real executables in a temporary folder, register, query and remove the entry, and
 * read the file back through the same functions. The last test covers how the default folder
 * depends on the environment, which it changes for the whole process and then restores.
 */
#include "platform/system/AutostartEntry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/TestSupport.h"

namespace jx {
namespace {

namespace fs = std::filesystem;
using Status = AutostartEntry::Status;
using Kind = AutostartEntry::Failure::Kind;

// desktop-file-validate's verdict on a file: empty when valid, else what it said.
std::string validationProblems(const fs::path& file) {
  auto result = test::runCommand("desktop-file-validate " + test::shellQuote(file.string()));
  // A shell answers 127 for a command it cannot find, so a missing tool shows up as a readable
  // failure and not as an empty verdict.
  if (result.exitCode == 127) return "this machine lacks desktop-file-validate (package desktop-file-utils)";
  // Output that contains "error" counts as a problem even with exit code 0, while mere warnings
  // and hints pass.
  if (result.exitCode != 0 || result.output.find("error") != std::string::npos) return result.output;
  return {};
}

// A program the entry may start: a copy of /bin/true at `path`.
void makeProgram(const fs::path& path) {
  fs::create_directories(path.parent_path());
  fs::copy_file("/bin/true", path, fs::copy_options::overwrite_existing);
  // Replaces the copied mode with 0700, so the file is executable whatever the source's mode was.
  fs::permissions(path, fs::perms::owner_all);
}

void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // the caller goes on.
  std::ofstream(path) << text;
}

TEST(DesktopExec, ArgumentsAreQuotedAsTheFormatAsks) {
  struct Case {
    std::string argument;
    std::string written;
  };
  // Two layers of escaping add up. The backslash in /tmp/a\b is doubled for the quoted argument
  // and each of those again for the desktop file's string value, which makes four; a dollar sign
  // gets one backslash from the first layer and so two in the file. A percent sign is doubled
  // without needing quotes.
  const Case cases[] = {
      {"/usr/bin/vellumar-redozo", "/usr/bin/vellumar-redozo"},
      {"/opt/My Apps/run", "\"/opt/My Apps/run\""},
      {"/home/ann/100%/run", "/home/ann/100%%/run"},
      {"/tmp/say \"hi\"", "\"/tmp/say \\\\\"hi\\\\\"\""},
      {"/tmp/a\\b", "\"/tmp/a\\\\\\\\b\""},
      {"/tmp/$HOME/`id`", "\"/tmp/\\\\$HOME/\\\\`id\\\\`\""},
      {"/tmp/it's;&|<>~*?#()", "\"/tmp/it's;&|<>~*?#()\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktop_entry::execArgument(c.argument), c.written) << c.argument;
    // Reading the written form back must give exactly one argument, also for the empty one, which
    // is why it is written as a pair of quotes.
    EXPECT_EQ(desktop_entry::execArguments(c.written), std::vector<std::string>{c.argument}) << c.written;
  }
}

TEST(DesktopExec, ReadsWhatOthersWrite) {
  struct Case {
    std::string value;
    std::optional<std::vector<std::string>> arguments;
  };
  // A bare %U is dropped, but a quoted "%u" stays as text. The \s escape turns into a space before
  // the value is split, so /a\sb/app gives two arguments. An unclosed quote yields no list at all,
  // whereas an empty value yields an empty list.
  const Case cases[] = {
      {"app --flag", std::vector<std::string>{"app", "--flag"}},
      {"  app   %U ", std::vector<std::string>{"app"}},
      {"\"/a b/app\" \"%u\"", std::vector<std::string>{"/a b/app", "%u"}},
      {"/a\\sb/app", std::vector<std::string>{"/a", "b/app"}},
      {"\"/a b/app", std::nullopt},
      {"", std::vector<std::string>{}},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_entry::execArguments(c.value), c.arguments) << c.value;
}

TEST(DesktopEntryValue, ReadsTheMainGroupOnly) {
  // The decoys are a commented key, the same key in an earlier group and a localized Name[de]. The
  // real Hidden line has spaces around its equals sign and a carriage return at its end, and Exec
  // must be split at its first equals sign only.
  const std::string file =
      "# Hidden=true\n[Other]\nHidden=true\n[Desktop Entry]\nName=App\nName[de]=Anw\nHidden = true\r\nExec=a=b\n";
  EXPECT_EQ(desktop_entry::value(file, "Hidden"), "true");
  EXPECT_EQ(desktop_entry::value(file, "Name"), "App");
  EXPECT_EQ(desktop_entry::value(file, "Exec"), "a=b");
  EXPECT_EQ(desktop_entry::value(file, "Icon"), std::nullopt);
  EXPECT_EQ(desktop_entry::value("[Other]\nHidden=true\n", "Hidden"), std::nullopt);
}

class AutostartEntryTest : public ::testing::Test {
 protected:
  // Only composes the path and does not create the folder, so tests can check whether registering
  // did.
  fs::path autostart() const { return folder_.path() / "config" / "autostart"; }
  test::TempFolder folder_;
};

TEST_F(AutostartEntryTest, RegistersAWeirdLocationThatValidatesAndReadsBack) {
  // Every character a shell or the Exec syntax would take apart.
  const fs::path program = folder_.path() / "My \"Apps\" $HOME `x` 50% \\ ~;&|()#*?'" / "vellumar-redozo";
  makeProgram(program);
  AutostartEntry entry(autostart(), program);
  EXPECT_EQ(entry.status(), Status::notRegistered);

  ASSERT_TRUE(entry.registerEntry());
  // The entry is named after the program's file name, and the autostart folder, absent until now,
  // has been created on the way.
  EXPECT_EQ(entry.file(), autostart() / "vellumar-redozo.desktop");
  EXPECT_EQ(validationProblems(entry.file()), "");
  EXPECT_EQ(entry.status(), Status::enabled);
  auto exec = desktop_entry::value(test::readFile(entry.file()), "Exec");
  ASSERT_TRUE(exec);
  // The whole odd path must come back as one argument, followed by the flag that marks a start at
  // login.
  EXPECT_EQ(desktop_entry::execArguments(*exec), (std::vector<std::string>{program.string(), "--login-item"}));
  struct stat info {};
  ASSERT_EQ(::stat(entry.file().c_str(), &info), 0);
  // The mask strips the file type bits, leaving read and write for the owner and read for
  // everybody else.
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  ASSERT_TRUE(entry.unregisterEntry());
  EXPECT_FALSE(fs::exists(entry.file()));
  EXPECT_EQ(entry.status(), Status::notRegistered);
  // Nothing left to remove is no failure.
  EXPECT_TRUE(entry.unregisterEntry());
}

TEST_F(AutostartEntryTest, StatusOfFilesLeftByOthers) {
  const fs::path program = folder_.path() / "bin" / "app";
  makeProgram(program);
  const fs::path plainFile = folder_.path() / "plain";
  writeText(plainFile, "text");
  const std::string head = "[Desktop Entry]\nType=Application\nName=Vellumar Redozo\n";
  struct Case {
    std::string text;
    Status status;
  };
  // An existing file is not enough for enabled: Hidden=true or the GNOME key set to false means
  // notRegistered, even though the program is there. A missing, unparsable or unstartable Exec
  // means notFound.
  const Case cases[] = {
      {head + "Exec=" + program.string() + " --login-item\n", Status::enabled},
      {head + "Exec=" + program.string() + "\nHidden=true\n", Status::notRegistered},
      {head + "Exec=" + program.string() + "\nHidden=false\n", Status::enabled},
      {head + "Exec=" + program.string() + "\nX-GNOME-Autostart-enabled=false\n", Status::notRegistered},
      {head + "Exec=sh -c true\n", Status::enabled},  // found on PATH
      {head + "Exec=" + (folder_.path() / "gone").string() + "\n", Status::notFound},
      {head + "Exec=no-such-program-anywhere\n", Status::notFound},
      {head + "Exec=\"" + program.string() + "\n", Status::notFound},
      {head, Status::notFound},
      {head + "Exec=" + plainFile.string() + "\n", Status::notFound},  // not executable
      {"[Other]\nHidden=true\n" + head + "Exec=" + program.string() + "\n", Status::enabled},
  };
  // One object serves all cases, so status() has to look at the file anew on each call.
  AutostartEntry entry(autostart(), program);
  for (const auto& c : cases) {
    writeText(entry.file(), c.text);
    EXPECT_EQ(entry.status(), c.status) << c.text;
  }
  // Registering replaces whatever was there.
  writeText(entry.file(), head + "Exec=" + program.string() + "\nHidden=true\n");
  ASSERT_TRUE(entry.registerEntry());
  EXPECT_EQ(entry.status(), Status::enabled);
  // The old Hidden line is gone, so registering writes a fresh file and does not merge into the
  // old one.
  EXPECT_EQ(desktop_entry::value(test::readFile(entry.file()), "Hidden"), std::nullopt);
}

TEST_F(AutostartEntryTest, RefusalsLeaveNoFileBehind) {
  const fs::path program = folder_.path() / "bin" / "app";
  makeProgram(program);
  const fs::path newline = folder_.path() / "two\nlines" / "app";
  makeProgram(newline);
  // The byte 0xE9 opens a multi-byte sequence in UTF-8 but no continuation byte follows, so this
  // path is not valid UTF-8.
  const fs::path notUtf8 = folder_.path() / "caf\xe9" / "app";
  makeProgram(notUtf8);
  const fs::path plainFile = folder_.path() / "plain";
  writeText(plainFile, "text");
  struct Case {
    fs::path executable;
    Kind kind;
  };
  // The last two programs exist and are executable, so only the text of their paths can cause the
  // refusal.
  const Case cases[] = {
      {folder_.path() / "missing", Kind::executableNotFound},
      {"relative/app", Kind::executableNotFound},
      {plainFile, Kind::executableNotFound},
      {newline, Kind::unsupportedLocation},
      {notUtf8, Kind::unsupportedLocation},
  };
  for (const auto& c : cases) {
    AutostartEntry entry(autostart(), c.executable);
    auto result = entry.registerEntry();
    ASSERT_FALSE(result) << c.executable;
    EXPECT_EQ(result.error().kind, c.kind) << c.executable;
    // Not even the folder may appear, so the executable has to be checked before anything is
    // created.
    EXPECT_FALSE(fs::exists(autostart())) << c.executable;
  }

  // The folder's place is taken by a file: nothing is written anywhere, and the sentence says where.
  writeText(autostart(), "not a folder");
  AutostartEntry entry(autostart(), program);
  auto result = entry.registerEntry();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::cannotSave);
  EXPECT_NE(result.error().description().find(autostart().string()), std::string::npos) << result.error().description();
  EXPECT_EQ(test::readFile(autostart()), "not a folder");

  // An entry that cannot be removed stays as it was.
  fs::remove(autostart());
  // A directory with something in it stands where the entry's file would be, which an ordinary
  // remove cannot delete.
  fs::create_directories(entry.file() / "inside");
  auto removal = entry.unregisterEntry();
  ASSERT_FALSE(removal);
  EXPECT_EQ(removal.error().kind, Kind::cannotRemove);
  EXPECT_TRUE(fs::is_directory(entry.file() / "inside"));
}

TEST(AutostartEntryFolder, FollowsXdgConfigHome) {
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  // The value is copied because the pointer from getenv may no longer be valid once setenv or
  // unsetenv has run.
  std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", "/somewhere/config", 1);
  EXPECT_EQ(AutostartEntry::defaultFolder(), fs::path("/somewhere/config/autostart"));
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(AutostartEntry::defaultFolder(), fs::path(std::getenv("HOME")) / ".config" / "autostart");
  if (restore) ::setenv("XDG_CONFIG_HOME", restore->c_str(), 1);
}

}  // namespace
}  // namespace jx
