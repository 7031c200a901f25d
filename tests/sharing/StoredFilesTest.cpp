// Every stored file of the application, damaged: its owner starts with defaults, and the next save keeps the
// damaged bytes beside the new file. And every one that cannot be read: it stays as it is through the run.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

// What the owner saw of the file, and of its own save after that.
struct Started {
  bool empty = false;
  bool savedReadsBack = false;
};

struct StoredFile {
  const char* what;
  // Where the file lives, given the settings folder and the data folder.
  fs::path (*file)(const fs::path& settings, const fs::path& data);
  std::string damaged;
  // The start of the line its owner logs.
  const char* logged;
  // Starts the file's owner over it, reading with `reader`, and saves a change.
  std::function<Started(const fs::path& settings, const fs::path& data, const FileReader& reader)> startThenSave;
};

const std::vector<StoredFile>& storedFiles() {
  static const std::vector<StoredFile> files = {
      {"settings", [](const fs::path& settings, const fs::path&) { return settings / "defaults.json"; },
       R"({"requiresPairing": false, "receiverCodec": "hevc")", "Settings could not be read, using defaults: ",
       [](const fs::path& settings, const fs::path&, const FileReader& reader) {
         SettingsStore store(settings / "defaults.json", reader);
         Started started{.empty = !store.value("requiresPairing") && !store.value("receiverCodec")};
         started.savedReadsBack = store.set("sharesScreens", true) &&
                                  SettingsStore(settings / "defaults.json").value("sharesScreens").has_value();
         return started;
       }},
      {"saved displays", [](const fs::path&, const fs::path& data) { return data / "displays.json"; },
       R"([{"id": "6f1c1b9e-2b0a-4c39-9e0b-3c1a2f4d5e61", "name": "Desk", "width": "1920", "height": 1080}])",
       "Saved displays could not be read, starting empty: ",
       [](const fs::path&, const fs::path& data, const FileReader& reader) {
         DisplayStore store(DataFolder(data, reader), log::logger("store"));
         Started started{.empty = store.load().empty()};
         store.save({*VirtualDisplayConfiguration::fromJson(*json::parse(
             R"({"id": "6f1c1b9e-2b0a-4c39-9e0b-3c1a2f4d5e60", "name": "Desk", "width": 1920, "height": 1080,
                  "hiDPI": false})"))});
         started.savedReadsBack = DisplayStore(DataFolder(data), log::logger("store")).load().size() == 1;
         return started;
       }},
      {"paired devices", [](const fs::path&, const fs::path& data) { return data / "paired-devices.json"; },
       "[{\"tokenHash\": \"" + std::string(64, '1') + "\", \"name\": \"Anna's iPhone\", \"kind\": \"ios\", ",
       "Paired devices could not be read, starting empty: ",
       [](const fs::path&, const fs::path& data, const FileReader& reader) {
         PairedDeviceStore store{DataFolder(data, reader)};
         Started started{.empty = store.load().empty()};
         store.save({{PairedDeviceStore::tokenHash("new"), "iPad", ClientKind::ios,
                      std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)), false}});
         started.savedReadsBack = PairedDeviceStore{DataFolder(data)}.load().size() == 1;
         return started;
       }},
      {"viewer limits", [](const fs::path&, const fs::path& data) { return data / "viewer-limits.json"; },
       R"({"d1": {"name": "Chrome", "frameRate": 60}, "d2": {"frameRate": 30}})",
       "Viewer limits could not be read, starting without: ",
       [](const fs::path&, const fs::path& data, const FileReader& reader) {
         ViewerLimitsStore store{DataFolder(data, reader)};
         Started started{.empty = store.load().empty()};
         store.save({{"d3", ViewerLimits{"Firefox", 15, std::nullopt}}});
         started.savedReadsBack = ViewerLimitsStore{DataFolder(data)}.load().size() == 1;
         return started;
       }},
  };
  return files;
}

// The settings folder and the data folder of one run, and the file under test written with `bytes`.
struct Folders {
  test::TempFolder folder;
  fs::path settings = folder.path() / "config" / "com.quillfen.jx";
  fs::path data = folder.path() / "share" / "com.quillfen.jx";
  fs::path file;

  Folders(const StoredFile& stored, const std::string& bytes) : file(stored.file(settings, data)) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
  }
};

std::size_t linesWith(const std::vector<std::string>& lines, const std::string& start, const std::string& end) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(start) != std::string::npos && line.ends_with(end);
  }));
}

TEST(StoredFiles, ADamagedFileIsKeptBesideTheNextSave) {
  for (const auto& stored : storedFiles()) {
    SCOPED_TRACE(stored.what);
    Folders folders(stored, stored.damaged);

    test::LogCapture log;
    auto started = stored.startThenSave(folders.settings, folders.data, readWholeFile);
    EXPECT_TRUE(started.empty) << "started with defaults";
    EXPECT_TRUE(started.savedReadsBack);

    auto aside = test::filesSetAside(folders.file);
    ASSERT_EQ(aside.size(), 1u) << "moved aside once, before the save";
    EXPECT_EQ(test::readFile(aside[0]), stored.damaged);
    EXPECT_NE(test::readFile(folders.file), stored.damaged);
    EXPECT_TRUE(json::parse(test::readFile(folders.file))) << "the new file is whole";
    // The log line says what happened and where the old file went.
    EXPECT_EQ(linesWith(log.lines(), stored.logged, "; moved aside to " + aside[0].string()), 1u)
        << ::testing::PrintToString(log.lines());
  }
}

TEST(StoredFiles, AFileThatCannotBeReadStaysAsItIsAndNoSaveOfTheRunWritesOverIt) {
  for (const auto& stored : storedFiles()) {
    SCOPED_TRACE(stored.what);
    // Whole and readable by anyone but this run, which meets an I/O error.
    const std::string whole = stored.what == std::string("viewer limits") ? "{}\n" : "[]\n";
    const std::string bytes = stored.what == std::string("settings") ? R"({"requiresPairing": false})" : whole;
    Folders folders(stored, bytes);

    test::LogCapture log;
    auto started = stored.startThenSave(folders.settings, folders.data, test::failingReader(EIO, {}, "cannot read"));
    EXPECT_TRUE(started.empty);
    EXPECT_FALSE(started.savedReadsBack) << "the save was not written";

    EXPECT_EQ(test::readFile(folders.file), bytes) << "byte for byte";
    EXPECT_TRUE(test::filesSetAside(folders.file).empty());
    // What was read stays private where the owner keeps its reasons private; what became of the file never does.
    EXPECT_EQ(linesWith(log.lines(), stored.logged, "; left where it is, not written over in this run"), 1u)
        << ::testing::PrintToString(log.lines());
    // The save said why it wrote nothing (saved displays keep the reason private, as every reason of theirs).
    EXPECT_EQ(linesWith(log.lines(), " could not be saved: ", ""), 1u) << ::testing::PrintToString(log.lines());
  }
}

}  // namespace
}  // namespace jx
