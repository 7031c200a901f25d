#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "net/SelfSignedCertificate.h"
#include "support/TestSupport.h"

namespace jx::SelfSignedCertificate {
namespace {

using namespace std::chrono_literals;

Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

Bytes ascii(std::uint8_t tag, std::string_view text) {
  Bytes out(text.size() + 2);
  out[0] = tag;
  out[1] = static_cast<std::uint8_t>(text.size());
  std::copy(text.begin(), text.end(), out.begin() + 2);
  return out;
}

WallTime utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  return std::chrono::system_clock::from_time_t(timegm(&fields));
}

bool contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

TEST(Der, BuildingBlocks) {
  struct Case {
    const char* what;
    Bytes actual;
    Bytes expected;
  };
  const std::uint8_t zeros[] = {0, 0};
  const std::uint8_t high[] = {0x80};
  const std::uint8_t leadingZero[] = {0x00, 0x01, 0x02};
  const std::uint64_t ecdsaWithSha256[] = {1, 2, 840, 10045, 4, 3, 2};
  const std::uint64_t subjectAltName[] = {2, 5, 29, 17};
  const std::uint64_t basicConstraints[] = {2, 5, 29, 19};
  const std::uint8_t emptySequence[] = {0x30, 0x00};
  const Case cases[] = {
      {"length 0", der::length(0), hex("00")},
      {"length 127", der::length(127), hex("7F")},
      {"length 128", der::length(128), hex("81 80")},
      {"length 255", der::length(255), hex("81 FF")},
      {"length 256", der::length(256), hex("82 01 00")},
      {"length 65536", der::length(65536), hex("83 01 00 00")},
      {"integer of nothing", der::integer({}), hex("02 01 00")},
      {"integer of zeros", der::integer(zeros), hex("02 01 00")},
      {"integer with high bit", der::integer(high), hex("02 02 00 80")},
      {"integer with leading zero", der::integer(leadingZero), hex("02 02 01 02")},
      {"ecdsa-with-SHA256", der::objectIdentifier(ecdsaWithSha256), hex("06 08 2A 86 48 CE 3D 04 03 02")},
      {"subjectAltName", der::objectIdentifier(subjectAltName), hex("06 03 55 1D 11")},
      {"critical extension", der::extension(basicConstraints, true, emptySequence),
       hex("30 0C 06 03 55 1D 13 01 01 FF 04 02 30 00")},
      {"last UTCTime", der::time(utc(2049, 12, 31, 23, 59, 59) + 900ms), ascii(0x17, "491231235959Z")},
      {"first GeneralizedTime", der::time(utc(2050, 1, 1)), ascii(0x18, "20500101000000Z")},
      {"two-digit year 2000", der::time(utc(2000, 1, 2, 3, 4, 5)), ascii(0x17, "000102030405Z")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
}

TEST(SelfSignedCertificate, SerialsArePositiveSixteenByteNumbers) {
  test::DeterministicRandom random(7);
  bool sawHighSource = false;
  for (int i = 0; i < 2000; ++i) {
    auto serial = randomSerial(random);
    EXPECT_EQ(serial[0] & 1, 1);
    EXPECT_LT(serial[0], 0x80);
    sawHighSource |= serial[0] == 0x7F;
  }
  EXPECT_TRUE(sawHighSource) << "0xFE and 0xFF map to the largest first byte";
}

class NewCertificate : public ::testing::Test {
 protected:
  crypto::PrivateKey key = *crypto::PrivateKey::generateP256();
  test::DeterministicRandom random{3};
};

TEST_F(NewCertificate, ExtensionsAreWrittenAsSpecifiedWithAndWithoutNames) {
  const Bytes basicConstraints = hex("30 0C 06 03 55 1D 13 01 01 FF 04 02 30 00");
  const Bytes keyUsage = hex("30 0E 06 03 55 1D 0F 01 01 FF 04 04 03 02 07 80");
  const Bytes extKeyUsage = hex("30 13 06 03 55 1D 25 04 0C 30 0A 06 08 2B 06 01 05 05 07 03 01");

  auto bare = make(key, "Vellumar Redozo on test", {}, utc(2030, 1, 1), 397, random);
  EXPECT_EQ(bare.version(), 2) << "X.509 version 3";
  EXPECT_EQ(bare.extensionsDer(), (std::vector<Bytes>{basicConstraints, keyUsage, extKeyUsage}));

  auto named = make(key, "Vellumar Redozo on test", {"host.local", "b"}, utc(2030, 1, 1), 397, random);
  Bytes names = ascii(0x82, "host.local");
  auto second = ascii(0x82, "b");
  names.insert(names.end(), second.begin(), second.end());
  Bytes altName = hex("30 18 06 03 55 1D 11 04 11 30 0F");
  altName.insert(altName.end(), names.begin(), names.end());
  EXPECT_EQ(named.extensionsDer(), (std::vector<Bytes>{basicConstraints, keyUsage, extKeyUsage, altName}));
}

TEST_F(NewCertificate, IsItsOwnIssuerAndVerifiesWithItsOwnKey) {
  auto certificate = make(key, "Vellumar Redozo on test", {}, utc(2030, 1, 1), 397, random);
  EXPECT_EQ(certificate.issuerDer(), certificate.subjectDer());
  EXPECT_TRUE(contains(certificate.subjectDer(), ascii(0x0C, "Vellumar Redozo on test")));
  EXPECT_TRUE(certificate.isSignedBy(*key.publicKey()));
  EXPECT_FALSE(certificate.isSignedBy(*crypto::PrivateKey::generateP256()->publicKey()));
  EXPECT_EQ(certificate.publicKey()->externalRepresentation(), key.publicKey()->externalRepresentation());

  test::DeterministicRandom same(3);
  auto serial = randomSerial(same);
  EXPECT_EQ(certificate.serialNumber(), Bytes(serial.begin(), serial.end()));

  // An independent reading by the command line tool.
  test::TempFolder folder;
  auto path = folder.path() / "cert.pem";
  std::ofstream(path) << certificate.pem();
  auto text = test::runCommand("openssl x509 -noout -text -in " + test::shellQuote(path.string()));
  EXPECT_EQ(text.exitCode, 0);
  for (auto expected : {"Version: 3 (0x2)", "ecdsa-with-SHA256", "CA:FALSE", "Digital Signature",
                        "TLS Web Server Authentication", "Subject: CN = Vellumar Redozo on test"})
    EXPECT_NE(text.output.find(expected), std::string::npos) << expected << "\n" << text.output;
}

TEST_F(NewCertificate, ValidityAcrossTheTimeEncodings) {
  auto now = utc(2031, 5, 6, 7, 8, 9);
  auto usual = make(key, "n", {}, now - 24h, 397, random);
  EXPECT_EQ(usual.notBefore(), now - 24h);
  EXPECT_EQ(usual.notAfter(), now + 396 * 24h);

  auto endsIn2050 = make(key, "n", {}, utc(2049, 6, 1), 397, random);
  EXPECT_EQ(endsIn2050.notBefore(), utc(2049, 6, 1));
  EXPECT_EQ(endsIn2050.notAfter(), utc(2049, 6, 1) + 397 * 24h);
  EXPECT_TRUE(contains(endsIn2050.der(), ascii(0x18, "20500703000000Z")));
  EXPECT_TRUE(contains(endsIn2050.der(), ascii(0x17, "490601000000Z")));
}

TEST_F(NewCertificate, LongCommonNameUsesLongFormLength) {
  std::string longName(200, 'x');
  auto certificate = make(key, longName, {}, utc(2030, 1, 1), 1, random);
  Bytes expected(longName.size() + 3);
  expected[0] = 0x0C;
  expected[1] = 0x81;
  expected[2] = 200;
  std::copy(longName.begin(), longName.end(), expected.begin() + 3);
  EXPECT_TRUE(contains(certificate.subjectDer(), expected));
}

TEST(SelfSignedCertificate, FailureDescriptions) {
  EXPECT_STREQ(Failure::signing("bad").what(), "The certificate could not be signed: bad");
  EXPECT_STREQ(Failure::publicKey().what(), "The key's public half could not be read.");
  EXPECT_STREQ(Failure::encoding().what(), "The certificate came out unreadable.");
}

}  // namespace
}  // namespace jx::SelfSignedCertificate
