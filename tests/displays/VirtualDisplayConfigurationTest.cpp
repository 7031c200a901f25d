/*
 * Checks how a virtual display configuration turns into what the display layer needs: identity
 * numbers, a descriptor with pixel limits and modes, labels, a physical size and rounded
 * positions. The tests build their configurations from one helper with a fixed id and name, then
 * vary size, density, slot or rate, and compare the results with tables of expected values. Sizes
 * are held in points, so a HiDPI display doubles them when pixels are asked for. The limits are
 * tested together with the descriptor, because a configuration with a problem must yield that same
 * problem in place of a descriptor. No test needs a display, a clock or another test's state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>

#include "displays/VirtualDisplayConfiguration.h"

namespace jx {
namespace {

using Configuration = VirtualDisplayConfiguration;

// Keeps the id and name fixed so that a difference between two results comes from the arguments
// alone. The expected names in the descriptor table rest on this fixed name, and the equality test
// relies on two calls with the same arguments giving equal values.
Configuration make(std::int64_t width, std::int64_t height, bool hiDPI, std::int64_t slot = 1, double rate = 60) {
  Configuration configuration;
  configuration.id = *Uuid::parse("6F1C1B9E-2B0A-4C39-9E0B-3C1A2F4D5E60");
  configuration.name = "Virtual Display 1";
  configuration.width = width;
  configuration.height = height;
  configuration.hiDPI = hiDPI;
  configuration.slot = slot;
  configuration.refreshRate = rate;
  return configuration;
}

TEST(VirtualDisplayConfiguration, IdentityVectors) {
  // Computed apart from this code: FNV-1a 64 of the key, bits 32..47 and 0..31, lowest bit set.
  struct Case {
    Configuration configuration;
    // In the first row, bits 32..47 of the hash are 0x87C0 and bits 0..31 are 0xBE3484B4. Setting
    // the lowest bit gives 0x87C1 and 0xBE3484B5, which also means that neither number can be
    // zero.
    std::uint32_t product, serial;
  } cases[] = {
      {make(1920, 1080, false), 0x87C1, 0xBE3484B5},  // the worked example, hash 0x43d987c0be3484b4
      {make(1920, 1080, false, 2), 0x8AC1, 0xBE3489CD},
      {make(3840, 2160, false), 0x8C4D, 0xC3FE1B13},  // key ends in "|wider"
      {make(3840, 2160, true), 0xC277, 0x123CC6CF},   // Retina: no suffix
      {make(1280, 800, true), 0xCED3, 0x31EF4DDD},
  };
  for (const auto& c : cases) {
    auto identity = c.configuration.displayIdentity();
    EXPECT_EQ(identity.productNumber, c.product) << c.configuration.sizeLabel();
    EXPECT_EQ(identity.serialNumber, c.serial) << c.configuration.sizeLabel();
  }
  // Name, rate, placement and position take no part.
  auto renamed = make(1920, 1080, false);
  renamed.name = "Other";
  renamed.refreshRate = 120;
  renamed.lastPosition = Configuration::Position{5, 5};
  EXPECT_EQ(renamed.displayIdentity(), make(1920, 1080, false).displayIdentity());
}

TEST(VirtualDisplayConfiguration, DescriptorTable) {
  struct Case {
    Configuration configuration;
    // The limits count pixels while the modes count points, so 1280 x 800 HiDPI has limits of 2560
    // x 1600 and a mode of 1280 x 800. The standard 3840 row is special: a mode one pixel wider
    // comes first and the exact one second, and the width limit is 3841 to admit both. The modes
    // are compared as a list, so their order counts.
    std::uint32_t maxWide, maxHigh;
    std::vector<JXDisplayMode> modes;
  } cases[] = {
      {make(1920, 1080, false), 1920, 1080, {{1920, 1080, 60}}},
      {make(1280, 800, true, 1, 120), 2560, 1600, {{1280, 800, 120}}},
      {make(3840, 2160, false, 1, 59.94), 3841, 2160, {{3841, 2160, 59.94}, {3840, 2160, 59.94}}},
      {make(3840, 2160, true), 7680, 4320, {{3840, 2160, 60}}},
  };
  for (const auto& c : cases) {
    auto descriptor = c.configuration.makeDescriptor();
    ASSERT_TRUE(descriptor) << c.configuration.sizeLabel();
    EXPECT_EQ(descriptor->name, "Virtual Display 1");
    EXPECT_EQ(descriptor->maxPixelsWide, c.maxWide) << c.configuration.sizeLabel();
    EXPECT_EQ(descriptor->maxPixelsHigh, c.maxHigh) << c.configuration.sizeLabel();
    EXPECT_EQ(descriptor->modes, c.modes) << c.configuration.sizeLabel();
    EXPECT_EQ(descriptor->hiDPI, c.configuration.hiDPI);
    EXPECT_EQ(descriptor->vendorID, 0x4A58u);
    EXPECT_EQ(descriptor->productID, c.configuration.displayIdentity().productNumber);
    EXPECT_EQ(descriptor->serialNumber, c.configuration.displayIdentity().serialNumber);
    EXPECT_EQ(descriptor->sizeInMillimeters, c.configuration.sizeInMillimeters());
  }
}

TEST(VirtualDisplayConfiguration, LabelsAndPhysicalSize) {
  EXPECT_EQ(make(1920, 1080, false).sizeLabel(), "1920 \u00D7 1080");
  EXPECT_EQ(make(1920, 1080, true).sizeLabel(), "1920 \u00D7 1080 HiDPI");
  // The label cuts the fraction off and does not round: 59.94 gives 59 and 119.999 gives 119. The
  // 1e30 row lies far beyond a 64-bit integer, so formatting by way of such an integer could not
  // print it.
  struct Rate {
    double rate;
    const char* label;
  } rates[] = {{60, "60 Hz"}, {59.94, "59 Hz"}, {119.999, "119 Hz"}, {0.5, "0 Hz"}, {1e30, "1000000000000000019884624838656 Hz"}};
  for (const auto& r : rates) EXPECT_EQ(make(1920, 1080, false, 1, r.rate).refreshRateLabel(), r.label);

  // Both densities share one physical size because it follows from the points: 1920 x 25.4 / 110
  // is 443.345 mm, and 1080 x 25.4 / 110 is 249.382 mm.
  auto standard = make(1920, 1080, false).sizeInMillimeters();
  EXPECT_NEAR(standard.width, 443.345, 0.001);
  EXPECT_NEAR(standard.height, 249.382, 0.001);
  auto retina = make(1920, 1080, true).sizeInMillimeters();
  EXPECT_DOUBLE_EQ(retina.width, standard.width);
  EXPECT_DOUBLE_EQ(retina.height, standard.height);
}

// Values that don't fit have fixed results too: 1e300 and -1e300 stop at the ends of the 64-bit
// range, and a NaN coordinate becomes 0 without disturbing the other one. Converting such doubles
// straight to an integer would be undefined behaviour.
TEST(VirtualDisplayConfiguration, PositionsRoundHalvesAwayFromZero) {
  struct Case {
    double x, y;
    std::int64_t rx, ry;
  } cases[] = {{10.5, -10.5, 11, -11}, {10.4, -10.4, 10, -10}, {-3.5, 2.5, -4, 3}, {0.49999, -0.5, 0, -1},
               {1e300, -1e300, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()},
               {NAN, 7, 0, 7}};
  for (const auto& c : cases)
    EXPECT_EQ(Configuration::Position::fromPoint(c.x, c.y), (Configuration::Position{c.rx, c.ry})) << c.x << "," << c.y;
}

TEST(VirtualDisplayConfiguration, SizesAndRatesBeyondTheLimitsAreRefusedBeforeTheDescriptor) {
  using Problem = Configuration::Problem;
  // Both ends of the size range are allowed, and so is a rate of exactly 1000. The row with the
  // largest 64-bit width is HiDPI, where doubling it for the pixel limit would overflow, so the
  // size has to be refused before that arithmetic. NaN needs its own row because each ordered
  // comparison with it is false.
  struct Case {
    std::int64_t width, height;
    bool hiDPI;
    double rate;
    std::optional<Problem> problem;
  } cases[] = {
      {891, 585, false, 60, std::nullopt},           // the smallest preset sizes
      {3840, 2160, true, 60, std::nullopt},          // the largest, in either density
      {890, 585, false, 60, Problem::sizeOutsideLimits},
      {3841, 2160, false, 60, Problem::sizeOutsideLimits},
      {1920, 2161, false, 60, Problem::sizeOutsideLimits},
      {-1920, 1080, false, 60, Problem::sizeOutsideLimits},
      {std::numeric_limits<std::int64_t>::max(), 1080, true, 60, Problem::sizeOutsideLimits},
      {1920, 1080, false, 0, Problem::refreshRateOutOfRange},
      {1920, 1080, false, -60, Problem::refreshRateOutOfRange},
      {1920, 1080, false, 1000, std::nullopt},
      {1920, 1080, false, 1000.5, Problem::refreshRateOutOfRange},
      {1920, 1080, false, INFINITY, Problem::refreshRateOutOfRange},
      {1920, 1080, false, NAN, Problem::refreshRateOutOfRange},
  };
  for (const auto& c : cases) {
    auto configuration = make(c.width, c.height, c.hiDPI, 1, c.rate);
    EXPECT_EQ(configuration.problem(), c.problem) << c.width << "x" << c.height << "@" << c.rate;
    auto descriptor = configuration.makeDescriptor();
    EXPECT_EQ(descriptor.has_value(), !c.problem.has_value());
    if (!descriptor) {
      EXPECT_EQ(descriptor.error(), *c.problem);
    }
  }
  EXPECT_EQ(describe(Problem::sizeOutsideLimits), "the size is outside 891 \u00D7 585 to 3840 \u00D7 2160");
}

TEST(VirtualDisplayConfiguration, EqualityAndHashCoverEveryField) {
  auto base = make(1920, 1080, false);
  // Element 0 stays equal to the base and each later one differs from it in a single field. With
  // the positioned copy there are ten, so a field left out of the comparison would merge two of
  // them and make the set smaller. A position of {0, 0} must also differ from having no position.
  std::vector<Configuration> variants(9, base);
  variants[1].id = *Uuid::parse("00000000-0000-4000-8000-000000000001");
  variants[2].name = "Other";
  variants[3].width = 1921;
  variants[4].height = 1081;
  variants[5].hiDPI = true;
  variants[6].refreshRate = 120;
  variants[7].placement = Configuration::Placement::above;
  variants[8].slot = 2;
  auto positioned = base;
  positioned.lastPosition = Configuration::Position{0, 0};
  variants.push_back(positioned);
  std::unordered_set<Configuration> set(variants.begin(), variants.end());
  EXPECT_EQ(set.size(), variants.size());
  // A freshly built equal value has to be found, which needs equal configurations to have equal
  // hashes.
  EXPECT_EQ(set.count(make(1920, 1080, false)), 1u);
}

TEST(VirtualDisplayConfiguration, PlacementRawValues) {
  using Placement = Configuration::Placement;
  // Each raw value must lead back to its own placement. The match is exact, so "Left" with a
  // capital is turned down.
  for (auto placement : {Placement::left, Placement::right, Placement::above, Placement::below})
    EXPECT_EQ(placementFromRawValue(rawValue(placement)), placement);
  EXPECT_EQ(rawValue(Placement::above), "above");
  EXPECT_FALSE(placementFromRawValue("Left"));
  EXPECT_FALSE(placementFromRawValue(""));
}

}  // namespace
}  // namespace jx
