// Every stored file of the application, damaged: its owner starts with defaults, and the next save keeps the
// damaged bytes beside the new file.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "core/SettingsStore.h"
#include "displays/DisplayStore.h"
#include "server/PairedDevice.h"
#include "support/TestSupport.h"
#include "webrtc/ViewerLimits.h"

namespace jx {
namespace {

namespace fs = std::filesystem;

struct StoredFile {
  const char* what;
  // Where the file lives, given the settings folder and the data folder.
  fs::path (*file)(const fs::path& settings, const fs::path& data);
  std::string damaged;
  // The start of the line its owner logs.
  const char* logged;
  // Starts the file's owner over it and saves a change; true when the owner started with nothing stored.
  std::function<bool(const fs::path& settings, const fs::path& data)> startThenSave;
};

TEST(StoredFiles, ADamagedFileIsKeptBesideTheNextSave) {
  const StoredFile files[] = {
      {"settings", [](const fs::path& settings, const fs::path&) { return settings / "defaults.json"; },
       R"({"requiresPairing": false, "receiverCodec": "hevc")", "Settings could not be read, using defaults: ",
       [](const fs::path& settings, const fs::path&) {
         SettingsStore store(settings / "defaults.json");
         const bool empty = !store.value("requiresPairing") && !store.value("receiverCodec");
         EXPECT_TRUE(store.set("sharesScreens", true));
         return empty;
       }},
      {"saved displays", [](const fs::path&, const fs::path& data) { return data / "displays.json"; },
       R"([{"id": "6f1c1b9e-2b0a-4c39-9e0b-3c1a2f4d5e61", "name": "Desk", "width": "1920", "height": 1080}])",
       "Saved displays could not be read, starting empty: ",
       [](const fs::path&, const fs::path& data) {
         DisplayStore store(DataFolder(data), log::logger("store"));
         const bool empty = store.load().empty();
         store.save({*VirtualDisplayConfiguration::fromJson(*json::parse(
             R"({"id": "6f1c1b9e-2b0a-4c39-9e0b-3c1a2f4d5e60", "name": "Desk", "width": 1920, "height": 1080,
                  "hiDPI": false})"))});
         EXPECT_EQ(store.load().size(), 1u);
         return empty;
       }},
      {"paired devices", [](const fs::path&, const fs::path& data) { return data / "paired-devices.json"; },
       "[{\"tokenHash\": \"" + std::string(64, '1') + "\", \"name\": \"Anna's iPhone\", \"kind\": \"ios\", ",
       "Paired devices could not be read, starting empty: ",
       [](const fs::path&, const fs::path& data) {
         PairedDeviceStore store{DataFolder(data)};
         const bool empty = store.load().empty();
         store.save({{PairedDeviceStore::tokenHash("new"), "iPad", ClientKind::ios,
                      std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)), false}});
         EXPECT_EQ(store.load().size(), 1u);
         return empty;
       }},
      {"viewer limits", [](const fs::path&, const fs::path& data) { return data / "viewer-limits.json"; },
       R"({"d1": {"name": "Chrome", "frameRate": 60}, "d2": {"frameRate": 30}})",
       "Viewer limits could not be read, starting without: ",
       [](const fs::path&, const fs::path& data) {
         ViewerLimitsStore store{DataFolder(data)};
         const bool empty = store.load().empty();
         store.save({{"d3", ViewerLimits{"Firefox", 15, std::nullopt}}});
         EXPECT_EQ(store.load().size(), 1u);
         return empty;
       }},
  };
  for (const auto& stored : files) {
    SCOPED_TRACE(stored.what);
    test::TempFolder folder;
    const fs::path settings = folder.path() / "config" / "com.quillfen.jx";
    const fs::path data = folder.path() / "share" / "com.quillfen.jx";
    const fs::path file = stored.file(settings, data);
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << stored.damaged;

    test::LogCapture log;
    EXPECT_TRUE(stored.startThenSave(settings, data)) << "started with defaults";

    auto aside = test::filesSetAside(file);
    ASSERT_EQ(aside.size(), 1u) << "moved aside once, before the save";
    EXPECT_EQ(test::readFile(aside[0]), stored.damaged);
    EXPECT_NE(test::readFile(file), stored.damaged);
    EXPECT_TRUE(json::parse(test::readFile(file))) << "the new file is whole";
    // The log line says what happened and where the old file went.
    const auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) {
                              return line.find(stored.logged) != std::string::npos &&
                                     line.ends_with("; moved aside to " + aside[0].string());
                            }),
              1)
        << ::testing::PrintToString(lines);
  }
}

}  // namespace
}  // namespace jx
