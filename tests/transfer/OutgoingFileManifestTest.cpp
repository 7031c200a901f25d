/*
 * Builds a manifest of what to send from chosen paths on a real temporary tree and checks its
 * entries, names, sizes and skip count. The walk takes the chosen items in order, gives clashing
 * top-level names a number, and descends into folders, leaving out what can't be sent. Items left
 * out are counted and the rest is still sent, but exceeding the item limit or ending with nothing
 * gives an error. The first test is one large fixture, so adding a file to it changes several of
 * the expected values below.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/TestSupport.h"
#include "transfer/OutgoingFileManifest.h"

namespace jx {
namespace {

namespace fs = std::filesystem;
using Kind = FileEntry::Kind;

// Parent folders are created on the way. The default content is one byte, which counts towards the
// expected total when the file is sent.
void write(const fs::path& path, std::string_view content = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
}

// The manifest's order is kept, so comparing the result checks the order of the walk as well as
// its content.
std::vector<std::pair<std::string, Kind>> pathsOf(const OutgoingFileManifest& manifest) {
  std::vector<std::pair<std::string, Kind>> paths;
  for (const auto& item : manifest.items) paths.emplace_back(item.path, item.kind);
  return paths;
}

TEST(OutgoingFileManifest, WalksTheFixtureTree) {
  test::TempFolder home;
  const fs::path h = home.path();
  write(h / "one" / "notes.txt", "first");
  write(h / "two" / "notes.txt", "second");
  // Clashes ignore case: this third file keeps its capital N but still gets number 3. For "Report
  // 2" against "report 2" the existing number is raised, giving "Report 3" and not "Report 2 2".
  write(h / "three" / "Notes.txt", "third");
  write(h / "x" / "report 2", "r");
  write(h / "y" / "Report 2", "R");
  const fs::path folder = h / "Folder";
  write(folder / "B.txt", "upper first");
  write(folder / "a.txt", "12345");
  write(folder / ".DS_Store", "finder");
  write(folder / "sub" / "deep.bin", std::string(70000, 'd'));
  // A .DS_Store file is left out without counting as skipped, so this folder is sent as an empty
  // one.
  write(folder / "onlyDS" / ".DS_Store");
  write(folder / "run", "#!/bin/sh\n");
  fs::permissions(folder / "run", fs::perms::group_exec, fs::perm_options::add);
  fs::create_symlink("sub/deep.bin", folder / "inner-link");
  fs::create_symlink("../../outside", folder / "escaping-link");
  fs::create_symlink("/etc/passwd", folder / "absolute-link");
  // Each alone stays inside; together l2/../.. walks out through l2.
  fs::create_symlink("..", folder / "sub" / "l2");
  // Read as plain text, l2/../.. goes from sub into l2, back to sub and up to Folder, which is
  // inside. On disk l2 already is Folder, so the two steps up end above it.
  fs::create_symlink("l2/../..", folder / "sub" / "p");
  ::mkfifo((folder / "pipe").c_str(), 0600);
  write(folder / std::string("bad\xff" "name"));                    // not UTF-8
  write(folder / "caf\u00e9", "precomposed");                        // é
  // Linux keeps both spellings as separate files. The decomposed one sorts first, since its plain
  // "e" is a lower byte than the first byte of "é", so its content is sent.
  write(folder / "cafe\u0301", "decomposed");                        // e + U+0301: the same name after NFC
  write(folder / "colon:name");                                     // ":" is refused by the receiver
  fs::create_symlink(folder / "a.txt", h / "chosen-link");

  const auto manifest = OutgoingFileManifest::build({h / "one" / "notes.txt", h / "two" / "notes.txt",
                                                     h / "three" / "Notes.txt", h / "x" / "report 2",
                                                     h / "y" / "Report 2", h / "vanished", h / "vanished",
                                                     h / "chosen-link", folder});
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->names, (std::vector<std::string>{"notes.txt", "notes 2.txt", "Notes 3.txt", "report 2",
                                                       "Report 3", "Folder"}));
  using P = std::pair<std::string, Kind>;
  // A folder comes before its contents, and siblings are sorted by bytes, which puts "B.txt"
  // before "a.txt". The path of the café file is in composed form although the file on disk is
  // not.
  EXPECT_EQ(pathsOf(*manifest),
            (std::vector<P>{{"notes.txt", Kind::file},
                            {"notes 2.txt", Kind::file},
                            {"Notes 3.txt", Kind::file},
                            {"report 2", Kind::file},
                            {"Report 3", Kind::file},
                            {"Folder", Kind::folder},
                            {"Folder/B.txt", Kind::file},
                            {"Folder/a.txt", Kind::file},
                            {"Folder/caf\u00e9", Kind::file},
                            {"Folder/inner-link", Kind::symlink},
                            {"Folder/onlyDS", Kind::folder},
                            {"Folder/run", Kind::file},
                            {"Folder/sub", Kind::folder},
                            {"Folder/sub/deep.bin", Kind::file},
                            {"Folder/sub/l2", Kind::symlink}}));
  // Two vanished, the chosen link, escaping, absolute, p (chained through l2), the pipe, the name that is
  // not UTF-8, the second café and the colon.
  EXPECT_EQ(manifest->skipped, 10);
  EXPECT_EQ(manifest->fileCount(), 10);
  // The terms follow the files in manifest order; folders and links add nothing. The first 10 is
  // "decomposed", as the 11 bytes of "precomposed" were skipped.
  EXPECT_EQ(manifest->totalBytes(), 5u + 6 + 5 + 1 + 1 + 11 + 5 + 10 + 10 + 70000);

  const auto& items = manifest->items;
  const auto find = [&](const std::string& path) {
    return *std::find_if(items.begin(), items.end(), [&](const auto& item) { return item.path == path; });
  };
  EXPECT_TRUE(find("Folder/run").executable) << "the group execute bit alone counts";
  EXPECT_FALSE(find("Folder/a.txt").executable);
  EXPECT_EQ(find("Folder/inner-link").target, "sub/deep.bin");
  EXPECT_EQ(find("Folder/sub/deep.bin").size, 70000u);
  // The entry's path carries the new name for the receiver, while url still points at the original
  // file to read.
  EXPECT_EQ(find("notes 2.txt").url, h / "two" / "notes.txt");
  EXPECT_EQ(find("Folder/caf\u00e9").url, folder / "cafe\u0301") << "of equal names the first by raw bytes";
  struct stat st;
  ::lstat((folder / "a.txt").c_str(), &st);
  // The time is kept as seconds in a double, with the nanoseconds as its fraction.
  EXPECT_DOUBLE_EQ(find("Folder/a.txt").modified, st.st_mtim.tv_sec + st.st_mtim.tv_nsec / 1e9);
}

TEST(OutgoingFileManifest, AHundredThousandItemsAndNotOneMore) {
  test::TempFolder home;
  // The folder itself and 99999 empty files below it.
  const fs::path folder = home.path() / "Many";
  fs::create_directories(folder / "sub");
  // Many, sub and these 99998 files make exactly 100000 items, which is still allowed.
  for (int i = 0; i < 99998; ++i) std::ofstream(folder / "sub" / std::to_string(i));
  auto manifest = OutgoingFileManifest::build({folder});
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->items.size(), 100000u);

  // One more anywhere, even a chosen file after the folder, gives up the whole manifest.
  std::ofstream(home.path() / "one-more");
  manifest = OutgoingFileManifest::build({folder, home.path() / "one-more"});
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error(), FileTransferIssue::tooLarge);
}

TEST(OutgoingFileManifest, NothingToSendIsFileChanged) {
  test::TempFolder home;
  // A link chosen directly is skipped even though its target exists. With the other path missing,
  // no entry remains, and that is reported as an error instead of an empty manifest.
  fs::create_symlink("/etc", home.path() / "link");
  auto manifest = OutgoingFileManifest::build({home.path() / "gone", home.path() / "link"});
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error(), FileTransferIssue::fileChanged);
}

}  // namespace
}  // namespace jx
