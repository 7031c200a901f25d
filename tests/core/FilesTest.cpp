#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "core/Files.h"
#include "support/TestSupport.h"

namespace jx {
namespace {

mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

TEST(DataFolder, WritesPrettySortedJsonIntoANewPrivateFolder) {
  test::TempFolder folder;
  DataFolder data(folder.path() / "share" / "com.quillfen.jx");
  json::Json list = json::Json::array({{{"name", "iPad"}, {"id", "A/B"}}});
  ASSERT_TRUE(data.writeJson("displays.json", list));
  EXPECT_EQ(modeOf(data.root()), 0700u);
  EXPECT_EQ(modeOf(data.file("displays.json")), 0644u);
  std::ifstream in(data.file("displays.json"));
  std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(text, "[\n  {\n    \"id\": \"A/B\",\n    \"name\": \"iPad\"\n  }\n]\n");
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

TEST(AtomicWrite, ReplacesTheFileWhole) {
  test::TempFolder folder;
  auto path = folder.path() / "file";
  ASSERT_TRUE(writeFileAtomically(path, "old content"));
  ASSERT_TRUE(writeFileAtomically(path, "new"));
  EXPECT_EQ(readWholeFile(path).value(), std::optional<std::string>("new"));
  EXPECT_FALSE(writeFileAtomically(folder.path() / "no-such-folder" / "file", "x"));
}

}  // namespace
}  // namespace jx
