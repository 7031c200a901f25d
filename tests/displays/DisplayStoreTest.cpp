/*
 * Checks how the list of virtual displays is written to displays.json and read back. Saving
 * creates the folder when needed and writes a fixed text form, which is compared character by
 * character. Loading fills in absent or null optional fields, but a single unreadable record
 * empties the whole list, logs why and moves the file aside. The fixture gives each test its own
 * temporary folder and a log capture, so that silence can be checked as well as messages.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "displays/DisplayStore.h"
#include "support/TestSupport.h"

namespace jx {
namespace {

using Configuration = VirtualDisplayConfiguration;

// The members depend on their order: folder is built from temp, and store from folder.
class DisplayStoreTest : public ::testing::Test {
 protected:
  test::TempFolder temp;
  // Two levels that do not exist yet, so a save has to create the parents as well.
  std::filesystem::path folder = temp.path() / "not-yet" / "com.quillfen.jx";
  DisplayStore store{DataFolder(folder), log::logger("store")};
  test::LogCapture logs;

  // Puts text in place without going through the store, for content that save would not produce.
  void write(const std::string& text) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "displays.json") << text;
  }
  // Gives an empty string when the file cannot be opened.
  std::string fileText() {
    std::ifstream in(folder / "displays.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// Sets only the required fields, so the rate, placement and slot keep their defaults and there is
// no last position. The id is parsed from lower case, while the saved file shows it in upper case.
Configuration first() {
  Configuration configuration;
  configuration.id = *Uuid::parse("6f1c1b9e-2b0a-4c39-9e0b-3c1a2f4d5e60");
  configuration.name = "Virtual Display 1";
  configuration.width = 1920;
  configuration.height = 1080;
  configuration.hiDPI = false;
  return configuration;
}

// Sets each optional field to something other than its default. The name holds a slash, a
// non-ASCII dot and quotes to exercise the escaping, and the position is negative, as for a
// display left of and above the origin.
Configuration second() {
  Configuration configuration;
  configuration.id = *Uuid::parse("0A1B2C3D-4E5F-4061-8273-8495A6B7C8D9");
  configuration.name = "iPad / Studio \u00B7 \"2\"";
  configuration.width = 1180;
  configuration.height = 820;
  configuration.hiDPI = true;
  configuration.refreshRate = 59.94;
  configuration.placement = Configuration::Placement::above;
  configuration.slot = 3;
  configuration.lastPosition = Configuration::Position{-1180, -820};
  return configuration;
}

TEST_F(DisplayStoreTest, SavesTheFileExactlyAndLoadsItBack) {
  EXPECT_EQ(store.fileURL(), DisplayStore::defaultFileURL(DataFolder(folder)));
  EXPECT_EQ(store.fileURL().filename(), "displays.json");
  store.save({first(), second()});  // the folder does not exist yet
  // Keys are in alphabetical order, defaults are written out, and lastPosition is left out when
  // there is none. In the name only the quotes are escaped; the slash and the dot stand as they
  // are.
  EXPECT_EQ(fileText(),
            "[\n"
            "  {\n"
            "    \"height\": 1080,\n"
            "    \"hiDPI\": false,\n"
            "    \"id\": \"6F1C1B9E-2B0A-4C39-9E0B-3C1A2F4D5E60\",\n"
            "    \"name\": \"Virtual Display 1\",\n"
            "    \"placement\": \"right\",\n"
            "    \"refreshRate\": 60,\n"
            "    \"slot\": 1,\n"
            "    \"width\": 1920\n"
            "  },\n"
            "  {\n"
            "    \"height\": 820,\n"
            "    \"hiDPI\": true,\n"
            "    \"id\": \"0A1B2C3D-4E5F-4061-8273-8495A6B7C8D9\",\n"
            "    \"lastPosition\": {\n"
            "      \"x\": -1180,\n"
            "      \"y\": -820\n"
            "    },\n"
            "    \"name\": \"iPad / Studio \u00B7 \\\"2\\\"\",\n"
            "    \"placement\": \"above\",\n"
            "    \"refreshRate\": 59.94,\n"
            "    \"slot\": 3,\n"
            "    \"width\": 1180\n"
            "  }\n"
            "]\n");
  EXPECT_EQ(store.load(), (std::vector<Configuration>{first(), second()}));
  EXPECT_TRUE(logs.lines().empty());

  // An empty list still writes a file, which replaces the two records saved before.
  store.save({});
  EXPECT_EQ(fileText(), "[]\n");
  EXPECT_TRUE(store.load().empty());
}

// A missing file is the normal first start, unlike an empty file, which counts as unreadable
// further down.
TEST_F(DisplayStoreTest, NoFileIsAnEmptyListWithoutALogLine) {
  EXPECT_TRUE(store.load().empty());
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(DisplayStoreTest, ReadsTolerantly) {
  write(R"([
    {"id": "6f1c1b9e-2b0a-4c39-9e0b-3c1a2f4d5e60", "name": "Virtual Display 1", "width": 1920, "height": 1080,
     "hiDPI": false},
    {"id": "0A1B2C3D-4E5F-4061-8273-8495A6B7C8D9", "name": "iPad / Studio \u00B7 \"2\"", "width": 1180, "height": 820,
     "hiDPI": true, "refreshRate": 59.94, "placement": "above", "slot": 3, "lastPosition": {"x": -1180, "y": -820},
     "colour": "ignored", "future": {"nested": [1, 2]}},
    {"id": "6F1C1B9E-2B0A-4C39-9E0B-3C1A2F4D5E61", "name": "Nulls", "width": 1280, "height": 720, "hiDPI": false,
     "refreshRate": null, "placement": null, "slot": null, "lastPosition": null}
  ])");
  auto loaded = store.load();
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_EQ(loaded[0], first());  // 60 Hz, right, slot 1, no position
  EXPECT_EQ(loaded[1], second());
  // A null optional field gives the same default as an absent one.
  EXPECT_EQ(loaded[2].refreshRate, 60);
  EXPECT_EQ(loaded[2].placement, Configuration::Placement::right);
  EXPECT_EQ(loaded[2].slot, 1);
  EXPECT_FALSE(loaded[2].lastPosition);
  EXPECT_TRUE(logs.lines().empty());
  // Sizes beyond the limits are kept: the one who makes the display refuses them, the list stays whole.
  write(R"([{"id": "6f1c1b9e-2b0a-4c39-9e0b-3c1a2f4d5e60", "name": "Huge", "width": 99999, "height": 1080,
             "hiDPI": true, "refreshRate": 5000}])");
  ASSERT_EQ(store.load().size(), 1u);
}

TEST_F(DisplayStoreTest, OneBadRecordEmptiesTheListAndIsLogged) {
  // Stands before the bad record in each text, so a loader that kept what it had read so far would
  // return one display and fail the check.
  const std::string good =
      R"({"id": "6f1c1b9e-2b0a-4c39-9e0b-3c1a2f4d5e60", "name": "Good", "width": 1920, "height": 1080, "hiDPI": false})";
  // Each text is a second record with one fault. Numbers must be whole and fit:
  // 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit integer, and must not wrap to
  // -1.
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"an unknown placement", R"({"id": "6f1c1b9e-2b0a-4c39-9e0b-3c1a2f4d5e61", "name": "A", "width": 1, "height": 1,
                                  "hiDPI": false, "placement": "beside"})"},
      {"a missing name", R"({"id": "6f1c1b9e-2b0a-4c39-9e0b-3c1a2f4d5e61", "width": 1, "height": 1, "hiDPI": false})"},
      {"a null width", R"({"id": "6f1c1b9e-2b0a-4c39-9e0b-3c1a2f4d5e61", "name": "A", "width": null, "height": 1,
                          "hiDPI": false})"},
      {"a width as text", R"({"id": "6f1c1b9e-2b0a-4c39-9e0b-3c1a2f4d5e61", "name": "A", "width": "1920",
                              "height": 1, "hiDPI": false})"},
      {"a fractional height", R"({"id": "6f1c1b9e-2b0a-4c39-9e0b-3c1a2f4d5e61", "name": "A", "width": 1,
                                  "height": 1.5, "hiDPI": false})"},
      {"a width beyond 64 bits", R"({"id": "6f1c1b9e-2b0a-4c39-9e0b-3c1a2f4d5e61", "name": "A",
                                     "width": 18446744073709551615, "height": 1, "hiDPI": false})"},
      {"hiDPI as a number", R"({"id": "6f1c1b9e-2b0a-4c39-9e0b-3c1a2f4d5e61", "name": "A", "width": 1, "height": 1,
                                "hiDPI": 1})"},
      {"a bad id", R"({"id": "not-a-uuid", "name": "A", "width": 1, "height": 1, "hiDPI": false})"},
      {"a position without y", R"({"id": "6f1c1b9e-2b0a-4c39-9e0b-3c1a2f4d5e61", "name": "A", "width": 1,
                                   "height": 1, "hiDPI": false, "lastPosition": {"x": 1}})"},
      {"a fractional position", R"({"id": "6f1c1b9e-2b0a-4c39-9e0b-3c1a2f4d5e61", "name": "A", "width": 1,
                                    "height": 1, "hiDPI": false, "lastPosition": {"x": 1.5, "y": 2}})"},
      {"a record that is not an object", "42"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so that a message from an earlier one cannot satisfy the
    // checks.
    test::LogCapture caseLogs;
    std::string text = "[" + good + ", " + c.text + "]";
    write(text);
    EXPECT_TRUE(store.load().empty()) << c.what;
    EXPECT_TRUE(caseLogs.contains("Saved displays could not be read, starting empty: ")) << c.what;
    // Moved aside whole, so that the next save cannot overwrite it.
    auto aside = test::filesSetAside(folder / "displays.json");
    ASSERT_FALSE(aside.empty()) << c.what;
    EXPECT_EQ(test::readFile(aside.back()), text) << c.what;
    EXPECT_FALSE(std::filesystem::exists(folder / "displays.json")) << c.what;
    EXPECT_TRUE(caseLogs.contains("; moved aside to " + aside.back().string())) << c.what;
    // Cleared so that the next case finds only its own file set aside.
    for (const auto& path : aside) std::filesystem::remove(path);
  }
  // Broken as a whole rather than in one record: an object where a list is expected, a list cut
  // short, an empty file, and a byte that cannot occur in UTF-8.
  for (const char* text : {"{\"id\": 1}", "[", "", "\xff"}) {
    test::LogCapture caseLogs;
    write(text);
    EXPECT_TRUE(store.load().empty()) << text;
    EXPECT_TRUE(caseLogs.contains("Saved displays could not be read, starting empty")) << text;
  }
}

// The file is this computer's own, not a peer's: the read error is in the log whole, also while private values are
// hidden, with the record counted from 1 and where the file went.
TEST_F(DisplayStoreTest, TheReadErrorNamesTheRecordCountedFromOneAndWhereTheFileWent) {
  const std::string good = R"({"id": "6f1c1b9e-2b0a-4c39-9e0b-3c1a2f4d5e61", "name": "A", "width": 1, "height": 1,
                                "hiDPI": false})";
  const std::string bad = R"({"id": "6f1c1b9e-2b0a-4c39-9e0b-3c1a2f4d5e62", "name": "B", "width": 1, "height": 1,
                                "hiDPI": false, "placement": "beside"})";
  // The fault is in the second element, index 1, which the message must call record 2.
  write("[" + good + ", " + bad + "]");
  // The setting is shared by the whole process, so it is remembered here and put back right after
  // the load.
  const bool shows = log::showsPrivate();
  log::setShowsPrivate(false);
  store.load();
  log::setShowsPrivate(shows);
  auto aside = test::filesSetAside(folder / "displays.json");
  // An ASSERT, because the message check below uses aside[0].
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(logs.contains("displays.json: record 2: \"placement\": unknown placement \"beside\"; moved aside to " +
                            aside[0].string()))
      << "the second record\n"
      << ::testing::PrintToString(logs.lines());
}

TEST_F(DisplayStoreTest, AFailedSaveIsLoggedAndLeavesTheOldFile) {
  store.save({first()});
  std::string before = fileText();
  // A file where the folder should be makes every write fail.
  test::TempFolder other;
  // The temporary stream closes at the end of the statement, which leaves a regular file at the
  // path the next store takes for its folder.
  std::ofstream(other.path() / "blocked") << "x";
  DisplayStore blocked(DataFolder(other.path() / "blocked"), log::logger("store"));
  // The save must not throw: the failure shows only in the log, so a caller has no other sign here
  // that nothing was written.
  blocked.save({first()});
  EXPECT_TRUE(logs.contains("Displays could not be saved: "));
  // With no readable file at that path the list is simply empty.
  EXPECT_TRUE(blocked.load().empty());
  EXPECT_EQ(fileText(), before);
}

}  // namespace
}  // namespace jx
