/*
 * Fixes the rules that decide which names and links from a peer may reach the disk, and how a
 * clash of names is resolved. A path is normalised, measured and split into components; a link
 * target is then judged by walking it from the folder that holds the link. TransferLinks adds
 * memory to that check: it keeps the links admitted so far, since two links that pass singly can
 * lead outside together, and it needs a last look at the whole set once they are known.
 * FileNameResolver works apart from these, splitting off the extension and searching for a free
 * number.
 */
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "transfer/FilePathRules.h"

namespace jx {
namespace {

using Components = std::vector<std::string>;

TEST(FilePathRules, ValidatesPaths) {
  struct Case {
    std::string path;
    std::optional<Components> expected;
  };
  const std::string e = "\u00e9";  // two UTF-8 bytes
  std::string components64, components65;
  // Gives "x/x/.../x" with 64 components in 127 bytes, far below the length limit, so the
  // 65-component path can fail only on its count.
  for (int i = 0; i < 64; ++i) components64 += (i ? "/x" : "x");
  components65 = components64 + "/x";
  // Bad input is refused, not repaired: an empty component, "." or ".." anywhere gives nullopt
  // even if the path would stay inside, as "a/../b" does. Normalisation is the one change made,
  // turning e plus U+0301 into a single character. Colon, backslash, control characters, direction
  // marks and malformed UTF-8 are refused. The literals with \x7f and \xff are split because a hex
  // escape would otherwise take in the following b.
  const Case cases[] = {
      {"a/b/c.txt", Components{"a", "b", "c.txt"}},
      {"/a", std::nullopt},
      {"a/", std::nullopt},
      {"a//b", std::nullopt},
      {"./a", std::nullopt},
      {"a/./b", std::nullopt},
      {"a/../b", std::nullopt},
      {"..", std::nullopt},
      {"", std::nullopt},
      {std::string(1024, 'a'), std::nullopt},  // one component of 1024 bytes: too long a component
      {std::string(255, 'a'), Components{std::string(255, 'a')}},
      {std::string(256, 'a'), std::nullopt},
      {components64, Components(64, "x")},
      {components65, std::nullopt},
      {"e\u0301.txt", Components{e + ".txt"}},
      {"a:b", std::nullopt},
      {"a\\b", std::nullopt},
      {"a\tb", std::nullopt},
      {"a\x7f" "b", std::nullopt},
      {"a\u0085b", std::nullopt},
      {"a\u202eb", std::nullopt},
      {"a\u061cb", std::nullopt},
      {"a\u200fb", std::nullopt},
      {"a\u2068b", std::nullopt},
      {"a\xff" "b", std::nullopt},
      {"a\xc3", std::nullopt},
  };
  for (const auto& c : cases) {
    // Shortened because some paths run to a thousand bytes and would flood the failure output.
    SCOPED_TRACE(c.path.substr(0, 40));
    EXPECT_EQ(FilePathRules::validate(c.path), c.expected);
  }
}

// A path of `bytes` bytes made of components of at most 200 bytes.
std::string pathOfLength(std::size_t bytes) {
  std::string path;
  while (path.size() < bytes) {
    if (!path.empty()) path += '/';
    // The remaining length is taken after the slash is added. For 1024 the path grows to 200, 401,
    // 602, 803 and 1004 bytes, then a slash and 19 more. The length asked for must leave at least
    // one byte after the last slash.
    path += std::string(std::min<std::size_t>(200, bytes - path.size()), 'p');
  }
  return path;
}

// The suffixes in the last two checks extend final components of 17 and 14 bytes, so the limit of
// 255 bytes for one component plays no part there and the total alone decides.
TEST(FilePathRules, MeasuresLengthsInBytesAfterNormalisation) {
  const std::string kana = "\u3042";
  std::string component;
  for (int i = 0; i < 85; ++i) component += kana;  // 255 bytes
  EXPECT_TRUE(FilePathRules::validate(component));
  EXPECT_FALSE(FilePathRules::validate(component + "a")) << "256 bytes, a three-byte character counts three";

  ASSERT_EQ(pathOfLength(1024).size(), 1024u);
  EXPECT_TRUE(FilePathRules::validate(pathOfLength(1024)));
  EXPECT_FALSE(FilePathRules::validate(pathOfLength(1025)));

  // e + U+0301 (3 bytes) composes to U+00E9 (2 bytes): 1025 bytes as sent, 1024 after NFC.
  EXPECT_TRUE(FilePathRules::validate(pathOfLength(1022) + "e\u0301"));
  // The half note U+1D15E is excluded from composition: NFC makes 8 bytes of its 4.
  EXPECT_FALSE(FilePathRules::validate(pathOfLength(1019) + "\U0001D15E")) << "1023 bytes as sent, 1027 after NFC";
}

TEST(FilePathRules, LinkTargets) {
  struct Case {
    // The full path of the link, its own name last; the target is followed from the folder before
    // that name.
    Components link;
    std::string target;
    bool safe;
  };
  // A walk starts at the parent of the link and may not leave the top folder at any step. From
  // Top/a, "../b" ends at Top/b and passes. From Top/a/b, "../../../Top/x" climbs above Top and
  // fails although it comes back. A link directly at the top level has no folder to stay within
  // and is refused. Targets are looser than paths: empty parts, ".", colon and backslash pass, and
  // one component may fill all 1024 bytes.
  const Case cases[] = {
      {{"Top", "a", "link"}, "../b", true},
      {{"Top", "a", "link"}, "../../x", false},
      {{"Top", "a", "link"}, "x//./y", true},
      {{"Top", "link"}, "..", false},
      {{"Top", "link"}, "x", true},
      {{"link"}, "x", false},
      {{"Top", "a", "link"}, "/etc/passwd", false},
      {{"Top", "a", "link"}, "", false},
      {{"Top", "a", "link"}, "a:b\\c", true},
      {{"Top", "a", "link"}, "a\tb", false},
      {{"Top", "a", "link"}, "a\u202eb", false},
      {{"Top", "a", "link"}, std::string(1024, 'x'), true},
      {{"Top", "a", "link"}, std::string(1025, 'x'), false},
      {{"Top", "a", "b", "link"}, "../../../Top/x", false},
      {{"Top", "a", "b", "link"}, "../../x/../../y", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.substr(0, 40));
    EXPECT_EQ(FilePathRules::isSafeLinkTarget(c.target, c.link), c.safe);
  }
}

// Links that each pass the lexical check but together point out of the transfer.
TEST(TransferLinks, RefusesChainsThatEscape) {
  {
    // Top/a/b/c -> ../.. (Top); Top/a/b/c/x would be made through it as Top/x -> ../../.. (outside).
    TransferLinks links;
    const Components c{"Top", "a", "b", "c"}, x{"Top", "a", "b", "c", "x"};
    ASSERT_TRUE(FilePathRules::isSafeLinkTarget("../..", c));
    ASSERT_TRUE(FilePathRules::isSafeLinkTarget("../../..", x));
    EXPECT_TRUE(links.admitLink(c, "../.."));
    EXPECT_FALSE(links.admitLink(x, "../../.."));
    EXPECT_FALSE(links.admitEntry(x)) << "a file below a link entry";
    // Two levels below the link is refused as well, so it is not just the direct parent that gets
    // looked up.
    EXPECT_FALSE(links.admitEntry({"Top", "a", "b", "c", "d", "e"}));
    // As text this begins with the path of the link, so the comparison has to go by whole
    // components.
    EXPECT_TRUE(links.admitEntry({"Top", "a", "b", "cc"}));
    EXPECT_TRUE(links.admitEntry(c)) << "the same path is the writer's exclusive-create clash, not a chain";
  }
  {
    // The same two in the other order: each passes alone, the set does not.
    TransferLinks links;
    // Admitted because no link is known yet on its way. Admitting c afterwards does not revisit
    // it, so a caller has to ask allLinksSafe after the last link; the index 0 that unsafeLinks
    // returns is the position of x in order of admission.
    EXPECT_TRUE(links.admitLink({"Top", "a", "b", "c", "x"}, "../../.."));
    EXPECT_TRUE(links.admitLink({"Top", "a", "b", "c"}, "../.."));
    EXPECT_FALSE(links.allLinksSafe());
    EXPECT_EQ(links.unsafeLinks(), std::vector<std::size_t>{0});
  }
  {
    // Top/a/l2 -> .. (Top); Top/a/p -> l2/../.. walks through l2: Top/.. /.. lies outside.
    TransferLinks links;
    const Components l2{"Top", "a", "l2"}, p{"Top", "a", "p"};
    ASSERT_TRUE(FilePathRules::isSafeLinkTarget("..", l2));
    ASSERT_TRUE(FilePathRules::isSafeLinkTarget("l2/../..", p));
    EXPECT_TRUE(links.admitLink(l2, ".."));
    EXPECT_FALSE(links.admitLink(p, "l2/../.."));
    // Lexically this stays at Top/a/l2/x, but a link in the middle of a target is refused wherever
    // it leads. The leading "./" does not hide it.
    EXPECT_FALSE(links.admitLink(p, "./l2/x")) << "through l2 into wherever it points";
  }
  {
    TransferLinks links;
    EXPECT_TRUE(links.admitLink({"Top", "a", "p"}, "l2/../.."));
    EXPECT_TRUE(links.admitLink({"Top", "a", "l2"}, ".."));
    EXPECT_FALSE(links.allLinksSafe()) << "order does not matter";
  }
}

// A link may be the last component of a target, because its own target has been judged by itself;
// what is refused is walking on through it. The trailing "/." in "./libz.so/." does not count as
// walking on.
TEST(TransferLinks, AcceptsChainsThatEndAtALink) {
  TransferLinks links;
  EXPECT_TRUE(links.admitLink({"Top", "lib", "libz.so.1"}, "libz.so.1.2.13"));
  EXPECT_TRUE(links.admitLink({"Top", "lib", "libz.so"}, "libz.so.1"));
  EXPECT_TRUE(links.admitLink({"Top", "bin", "z"}, "../lib/libz.so"));
  EXPECT_TRUE(links.admitLink({"Top", "lib", "self"}, "./libz.so/."));
  EXPECT_TRUE(links.admitEntry({"Top", "lib", "libz.so.1.2.13"}));
  EXPECT_TRUE(links.allLinksSafe());
}

// The target has 500 components in 1000 bytes and the link path has 60, both within the limits
// tested above. The 20,000 links make ten million steps; copying or comparing the growing path at
// each one would multiply that by its depth. No time is asserted, so a regression shows as a very
// slow run. The link names begin with l and the steps are named d, so no walk meets a link.
TEST(TransferLinks, CostStaysLinearForLongWalks) {
  // A hostile transfer with many deep links must not cost quadratic work per link.
  TransferLinks links;
  std::string target;
  for (int i = 0; i < 500; ++i) target += "d/";
  Components deep(60, "d");
  deep.front() = "Top";
  for (int i = 0; i < 20000; ++i) {
    Components link = deep;
    link.back() = "l" + std::to_string(i);
    ASSERT_TRUE(links.admitLink(link, target));
  }
  EXPECT_TRUE(links.allLinksSafe());
}

// The two halves joined give the name back unchanged. An extension may have 16 characters
// including its dot and no space, and it needs something before it, so ".bashrc" has none. A
// compound such as ".tar.gz" is kept together in either letter case.
TEST(FileNameResolver, Splits) {
  using Split = std::pair<std::string, std::string>;
  EXPECT_EQ(FileNameResolver::split("report.pdf"), (Split{"report", ".pdf"}));
  EXPECT_EQ(FileNameResolver::split("archive.TAR.GZ"), (Split{"archive", ".TAR.GZ"}));
  EXPECT_EQ(FileNameResolver::split("backup.tar.zst"), (Split{"backup", ".tar.zst"}));
  EXPECT_EQ(FileNameResolver::split(".tar.gz"), (Split{".tar", ".gz"})) << "no base before the compound one";
  EXPECT_EQ(FileNameResolver::split(".bashrc"), (Split{".bashrc", ""}));
  EXPECT_EQ(FileNameResolver::split("notes.final version"), (Split{"notes.final version", ""}));
  EXPECT_EQ(FileNameResolver::split("a.0123456789abcdef"), (Split{"a.0123456789abcdef", ""})) << "17 characters";
  EXPECT_EQ(FileNameResolver::split("a.0123456789abcde"), (Split{"a", ".0123456789abcde"})) << "16 characters";
  EXPECT_EQ(FileNameResolver::split("a."), (Split{"a.", ""}));
  EXPECT_EQ(FileNameResolver::split("Makefile"), (Split{"Makefile", ""}));
  EXPECT_EQ(FileNameResolver::split("photo.\u00e9\u00e9"), (Split{"photo", ".\u00e9\u00e9"})) << "characters, not bytes";
}

TEST(FileNameResolver, NumbersTakenNames) {
  const auto resolve = [](const std::string& name, std::set<std::string> taken) {
    // The callback answers whether a candidate is taken; the first one it declines is the result.
    return FileNameResolver::uniqueName(name, [&](const std::string& candidate) { return taken.count(candidate) > 0; });
  };
  EXPECT_EQ(resolve("report.pdf", {}), "report.pdf");
  EXPECT_EQ(resolve("report.pdf", {"report.pdf"}), "report 2.pdf");
  // A number from 2 up at the end is continued instead of getting a second one. "report 1" is not
  // read as numbered, so its 1 stays in the name and counting begins at 2.
  EXPECT_EQ(resolve("report 2.pdf", {"report 2.pdf"}), "report 3.pdf");
  EXPECT_EQ(resolve("report 1.pdf", {"report 1.pdf"}), "report 1 2.pdf");
  EXPECT_EQ(resolve("backup.tar.gz", {"backup.tar.gz"}), "backup 2.tar.gz");
  EXPECT_EQ(resolve("report.pdf", {"report.pdf", "report 2.pdf"}), "report 3.pdf");
  EXPECT_EQ(resolve("Photos 3", {"Photos 3"}), "Photos 4");
  EXPECT_EQ(resolve("Report 2", {"Report 2"}), "Report 3");
  EXPECT_EQ(resolve(" 5", {" 5"}), " 5 2") << "a space first is no numbering";
  EXPECT_EQ(resolve("x +7", {"x +7"}), "x 8");
  EXPECT_EQ(resolve("x -7", {"x -7"}), "x -7 2");
}

TEST(FileNameResolver, ALongRunOfNumberedNamesCostsFewLookups) {
  // The plain name has to be taken too, or it would be returned without a search.
  std::set<std::string> taken{"x"};
  for (int k = 2; k <= 100'000; ++k) taken.insert("x " + std::to_string(k));
  int lookups = 0;
  const auto lookUp = [&](const std::string& candidate) {
    ++lookups;
    return taken.count(candidate) > 0;
  };
  EXPECT_EQ(FileNameResolver::uniqueName("x", lookUp), "x 100001");
  // Doubling the step past the run and then halving back takes about 17 lookups each way for
  // 100,000 names.
  EXPECT_LE(lookups, 40) << "about twice the logarithm of the run, not its length";

  // With gaps the name is still free and never below the first number.
  taken = {"x", "x 2", "x 3", "x 5"};
  const auto name = FileNameResolver::uniqueName("x", lookUp);
  EXPECT_EQ(taken.count(name), 0u);
  EXPECT_TRUE(name == "x 4" || name == "x 6") << name;
}

TEST(FileNameResolver, HugeNumbersDoNotOverflow) {
  using Numbering = std::pair<std::string, std::int64_t>;
  // Returns the base and the next number to try. Numbers up to 1000000000000000 are continued;
  // from there on the digits count as part of the name and numbering restarts at 2. That keeps the
  // increment away from 9223372036854775807, where adding one would overflow, and from digits that
  // do not fit 64 bits at all.
  EXPECT_EQ(FileNameResolver::numbering("a 9223372036854775807"), (Numbering{"a 9223372036854775807", 2}));
  EXPECT_EQ(FileNameResolver::numbering("a 99999999999999999999"), (Numbering{"a 99999999999999999999", 2}));
  EXPECT_EQ(FileNameResolver::numbering("a 1000000000000000"), (Numbering{"a", 1000000000000001}));
  EXPECT_EQ(FileNameResolver::numbering("a 1000000000000001"), (Numbering{"a 1000000000000001", 2}));
  const std::string name = "a 9223372036854775807";
  EXPECT_EQ(FileNameResolver::uniqueName(name, [&](const std::string& c) { return c == name; }),
            "a 9223372036854775807 2");
}

}  // namespace
}  // namespace jx
