/*
 * Checks how the list of paired devices survives a round trip through its JSON file and what is
 * left on disk when reading or writing goes wrong. Tests that need prepared contents put a file in
 * place before the first load, because a load that meets bad data moves the file aside and so
 * changes what a second load sees. Captured log lines and the bytes of the set-aside file show
 * that nothing was dropped silently. The writer test drives the same store from a thread pool, and
 * the last test checks the hashes and tokens that entries are built from.
 */
#include "server/PairedDevice.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "support/TestSupport.h"

namespace jx {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// 2001-01-01 plus `seconds`.
system_clock::time_point referenceDate(double seconds) {
  // 978307200 is the Unix time of 2001-01-01 UTC, so -1.25 gives 978307198.75. The fractions used
  // here, .5 and .25, are exact in binary, which lets the tests compare dates with plain equality.
  return system_clock::time_point(std::chrono::seconds(978'307'200)) +
         duration_cast<system_clock::duration>(duration<double>(seconds));
}

// An empty string stands for a file that cannot be read as well as for an empty one, so two equal
// results prove something only when the file is known to have contents.
std::string fileText(const fs::path& path) {
  auto text = readWholeFile(path);
  return text && *text ? **text : std::string();
}

// The order of the members matters: the store's path is built from the folder, which must
// therefore be constructed first and is destroyed last.
struct StoreFixture {
  test::TempFolder folder;
  PairedDeviceStore store{DataFolder(folder.path() / "data")};

  // The folder is created first because copying does not create parents. The copy throws if the
  // target exists, so a fixture can be installed once per store.
  void install(const std::string& fixture) {
    fs::create_directories(folder.path() / "data");
    fs::copy_file(test::sourceDir() / "tests/fixtures/paired-devices" / fixture, store.fileURL());
  }
};

TEST(PairedDeviceStore, NoFileIsAnEmptyListQuietly) {
  StoreFixture fixture;
  test::LogCapture log;
  EXPECT_TRUE(fixture.store.load().empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST(PairedDeviceStore, LegacyEntriesAreRead) {
  StoreFixture fixture;
  fixture.install("legacy.json");
  auto devices = fixture.store.load();
  ASSERT_EQ(devices.size(), 4u);

  EXPECT_EQ(devices[0].name, "Anna's iPhone");
  EXPECT_EQ(devices[0].kind, ClientKind::ios);
  EXPECT_EQ(devices[0].pairedAt, referenceDate(700000000.5));
  EXPECT_FALSE(devices[0].watchOnly) << "no flag and no stream-link name";
  EXPECT_EQ(devices[0].tokenHash, std::string(64, '1'));

  EXPECT_TRUE(devices[1].watchOnly) << "no flag and a stream-link name";
  EXPECT_EQ(devices[1].kind, ClientKind::browser);

  EXPECT_FALSE(devices[2].watchOnly) << "a stored flag wins over the name";
  // A kind that is text but not recognised keeps its entry; a kind that is not text at all costs
  // the entry, as a later test shows.
  EXPECT_EQ(devices[2].kind, ClientKind::unknown) << "an unknown kind";

  EXPECT_TRUE(devices[3].watchOnly);
  EXPECT_EQ(devices[3].kind, ClientKind::mac);
  EXPECT_EQ(devices[3].pairedAt, referenceDate(-1.25));
}

TEST(PairedDeviceStore, ADamagedFileStartsEmptyAndIsKeptAside) {
  for (const char* name : {"not-an-array.json", "truncated.json"}) {
    SCOPED_TRACE(name);
    StoreFixture fixture;
    fixture.install(name);
    // Read before the load, which moves the file away from this path.
    auto before = fileText(fixture.store.fileURL());
    test::LogCapture log;
    EXPECT_TRUE(fixture.store.load().empty());
    EXPECT_TRUE(log.contains("Paired devices could not be read, starting empty: "))
        << ::testing::PrintToString(log.lines());
    auto aside = test::filesSetAside(fixture.store.fileURL());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(fileText(aside[0]), before);
    EXPECT_TRUE(log.contains("; moved aside to " + aside[0].string()));
    // The next save writes a new file beside it.
    fixture.store.save({});
    EXPECT_EQ(fileText(fixture.store.fileURL()), "[]\n");
    EXPECT_EQ(fileText(aside[0]), before);
  }
}

TEST(PairedDeviceStore, EntriesThatCannotBeReadAreLeftOutAndTheOthersKeptWithTheFileAsItWasBesideThem) {
  const std::string anna = R"({"kind": "ios", "name": "Anna's iPhone", "pairedAt": 700000000, "tokenHash": ")" +
                           std::string(64, '1') + R"("})";
  const std::string studio = R"({"kind": "mac", "name": "Studio", "pairedAt": 700000100, "tokenHash": ")" +
                             std::string(64, '4') + R"("})";
  struct Case {
    const char* what;
    std::string bytes;  // or, when empty, a fixture's
    std::vector<std::string> kept;  // names
    // Only the start of the message, up to the reason, whose wording is left open. Entries are
    // numbered from 1: in "[7, anna, studio]" the 7 at index 0 is entry 2 - 1, reported as "entry
    // 1".
    const char* refused;            // in the log line
    const char* fixture = nullptr;
  } cases[] = {
      {"the last entry without a date", "", {"Anna's iPhone"}, "1 of 2 entries could not be read (entry 2: ",
       "missing-paired-at.json"},
      {"a kind that is not text", "", {}, "1 of 1 entries could not be read (entry 1: ", "kind-not-text.json"},
      {"the first entry not an object", "[7, " + anna + ", " + studio + "]", {"Anna's iPhone", "Studio"},
       "1 of 3 entries could not be read (entry 1: "},
      {"a flag of the wrong type between two good ones",
       "[" + anna + R"(, {"kind": "ios", "name": "x", "pairedAt": 1, "tokenHash": "2", "watchOnly": "yes"}, )" + studio +
           "]",
       {"Anna's iPhone", "Studio"}, "1 of 3 entries could not be read (entry 2: "},
      {"a flag that is not a Boolean", "", {}, "1 of 1 entries could not be read (entry 1: ", "wrong-type.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StoreFixture fixture;
    // The pointer decides, not whether the bytes are empty. The stream below is a temporary,
    // closed at the end of its statement, so the bytes are on disk before they are read back.
    if (c.fixture) {
      fixture.install(c.fixture);
    } else {
      fs::create_directories(fixture.store.fileURL().parent_path());
      std::ofstream(fixture.store.fileURL(), std::ios::binary) << c.bytes;
    }
    const auto before = fileText(fixture.store.fileURL());
    test::LogCapture log;
    auto devices = fixture.store.load();
    std::vector<std::string> names;
    for (const auto& device : devices) names.push_back(device.name);
    EXPECT_EQ(names, c.kept);

    // The file as it was beside, the readable devices in its place, and one line that says so.
    auto aside = test::filesSetAside(fixture.store.fileURL());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(fileText(aside[0]), before);
    EXPECT_EQ(fixture.store.load(), devices) << "written back at once, so the next start has them";
    // The load just above would have set a second file aside had the rewritten one still held a
    // refused entry.
    EXPECT_EQ(test::filesSetAside(fixture.store.fileURL()).size(), 1u) << "the new file reads whole";
    EXPECT_TRUE(log.contains(std::string("Paired devices: ") + c.refused)) << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(log.contains("keeping the others; moved aside to " + aside[0].string()))
        << ::testing::PrintToString(log.lines());
  }
}

TEST(PairedDeviceStore, SavedListLoadsEqualInOrder) {
  StoreFixture fixture;
  // The first date is cut to .123456 s because the file holds seconds since 2001 as a double. Near
  // 821692800 neighbouring doubles lie about 0.12 microseconds apart, so microseconds survive the
  // trip and nanoseconds would not. The other entries cover a date before 2001, date zero, an
  // empty name and an unknown kind.
  std::vector<PairedDevice> devices = {
      {PairedDeviceStore::tokenHash("a"), "Ünïcödé / name", ClientKind::mac,
       floor<microseconds>(system_clock::time_point(seconds(1'800'000'000)) + nanoseconds(123'456'789)), false},
      {PairedDeviceStore::tokenHash("b"), "Stream link for Desk", ClientKind::browser, referenceDate(-5), true},
      {PairedDeviceStore::tokenHash("c"), "", ClientKind::unknown, referenceDate(0), false},
      {PairedDeviceStore::tokenHash("d"), "iPad", ClientKind::ios, referenceDate(7e8), false},
  };
  fixture.store.save(devices);
  EXPECT_EQ(fixture.store.load(), devices);

  struct stat info {};
  ASSERT_EQ(::stat(fixture.store.fileURL().c_str(), &info), 0);
  // The mask drops the file type bits; what remains must let only the owner read and write.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto text = fileText(fixture.store.fileURL());
  // Pretty, keys sorted, slashes as they are, dates in seconds since 2001.
  EXPECT_NE(text.find("[\n  {\n    \"kind\": \"mac\",\n    \"name\": \"Ünïcödé / name\",\n    \"pairedAt\": "),
            std::string::npos)
      << text;
  auto document = json::parse(text);
  ASSERT_TRUE(document);
  EXPECT_DOUBLE_EQ((*document)[1]["pairedAt"].get<double>(), -5.0);
  EXPECT_EQ((*document)[1]["watchOnly"], true);

  fixture.store.save({});
  EXPECT_TRUE(fixture.store.load().empty());
}

TEST(PairedDeviceWriter, TheNewestListIsWrittenAlsoWhenItsQueueNeverRuns) {
  StoreFixture fixture;
  // Each count gives a list of a different length with repeatable contents, so an older list found
  // on disk cannot pass for the newest.
  auto list = [](int count) {
    std::vector<PairedDevice> devices;
    for (int i = 0; i < count; ++i)
      devices.push_back({PairedDeviceStore::tokenHash(std::to_string(i)), "Device", ClientKind::ios, referenceDate(i),
                         false});
    return devices;
  };
  {
    ThreadPool pool(1);
    auto writer = PairedDeviceWriter::make(fixture.store, pool.makeStrand());
    for (int count = 1; count <= 50; ++count) writer->save(list(count));
    // Without this wait the load could run while the pool's thread still has an older list to
    // write.
    writer->waitUntilSaved();
    EXPECT_EQ(fixture.store.load(), list(50)) << "the last list handed over is the one on disk";
  }
  {
    // As at quit: the pool stops before the write runs.
    ThreadPool pool(1);
    auto queue = pool.makeStrand();
    pool.join();
    auto writer = PairedDeviceWriter::make(fixture.store, queue);
    // The file still holds the 50 devices from the first block, so a lost write would show as 50
    // instead of 3.
    writer->save(list(3));
    writer.reset();
  }
  EXPECT_EQ(fixture.store.load(), list(3));
}

TEST(PairedDeviceStore, AFailedSaveIsLogged) {
  test::TempFolder folder;
  // A plain file at the folder's path makes the save fail even for a user whom permissions do not
  // stop. The failure must surface in the log and not as an exception, which would fail the test.
  std::ofstream(folder.path() / "data") << "a file where the folder should be";
  PairedDeviceStore store{DataFolder(folder.path() / "data")};
  test::LogCapture log;
  store.save({{PairedDeviceStore::tokenHash("a"), "Mac", ClientKind::mac, referenceDate(1), false}});
  EXPECT_TRUE(log.contains("Paired devices could not be saved: "));
}

TEST(PairedDeviceStore, TokensAndDigests) {
  // FIPS 180-4 examples.
  EXPECT_EQ(PairedDeviceStore::tokenHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  auto sha1 = sha1Digest(abc);
  std::string joined;
  for (const auto& digits : hexDigits(sha1)) joined += digits;
  EXPECT_EQ(joined, "a9993e364706816aba3e25717850c26c9cd0d89d");
  // 0x00 and 0x0f check that each byte keeps its leading zero; "f" in place of "0f" would shorten
  // a joined digest.
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hexDigits(bytes), (std::vector<std::string>{"00", "0f", "a0", "ff"}));

  SystemRandom random;
  // A set drops duplicates, so a size of two at the end means the two tokens differ.
  std::set<std::string> tokens;
  for (int i = 0; i < 2; ++i) {
    auto token = PairedDeviceStore::newToken(random);
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    tokens.insert(token);
  }
  EXPECT_EQ(tokens.size(), 2u);
}

}  // namespace
}  // namespace jx
