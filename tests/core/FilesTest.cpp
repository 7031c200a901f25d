/*
 * Checks how JSON files are stored, read back and protected when reading goes wrong, with the
 * bytes on disk compared after each failure. A missing file gives an empty value, not an error. A
 * file whose content is refused is moved aside under a new name, which frees its path for the next
 * save. A file that the system fails to read stays in place instead, and the data folder then
 * refuses to save over it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>

#include "core/Files.h"
#include "support/TestSupport.h"

namespace jx {
namespace {

// Masks off the file type, leaving the permission bits. A failed stat is reported as a test
// failure but does not stop the test.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

TEST(DataFolder, WritesPrettySortedJsonIntoANewPrivateFolder) {
  test::TempFolder folder;
  // Neither of the two nested folders exists yet, so the write has to create both.
  DataFolder data(folder.path() / "share" / "com.quillfen.jx");
  json::Json list = json::Json::array({{{"name", "iPad"}, {"id", "A/B"}}});
  ASSERT_TRUE(data.writeJson("displays.json", list));
  EXPECT_EQ(modeOf(data.root()), 0700u);
  EXPECT_EQ(modeOf(data.file("displays.json")), 0644u);
  std::ifstream in(data.file("displays.json"));
  std::string text(std::istreambuf_iterator<char>(in), {});
  // The keys went in as name, then id, and come out sorted; the slash stays unescaped and the text
  // ends with a newline.
  EXPECT_EQ(text, "[\n  {\n    \"id\": \"A/B\",\n    \"name\": \"iPad\"\n  }\n]\n");
  // The result has two layers: the outer one holds an error or a value, the inner optional is
  // empty when there is no file.
  EXPECT_EQ(data.readJson("displays.json").value(), std::optional<json::Json>(list));

  ASSERT_TRUE(data.writeJson("secret.json", json::Json::object(), 0600));
  EXPECT_EQ(modeOf(data.file("secret.json")), 0600u);
}

TEST(DataFolder, MissingFileIsEmptyAndMalformedFileIsAnError) {
  test::TempFolder folder;
  DataFolder data(folder.path());
  EXPECT_EQ(data.readJson("none.json").value(), std::nullopt);
  std::ofstream(data.file("bad.json")) << "{\"a\":";
  auto bad = data.readJson("bad.json");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("bad.json"), std::string::npos);
}

// Reads `file` as a stored list of numbers.
auto readNumbers(const std::filesystem::path& file) {
  // An error returned from this callback counts as damage just like malformed JSON, so the file is
  // moved aside. One bad item refuses the whole list: with [1, -2, 3.5] the numbers before 3.5 are
  // not returned.
  return readStoredJson(file, [](const json::Json& value) -> json::Result<std::vector<int>> {
    if (!value.is_array()) return Unexpected(json::Error{"expected an array, found " + json::typeName(value)});
    std::vector<int> numbers;
    for (const auto& item : value) {
      auto number = json::as<int>(item);
      if (!number) return Unexpected(number.error());
      numbers.push_back(*number);
    }
    return numbers;
  });
}

// The first three cases are not valid JSON; the last two parse and are refused only by the
// callback in readNumbers. Both kinds must end the same way.
TEST(StoredFile, ADamagedFileIsMovedAsideWithItsBytesAndTheErrorSaysWhere) {
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"not JSON", "[1, 2"},
      {"empty", ""},
      {"not UTF-8", "[\"\xff\"]"},
      {"refused by its reader", "{\"numbers\": [1]}"},
      {"one bad entry", "[1, -2, 3.5]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case, so the one file found aside can only come from this case.
    test::TempFolder folder;
    const auto file = folder.path() / "stored.json";
    std::ofstream(file, std::ios::binary) << c.bytes;
    auto read = readNumbers(file);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message.find(file.string()), std::string::npos) << read.error().message;
    EXPECT_FALSE(std::filesystem::exists(file)) << "nothing left where the next save writes";
    auto aside = test::filesSetAside(file);
    ASSERT_EQ(aside.size(), 1u);
    // The name gets a date and time as eight and six digits. No further number follows, since
    // nothing else in this folder was set aside before.
    EXPECT_TRUE(std::regex_match(aside[0].filename().string(), std::regex(R"(stored\.json\.unreadable-\d{8}T\d{6})")))
        << aside[0];
    EXPECT_EQ(test::readFile(aside[0]), c.bytes);
    EXPECT_EQ(read.error().setAside, "moved aside to " + aside[0].string());
    EXPECT_EQ(read.error().described(), read.error().message + "; moved aside to " + aside[0].string());

    // The next save writes beside it and leaves it be.
    ASSERT_TRUE(writeFileAtomically(file, "[7]"));
    // The path was free after the move, so the save starts a new file and reading works again.
    EXPECT_EQ(readNumbers(file).value(), std::optional(std::vector<int>{7}));
    EXPECT_EQ(test::readFile(aside[0]), c.bytes);
  }
}

TEST(StoredFile, AMissingOrGoodFileIsNotMoved) {
  test::TempFolder folder;
  const auto file = folder.path() / "stored.json";
  // Reading comes before the file exists, so an absent file must give an empty value without being
  // created or reported.
  EXPECT_EQ(readNumbers(file).value(), std::nullopt);
  std::ofstream(file) << "[1, 2]";
  EXPECT_EQ(readNumbers(file).value(), std::optional(std::vector<int>{1, 2}));
  EXPECT_EQ(test::readFile(file), "[1, 2]");
  EXPECT_TRUE(test::filesSetAside(file).empty());
  // Looking at a file never moves it, whatever it holds.
  std::ofstream(file) << "[1,";
  EXPECT_FALSE(DataFolder(folder.path()).readJson("stored.json"));
  EXPECT_EQ(test::readFile(file), "[1,");
}

TEST(StoredFile, AFileThatCannotBeReadStaysWhereItIsAndNoSaveOfTheRunReplacesIt) {
  struct Case {
    const char* what;
    // Serves twice: it tells the failing reader which step to fail at, and it is the start of the
    // expected message.
    std::string step;
    int error;
  } cases[] = {
      {"no permission", "cannot open", EACCES},
      {"an I/O error", "cannot read", EIO},
      {"no descriptor left", "cannot open", EMFILE},
  };
  const std::string bytes = "[1, 2, 3]\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempFolder folder;
    // The failure is injected through the folder's reader while the file on disk stays readable,
    // which lets the test compare its bytes afterwards.
    DataFolder data(folder.path(), test::failingReader(c.error, {}, c.step));
    const auto file = data.file("stored.json");
    std::ofstream(file, std::ios::binary) << bytes;
    // The callback accepts any JSON and the bytes are valid, so the error can only come from the
    // reading itself.
    auto read = data.readStored("stored.json", [](const json::Json& value) -> json::Result<json::Json> { return value; });
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().kept);
    EXPECT_EQ(read.error().code, c.error);
    EXPECT_EQ(read.error().described(), c.step + " " + file.string() + ": " + std::strerror(c.error) +
                                            "; left where it is, not written over in this run");
    EXPECT_EQ(test::readFile(file), bytes) << "byte for byte";
    EXPECT_TRUE(test::filesSetAside(file).empty());
    // The folder remembers the path together with the error of the failed read; the refused save
    // below quotes that same error.
    ASSERT_EQ(data.keptFiles().size(), 1u);
    EXPECT_EQ(data.keptFiles()[0].path, file);
    EXPECT_EQ(data.keptFiles()[0].error.code, c.error);

    // No save of this run writes over it, through this folder or a copy of it; other files are written as ever.
    auto written = DataFolder(data).writeJson("stored.json", json::Json::array({7}));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, file.string() + " is left as it was: it could not be read at start (" +
                                           c.step + " " + file.string() + ": " + std::strerror(c.error) + ")");
    EXPECT_EQ(test::readFile(file), bytes);
    // The refusal holds for the one path, not for the whole folder.
    EXPECT_TRUE(data.writeJson("other.json", json::Json::array({7})));
    EXPECT_TRUE(test::filesSetAside(file).empty());
  }
}

TEST(StoredFile, AFolderInItsPlaceCannotBeReadAndStaysWhereItIs) {
  test::TempFolder folder;
  const auto file = folder.path() / "stored.json";
  // A directory under the file's name gives a real read error, EISDIR, without an injected reader.
  // The inner folder shows later that the content was left alone.
  std::filesystem::create_directories(file / "inside");
  auto read = readNumbers(file);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().kept);
  EXPECT_EQ(read.error().code, EISDIR);
  EXPECT_TRUE(test::filesSetAside(file).empty());
  EXPECT_TRUE(std::filesystem::is_directory(file / "inside"));

  // This folder object took no part in the read above, so it makes its own failed read before the
  // save is tried.
  DataFolder data(folder.path());
  EXPECT_FALSE(data.readStored("stored.json", [](const json::Json& value) -> json::Result<json::Json> { return value; }));
  EXPECT_FALSE(data.writeJson("stored.json", json::Json::array()));
  EXPECT_TRUE(std::filesystem::is_directory(file / "inside"));
}

TEST(StoredFile, ASecondDamagedFileNeverReplacesTheFirstOneSetAside) {
  test::TempFolder folder;
  const auto file = folder.path() / "stored.json";
  // Mostly within one second: the second name then gets a number.
  std::ofstream(file) << "first";
  // Moving the file away frees the path, so the next write creates a new file and does not touch
  // the one set aside.
  auto first = moveAside(file);
  ASSERT_TRUE(first);
  std::ofstream(file) << "second";
  auto second = moveAside(file);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(test::readFile(*first), "first");
  EXPECT_EQ(test::readFile(*second), "second");
  EXPECT_EQ(test::filesSetAside(file), (std::vector<std::filesystem::path>{*first, *second}));
}

TEST(AtomicWrite, ReplacesTheFileWhole) {
  test::TempFolder folder;
  auto path = folder.path() / "file";
  ASSERT_TRUE(writeFileAtomically(path, "old content"));
  // The new text is shorter on purpose: writing over the old bytes in place without truncating
  // would leave "new content".
  ASSERT_TRUE(writeFileAtomically(path, "new"));
  EXPECT_EQ(readWholeFile(path).value(), std::optional<std::string>("new"));
  // A missing parent folder is an error here, whereas writeJson creates the data folder it needs.
  EXPECT_FALSE(writeFileAtomically(folder.path() / "no-such-folder" / "file", "x"));
}

}  // namespace
}  // namespace jx
