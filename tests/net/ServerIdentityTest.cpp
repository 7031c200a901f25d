#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "net/SelfSignedCertificate.h"
#include "net/ServerIdentity.h"
#include "protocol/KeyFingerprint.h"
#include "support/TestSupport.h"

namespace jx::ServerIdentity {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kDay = std::chrono::hours(24);

class ServerIdentityTest : public ::testing::Test {
 protected:
  Result obtainAt(WallTime now, std::vector<std::string> dnsNames = {}) {
    return obtain(keychain, te.env().random, kLabel, "Vellumar Redozo on test", dnsNames, now);
  }
  std::vector<crypto::Certificate> storedCertificates(const Result& result) {
    return *keychain.findCertificates(*crypto::publicKeyHash(*result.identity.key.publicKey()));
  }

  test::TestEnvironment te;
  fs::path folder = te.dataPath() / "keychain";
  crypto::Keychain keychain{folder};
  WallTime start = te.clock().wallNow();
};

TEST_F(ServerIdentityTest, FirstRunMakesAPrivateKeyAndOneCertificate) {
  auto result = obtainAt(start, {"test.local"});
  struct stat info {};
  ASSERT_EQ(::stat((folder / "com.quillfen.jx.tls.key.pem").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  auto stored = storedCertificates(result);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].der(), result.identity.certificate.der());
  EXPECT_EQ(result.identity.certificate.notBefore(), std::chrono::floor<std::chrono::seconds>(start) - kDay);
  EXPECT_EQ(result.identity.certificate.notAfter(), std::chrono::floor<std::chrono::seconds>(start) + 396 * kDay);
  EXPECT_EQ(result.identity.certificate.extensionsDer().size(), 4u) << "the DNS name is in the certificate";

  EXPECT_EQ(result.fingerprint, KeyFingerprint::fingerprintOfKey(*result.identity.key.publicKey()));
  EXPECT_EQ(result.fingerprint.size(), 64u);
}

TEST_F(ServerIdentityTest, CertificateIsReusedUntilThirtyDaysAreLeft) {
  auto first = obtainAt(start);
  auto expiry = *first.identity.certificate.notAfter();
  struct Case {
    WallTime now;
    bool reused;
  };
  const Case cases[] = {
      {expiry - 31 * kDay, true},
      {expiry - 30 * kDay - 1s, true},
      {expiry - 30 * kDay, false},
  };
  for (const auto& c : cases) {
    auto before = storedCertificates(first)[0].der();
    auto again = obtainAt(c.now);
    EXPECT_EQ(again.identity.certificate.der() == before, c.reused);
    EXPECT_EQ(storedCertificates(again).size(), 1u);
    EXPECT_EQ(again.fingerprint, first.fingerprint) << "renewal keeps the key";
    if (!c.reused) {
      EXPECT_EQ(again.identity.certificate.notAfter(), std::chrono::floor<std::chrono::seconds>(c.now) + 396 * kDay);
    }
  }
}

TEST_F(ServerIdentityTest, SeveralCertificatesAreReplacedByOneNew) {
  auto first = obtainAt(start);
  auto extra = SelfSignedCertificate::make(first.identity.key, "another", {}, start, 397, te.env().random);
  ASSERT_EQ(keychain.addCertificate(extra), crypto::kKeychainSuccess);
  ASSERT_EQ(storedCertificates(first).size(), 2u);

  auto again = obtainAt(start + 1h);
  auto stored = storedCertificates(again);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_NE(stored[0].der(), first.identity.certificate.der());
  EXPECT_NE(stored[0].der(), extra.der());
  EXPECT_EQ(stored[0].der(), again.identity.certificate.der());
  EXPECT_EQ(again.fingerprint, first.fingerprint);
}

TEST_F(ServerIdentityTest, UnreadableKeychainGivesTheSentences) {
  fs::create_directories(folder);
  std::ofstream(folder / "com.quillfen.jx.tls.key.pem") << "-----BEGIN PRIVATE KEY-----\nbroken\n";
  try {
    obtainAt(start);
    FAIL() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.kind(), Failure::Kind::keychain);
    EXPECT_STREQ(failure.what(),
                 "Vellumar Redozo could not read its encryption key in the keychain: Unable to decode the provided "
                 "data.");
  }

  fs::remove(folder / "com.quillfen.jx.tls.key.pem");
  ASSERT_EQ(storedCertificates(obtainAt(start)).size(), 1u);
  for (const auto& entry : fs::recursive_directory_iterator(folder / "certificates"))
    if (entry.is_regular_file()) std::ofstream(entry.path()) << "not a certificate";
  try {
    obtainAt(start);
    FAIL() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_STREQ(failure.what(),
                 "Vellumar Redozo could not read the certificate for its encryption key in the keychain: Unable to "
                 "decode the provided data.");
  }
}

TEST_F(ServerIdentityTest, FailureDescriptions) {
  EXPECT_STREQ(Failure::keychain("read", -12345).what(),
               "Vellumar Redozo could not read its encryption key in the keychain: error -12345");
  EXPECT_STREQ(Failure::keychain("save the certificate for", EACCES).what(),
               "Vellumar Redozo could not save the certificate for its encryption key in the keychain: Permission "
               "denied");
  EXPECT_STREQ(Failure::key("unknown error").what(),
               "Vellumar Redozo could not make its encryption key: unknown error");
}

TEST_F(ServerIdentityTest, ConcurrentCallersShareOneKeyAndOneCertificate) {
  std::vector<std::string> fingerprints(4);
  std::vector<std::thread> threads;
  for (auto& fingerprint : fingerprints)
    threads.emplace_back([&] {
      test::DeterministicRandom random(reinterpret_cast<std::uintptr_t>(&fingerprint));
      fingerprint = obtain(keychain, random, kLabel, "n", {}, start).fingerprint;
    });
  for (auto& thread : threads) thread.join();
  for (const auto& fingerprint : fingerprints) EXPECT_EQ(fingerprint, fingerprints[0]);
  EXPECT_EQ(storedCertificates(obtainAt(start)).size(), 1u);
}

}  // namespace
}  // namespace jx::ServerIdentity
