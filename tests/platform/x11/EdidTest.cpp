// The EDID base block: identity, the monitor name descriptor and what is not an EDID.

#include <gtest/gtest.h>

#include "fakes/EdidBytes.h"
#include "platform/x11/Edid.h"

namespace jx {
namespace {

TEST(Edid, ReadsIdentityAndMonitorName) {
  const DisplayIdentity dell{0x10AC, 0xA0C4, 0x4C4C3135};
  struct Case {
    std::string_view name;
    std::string expected;
  };
  for (const Case& c : {Case{"DELL U2720Q", "DELL U2720Q"}, Case{"ABCDEFGHIJKLM", "ABCDEFGHIJKLM"}, Case{"", ""},
                        Case{"  Padded  ", "Padded"}}) {
    auto info = parseEdid(test::edidBlock(dell, c.name));
    ASSERT_TRUE(info) << c.name;
    EXPECT_EQ(info->identity, dell);
    EXPECT_EQ(info->name, c.expected) << c.name;
  }
  EXPECT_EQ(edidVendorLetters(dell.vendor), "DEL");
  EXPECT_EQ(edidVendorLetters(0x4A58), "RRX");
  EXPECT_EQ(edidVendorLetters(0), "");
}

TEST(Edid, NameComesOnlyFromADisplayDescriptorTaggedAsName) {
  auto block = test::edidBlock({1, 2, 3}, "Studio");
  // Unprintable bytes in the name are dropped.
  block[72 + 6] = 0x07;
  EXPECT_EQ(parseEdid(block)->name, "Sudio");
  // A timing descriptor whose fourth byte happens to be 0xFC is not a name.
  auto timing = test::edidBlock({1, 2, 3});
  timing[54 + 3] = 0xFC;
  EXPECT_EQ(parseEdid(timing)->name, "");
  // A serial-number text descriptor is not a name either.
  auto serialText = test::edidBlock({1, 2, 3}, "Serial");
  serialText[72 + 3] = 0xFF;
  EXPECT_EQ(parseEdid(serialText)->name, "");
}

TEST(Edid, RefusesWhatIsNotABaseBlock) {
  auto block = test::edidBlock({0x10AC, 1, 2}, "Name");
  EXPECT_FALSE(parseEdid(std::span(block).first(127)));
  EXPECT_FALSE(parseEdid({}));
  auto wrongHeader = block;
  wrongHeader[7] = 0xFF;
  EXPECT_FALSE(parseEdid(wrongHeader));
  // Extension blocks after the base block are allowed and ignored.
  auto extended = block;
  extended.resize(256, 0xAB);
  EXPECT_EQ(parseEdid(extended), parseEdid(block));
}

}  // namespace
}  // namespace jx
