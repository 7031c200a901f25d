/*
 * Pins down the two display preset lists, one with hiDPI set and one without, along with what is
 * derived from them: ids, size limits, range labels and symbol names. Both lists hold the same 20
 * devices at indexes 0 to 19 and their own five common sizes at 20 to 24, and several tests pick
 * presets by these indexes, so reordering a list breaks more than the table that spells it out.
 * Symbol lookup goes through a SymbolImages object, which the tests replace with a fixed set of
 * names, or point at the resource folder to check real files.
 */
#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

#include "displays/DisplayPreset.h"
#include "support/TestSupport.h"

namespace jx {
namespace {

using Family = DisplayPreset::Family;

// A system that knows exactly these symbols.
class KnownSymbols final : public SymbolImages {
 public:
  // An empty set is allowed and stands for a system that knows no symbols.
  explicit KnownSymbols(std::set<std::string> names) : names_(std::move(names)) {}
  // The path is made up from the symbol and need not exist on disk; only whether a value comes
  // back matters to the fallback.
  std::optional<std::filesystem::path> iconFor(std::string_view symbol) const override {
    if (!names_.count(std::string(symbol))) return std::nullopt;
    return std::filesystem::path(std::string(symbol) + ".svg");
  }

 private:
  std::set<std::string> names_;
};

TEST(DisplayPreset, BothListsHoldTheDevicesThenTheCommonSizes) {
  struct Expected {
    const char* name;
    Family family;
    std::int64_t width, height;
  };
  // The order counts as well as the contents, since the check compares entry by entry.
  const Expected devices[] = {
      {"MacBook Neo", Family::mac, 1204, 753},
      {"MacBook Air 13-inch", Family::mac, 1280, 832},
      {"MacBook Air 15-inch", Family::mac, 1440, 932},
      {"MacBook Pro 14-inch", Family::mac, 1512, 982},
      {"MacBook Pro 16-inch", Family::mac, 1728, 1117},
      {"iMac 24-inch", Family::mac, 2240, 1260},
      {"Studio Display", Family::mac, 2560, 1440},
      {"iPad Pro 13-inch", Family::iPad, 1376, 1032},
      {"iPad Pro 11-inch", Family::iPad, 1210, 834},
      {"iPad Air 13-inch", Family::iPad, 1366, 1024},
      {"iPad Air 11-inch \u00B7 iPad", Family::iPad, 1180, 820},
      {"iPad mini", Family::iPad, 1158, 756},
      {"iPhone Duo (Closed)", Family::iPhone, 891, 699},
      {"iPhone Duo (Partially Open)", Family::iPhone, 939, 639},
      {"iPhone Duo (Open)", Family::iPhone, 1217, 939},
      {"iPhone 18 Pro Max", Family::iPhone, 1434, 660},
      {"iPhone 18 Pro \u00B7 iPhone 17", Family::iPhone, 1311, 603},
      {"iPhone Air", Family::iPhone, 1368, 630},
      {"iPhone 17e", Family::iPhone, 1266, 585},
      {"iPhone 16", Family::iPhone, 1278, 589},
  };
  // Only the tail differs between the lists: WXGA and WXGA+ appear here alone, Ultrawide and 4K in
  // the standard list alone.
  const Expected retinaCommon[] = {{"720p", Family::common, 1280, 720},
                                   {"WXGA", Family::common, 1280, 800},
                                   {"WXGA+", Family::common, 1440, 900},
                                   {"1080p", Family::common, 1920, 1080},
                                   {"1440p", Family::common, 2560, 1440}};
  const Expected standardCommon[] = {{"720p", Family::common, 1280, 720},
                                     {"1080p", Family::common, 1920, 1080},
                                     {"1440p", Family::common, 2560, 1440},
                                     {"Ultrawide", Family::common, 3440, 1440},
                                     {"4K", Family::common, 3840, 2160}};
  // Taking the array by reference to exactly five entries lets the compiler refuse a table of
  // another length, which would break the 20 + 5 split below. The ASSERT leaves only this lambda,
  // so a wrong size in one list still lets the other be checked.
  auto check = [&](const std::vector<DisplayPreset>& list, bool hiDPI, const Expected (&common)[5]) {
    ASSERT_EQ(list.size(), 25u);
    for (std::size_t i = 0; i < 25; ++i) {
      // Index 19 is the last device and index 20 is common[0].
      const Expected& e = i < 20 ? devices[i] : common[i - 20];
      const DisplayPreset& preset = list[i];
      EXPECT_EQ(preset.name, e.name) << i;
      EXPECT_EQ(preset.family, e.family) << e.name;
      EXPECT_EQ(preset.width, e.width) << e.name;
      EXPECT_EQ(preset.height, e.height) << e.name;
      EXPECT_EQ(preset.hiDPI, hiDPI) << e.name;
      EXPECT_EQ(preset.device.has_value(), i < 20) << e.name;
      if (preset.device) {
        EXPECT_EQ(preset.device->name, e.name);
      }
    }
  };
  check(DisplayPreset::retina(), true, retinaCommon);
  check(DisplayPreset::standard(), false, standardCommon);
  // Half of 1179 is 589.5, and the preset says 589, so the device's own pixel height cannot be
  // recovered by doubling the points.
  EXPECT_EQ(DisplayPreset::retina()[19].device->pixelHeight, 1179);  // 589 points: the half pixel is dropped
  // The same address twice means callers may keep references and pointers into the list.
  EXPECT_EQ(&DisplayPreset::retina(), &DisplayPreset::retina());   // built once
}

TEST(DisplayPreset, IdsAreUniqueWithinEachListAndDifferByDensity) {
  // The id joins name, size and density. 1080p is the second common size in the standard list (20
  // + 1) but the fourth in the retina list (20 + 3).
  EXPECT_EQ(DisplayPreset::standard()[21].id(), "1080p|1920x1080@1x");
  EXPECT_EQ(DisplayPreset::retina()[23].id(), "1080p|1920x1080@2x");
  for (const auto* list : {&DisplayPreset::retina(), &DisplayPreset::standard()}) {
    std::set<std::string> ids;
    for (const auto& preset : *list) ids.insert(preset.id());
    EXPECT_EQ(ids.size(), list->size());
  }
  // For a device the name and width agree across the lists, so the density has to be part of both
  // the id and the equality.
  for (std::size_t i = 0; i < 20; ++i) {
    const auto& retina = DisplayPreset::retina()[i];
    const auto& standard = DisplayPreset::standard()[i];
    EXPECT_EQ(retina.name, standard.name);
    EXPECT_EQ(retina.width, standard.width);
    EXPECT_NE(retina.id(), standard.id());
    EXPECT_NE(retina, standard);
  }
  // 25 + 25 entries stay 50 only if equality tells the two densities of a device apart; otherwise
  // the 20 shared devices would collapse and leave 30.
  std::unordered_set<DisplayPreset> all(DisplayPreset::retina().begin(), DisplayPreset::retina().end());
  all.insert(DisplayPreset::standard().begin(), DisplayPreset::standard().end());
  EXPECT_EQ(all.size(), 50u);
}

TEST(DisplayPreset, SizeLimitsAndRangeLabels) {
  auto retina = DisplayPreset::SizeLimits::fromPresets(DisplayPreset::retina());
  auto standard = DisplayPreset::SizeLimits::fromPresets(DisplayPreset::standard());
  // Each bound is taken on its own, so the smallest pair is no real preset: 891 comes from iPhone
  // Duo (Closed), which is 699 high, and 585 from iPhone 17e, which is 1266 wide.
  EXPECT_EQ(retina, (DisplayPreset::SizeLimits{{891, 2560}, {585, 1440}}));
  EXPECT_EQ(standard, (DisplayPreset::SizeLimits{{891, 3840}, {585, 2160}}));
  EXPECT_EQ(retina.rangeLabel(), "891 \u00D7 585 to 2560 \u00D7 1440");
  EXPECT_EQ(standard.rangeLabel(), "891 \u00D7 585 to 3840 \u00D7 2160");
  // Both ends belong to the range: 891 is inside and 890 is not, and 1441 is one past the largest
  // height.
  EXPECT_TRUE(retina.width.contains(891));
  EXPECT_FALSE(retina.width.contains(890));
  EXPECT_FALSE(retina.height.contains(1441));
}

TEST(DisplayPreset, SymbolsFallBackToTheFamilyWhenTheSystemLacksThem) {
  KnownSymbols everything({"laptopcomputer", "desktopcomputer", "display", "ipad.landscape", "iphone.landscape",
                           "iphone.duo", "iphone.duo.open.partial.portrait", "iphone.duo.open.landscape"});
  // Lacks the desktop symbol and the iphone.duo ones, so those devices must fall back while the
  // others keep their own symbol.
  KnownSymbols older({"laptopcomputer", "display", "ipad.landscape", "iphone.landscape"});
  KnownSymbols nothing({});
  const auto& list = DisplayPreset::retina();
  struct Case {
    // An index into the retina list; the three names are the symbols expected from the three
    // systems above.
    std::size_t index;
    const char *withAll, *withOlder, *withNothing;
  } cases[] = {
      {0, "laptopcomputer", "laptopcomputer", "laptopcomputer"},
      {5, "desktopcomputer", "laptopcomputer", "laptopcomputer"},  // iMac: the Mac family's fallback
      {6, "display", "display", "laptopcomputer"},
      {12, "iphone.duo", "iphone.landscape", "iphone.landscape"},
      {13, "iphone.duo.open.partial.portrait", "iphone.landscape", "iphone.landscape"},
      {7, "ipad.landscape", "ipad.landscape", "ipad.landscape"},
      {20, "display", "display", "display"},  // a common size has no device
  };
  // With no known symbols the family's fallback still comes back, so systemImage can return a name
  // the system has no picture for.
  for (const auto& c : cases) {
    EXPECT_EQ(list[c.index].systemImage(everything), c.withAll) << list[c.index].name;
    EXPECT_EQ(list[c.index].systemImage(older), c.withOlder) << list[c.index].name;
    EXPECT_EQ(list[c.index].systemImage(nothing), c.withNothing) << list[c.index].name;
  }
}

// The fallback is the last resort, so each family's must exist as a real file in the resource
// folder.
TEST(DisplayPreset, BundledIconsCoverEveryFallback) {
  BundledSymbolImages bundled(test::sourceDir() / "resources");
  for (auto family : {Family::mac, Family::iPad, Family::iPhone, Family::common}) {
    auto icon = bundled.iconFor(fallbackSymbol(family));
    ASSERT_TRUE(icon) << fallbackSymbol(family);
    EXPECT_TRUE(std::filesystem::is_regular_file(*icon));
  }
  // An unknown name, a name that climbs out of the folder and an empty name all give no icon
  // instead of a path.
  EXPECT_FALSE(bundled.iconFor("no.such.symbol"));
  EXPECT_FALSE(bundled.iconFor("../icons/display"));
  EXPECT_FALSE(bundled.iconFor(""));
}

// The raw values are matched whole and with their case: "mac" is not "Mac", and "Common" is not
// "Common Sizes".
TEST(DisplayPreset, FamiliesByRawValue) {
  const std::pair<Family, const char*> families[] = {
      {Family::mac, "Mac"}, {Family::iPad, "iPad"}, {Family::iPhone, "iPhone"}, {Family::common, "Common Sizes"}};
  for (const auto& [family, raw] : families) {
    EXPECT_EQ(rawValue(family), raw);
    EXPECT_EQ(familyFromRawValue(raw), family);
  }
  EXPECT_FALSE(familyFromRawValue("mac"));
  EXPECT_FALSE(familyFromRawValue("Common"));
  EXPECT_EQ(fallbackSymbol(Family::iPhone), "iphone.landscape");
}

}  // namespace
}  // namespace jx
