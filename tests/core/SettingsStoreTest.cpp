/*
 * Checks that settings survive in their JSON file, that unsuitable values fall back to defaults
 * and that failures lose no data. Each set or remove on a store with a path reaches the file at
 * once, so a second store on the same path shows what was really saved. A store made without a
 * path serves the tests that need only values in memory.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <array>
#include <csignal>
#include <fstream>

#include "core/SettingsStore.h"
#include "support/TestSupport.h"

namespace jx {
namespace {

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SettingsStore, RoundTripsThroughItsFile) {
  test::TempFolder folder;
  // The config folder does not exist yet, so the first set has to create it.
  auto file = folder.path() / "config" / "defaults.json";
  {
    SettingsStore store(file);
    ASSERT_TRUE(store.set("requiresPairing", false));
    ASSERT_TRUE(store.set("receiverCodec", "hevc"));
    ASSERT_TRUE(store.set("jpegStreamFrameRate", 15));
  }
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  SettingsStore reloaded(file);
  EXPECT_FALSE(reloaded.boolean("requiresPairing", true));
  EXPECT_EQ(reloaded.text("receiverCodec", "automatic", {"automatic", "h264", "hevc"}), "hevc");
  EXPECT_EQ(reloaded.number<int>("jpegStreamFrameRate", 30, {5, 10, 15, 30}), 15);
  ASSERT_TRUE(reloaded.remove("receiverCodec"));
  // A fresh store reads the file again, so this shows that the removal was saved and not just
  // applied in memory.
  EXPECT_EQ(SettingsStore(file).value("receiverCodec"), std::nullopt);
}

TEST(SettingsStore, ValuesOutsideTheirListOrOfTheWrongTypeReadAsTheDefault) {
  SettingsStore store;
  struct Case {
    const char* stored;
    // 90 is a valid int but not in the list, 15.0 is a float, and 99999999999 does not fit an int;
    // each gives the default of 30.
    int expected;
  } cases[] = {{"90", 30}, {"15", 15}, {"15.0", 30}, {"-1", 30}, {"\"15\"", 30}, {"null", 30}, {"99999999999", 30}};
  for (const auto& c : cases) {
    ASSERT_TRUE(store.set("jpegStreamFrameRate", json::parse(c.stored).value()));
    EXPECT_EQ(store.number<int>("jpegStreamFrameRate", 30, {5, 10, 15, 24, 30}), c.expected) << c.stored;
    // A ceiling has no fallback: anything outside the list reads as none.
    const std::array<int, 2> ceilings{15, 24};
    EXPECT_EQ(store.allowedNumber<int>("jpegStreamFrameRate", ceilings),
              c.expected == 15 ? std::optional(15) : std::nullopt)
        << c.stored;
  }
  // A missing key reads as none even when 0 is an allowed value, so absence is not mistaken for 0.
  EXPECT_EQ(store.allowedNumber<int>("missing", std::array<int, 1>{0}), std::nullopt);
  store.set("controlPointer", "sideways");
  // The list decides only what this read returns; the stored text stays, as the read without a
  // list shows.
  EXPECT_EQ(store.text("controlPointer", "both", {"both", "viewer", "mac"}), "both");
  EXPECT_EQ(store.text("controlPointer"), "sideways");
  EXPECT_EQ(store.text("jpegStreamFrameRate"), std::nullopt) << "a number is not a text";
  store.set("allowsControl", "yes");
  EXPECT_TRUE(store.boolean("allowsControl", true));
  EXPECT_FALSE(store.boolean("missing", false));
}

TEST(SettingsStore, AFailedWriteLeavesTheOldFileIntact) {
  test::TempFolder folder;
  auto file = folder.path() / "defaults.json";
  SettingsStore store(file);
  ASSERT_TRUE(store.set("name", "first"));
  std::string before = fileText(file);

  // Let the next write run out of file size half-way.
  auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  // Exceeding the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write returns an error that the store can report.
  rlimit previous{};
  ::getrlimit(RLIMIT_FSIZE, &previous);
  rlimit tiny = previous;
  // Only the soft limit is lowered, so it can be raised again without privileges. The 4096
  // characters written next cannot fit in 16 bytes.
  tiny.rlim_cur = 16;
  ::setrlimit(RLIMIT_FSIZE, &tiny);
  auto written = store.set("name", std::string(4096, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &previous);
  // The limit and the handler are restored before any check, because they apply to the whole
  // process and would affect later tests.
  std::signal(SIGXFSZ, previousHandler);

  EXPECT_FALSE(written);
  EXPECT_EQ(fileText(file), before);
  // No temporary file is left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(SettingsStore, ValuesWithoutAJsonFormAreRefusedUnchanged) {
  SettingsStore store;
  ASSERT_TRUE(store.set("preferredRefreshRate", 60.0));
  // NaN has no JSON form. The refused set must leave the earlier 60.0 in place.
  EXPECT_FALSE(store.set("preferredRefreshRate", std::nan("")));
  EXPECT_EQ(store.number<double>("preferredRefreshRate", 0.0, {60.0, 120.0}), 60.0);
}

TEST(SettingsStore, AnUnreadableFileStartsEmptyAndIsKeptAsideFromTheNextSave) {
  // An array cut short, a complete array where an object is needed, and an object cut short. The
  // last names a real key, yet nothing of it may be taken over.
  for (const char* text : {"[1, 2", "[1, 2]", "{\"requiresPairing\": false"}) {
    SCOPED_TRACE(text);
    test::TempFolder folder;
    auto file = folder.path() / "defaults.json";
    std::ofstream(file) << text;
    test::LogCapture log;
    SettingsStore store(file);
    EXPECT_EQ(store.value("requiresPairing"), std::nullopt);
    auto aside = test::filesSetAside(file);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(log.contains("Settings could not be read, using defaults: " + file.string()));
    EXPECT_TRUE(log.contains("; moved aside to " + aside[0].string()));
    ASSERT_TRUE(store.set("requiresPairing", true));
    // The save writes a new file at the original path and leaves the unreadable text byte for byte
    // in the one set aside.
    EXPECT_EQ(fileText(aside[0]), text);
    EXPECT_EQ(SettingsStore(file).value("requiresPairing"), json::Json(true));
  }
}

}  // namespace
}  // namespace jx
