#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/crypto/Keychain.h"
#include "support/TestSupport.h"

namespace jx::crypto {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

void writeText(const fs::path& path, std::string_view text) {
  std::ofstream(path) << text;
}

std::vector<std::uint8_t> pointOf(const PrivateKey& key) {
  return *key.publicKey()->externalRepresentation();
}

TEST(Keys, PemRoundTripKeepsTheKeyAndRefusesOtherInput) {
  auto key = PrivateKey::generateP256();
  ASSERT_TRUE(key);
  auto point = pointOf(*key);
  EXPECT_EQ(point.size(), 65u);
  EXPECT_EQ(point[0], 0x04);

  auto pem = key->pkcs8Pem();
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----"));
  auto reread = PrivateKey::fromPkcs8Pem(pem);
  ASSERT_TRUE(reread);
  EXPECT_EQ(pointOf(*reread), point);

  EXPECT_FALSE(PrivateKey::fromPkcs8Pem("not a key"));
  auto edwards = test::runCommand("openssl genpkey -algorithm ED25519 2>/dev/null");
  ASSERT_EQ(edwards.exitCode, 0);
  EXPECT_FALSE(PrivateKey::fromPkcs8Pem(edwards.output)) << "only P-256 keys are ours";
}

TEST(Keys, SignatureVerifiesWithTheLibraryCommandLine) {
  auto key = PrivateKey::generateP256();
  ASSERT_TRUE(key);
  std::string message = "the bytes to be signed";
  auto signature = key->signSha256({reinterpret_cast<const std::uint8_t*>(message.data()), message.size()});
  ASSERT_TRUE(signature);

  test::TempFolder folder;
  writeText(folder.path() / "key.pem", key->pkcs8Pem());
  writeText(folder.path() / "message", message);
  std::ofstream(folder.path() / "signature", std::ios::binary)
      .write(reinterpret_cast<const char*>(signature->data()), static_cast<std::streamsize>(signature->size()));
  auto dir = test::shellQuote(folder.path().string());
  auto result = test::runCommand("cd " + dir +
                                 " && openssl pkey -in key.pem -pubout -out public.pem && openssl dgst -sha256 "
                                 "-verify public.pem -signature signature message");
  EXPECT_EQ(result.exitCode, 0) << result.output;
}

TEST(Keychain, CreatedKeyIsAPrivateFileThatIsFoundAgainAndNeverReplaced) {
  test::TempFolder root;
  Keychain keychain(root.path() / "keychain");

  auto none = keychain.findKey("com.quillfen.jx.tls");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto created = keychain.createKey("com.quillfen.jx.tls");
  ASSERT_TRUE(created) << created.error();
  auto file = root.path() / "keychain" / "com.quillfen.jx.tls.key.pem";
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(root.path() / "keychain"), 0700u);
  EXPECT_EQ(std::distance(fs::directory_iterator(root.path() / "keychain"), fs::directory_iterator()), 1)
      << "no temporary file is left behind";

  auto found = keychain.findKey("com.quillfen.jx.tls");
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ(pointOf(**found), pointOf(*created));

  // A second creation (another process got there first) keeps the stored key.
  auto again = keychain.createKey("com.quillfen.jx.tls");
  ASSERT_TRUE(again);
  EXPECT_EQ(pointOf(*again), pointOf(*created));
}

TEST(Keychain, BadLabelsAndUnreadableKeysAreErrors) {
  test::TempFolder root;
  Keychain keychain(root.path());
  for (auto label : {"", "../escape", "a/b", ".hidden"}) {
    auto found = keychain.findKey(label);
    ASSERT_FALSE(found) << label;
    EXPECT_EQ(found.error(), kKeychainParameterInvalid);
    EXPECT_FALSE(keychain.createKey(label)) << label;
  }
  EXPECT_FALSE(fs::exists(root.path().parent_path() / "escape.key.pem"));

  writeText(root.path() / "garbage.key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  auto garbage = keychain.findKey("garbage");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error(), kKeychainDecodeFailed);

  fs::create_directory(root.path() / "folder.key.pem");
  auto folder = keychain.findKey("folder");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), EISDIR);
}

TEST(Keychain, CertificatesAreKeptPerPublicKeyHash) {
  test::TempFolder root;
  Keychain keychain(root.path());
  auto key = keychain.createKey("k");
  ASSERT_TRUE(key);
  auto hash = *publicKeyHash(*key->publicKey());

  auto empty = keychain.findCertificates(hash);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(keychain.deleteCertificate(hash), kKeychainItemNotFound);

  // Two certificates of the same key, made by the command line tool.
  writeText(root.path() / "key.pem", key->pkcs8Pem());
  std::vector<Certificate> made;
  for (auto name : {"one", "two"}) {
    auto result = test::runCommand("openssl req -new -x509 -days 5 -subj /CN=" + std::string(name) + " -key " +
                                   test::shellQuote((root.path() / "key.pem").string()) + " 2>/dev/null");
    ASSERT_EQ(result.exitCode, 0);
    auto certificate = Certificate::fromPem(result.output);
    ASSERT_TRUE(certificate);
    EXPECT_EQ(keychain.addCertificate(*certificate), kKeychainSuccess);
    made.push_back(*certificate);
  }
  EXPECT_EQ(keychain.addCertificate(made[0]), kKeychainDuplicateItem);

  auto found = keychain.findCertificates(hash);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2u);

  EXPECT_EQ(keychain.deleteCertificate(hash), kKeychainSuccess);
  EXPECT_EQ(keychain.findCertificates(hash)->size(), 1u);
  EXPECT_EQ(keychain.deleteCertificate(hash), kKeychainSuccess);
  EXPECT_EQ(keychain.deleteCertificate(hash), kKeychainItemNotFound);
}

TEST(Keychain, StatusMessages) {
  EXPECT_EQ(keychainStatusMessage(kKeychainItemNotFound), "The specified item could not be found in the keychain.");
  EXPECT_EQ(keychainStatusMessage(EACCES), "Permission denied");
  EXPECT_EQ(keychainStatusMessage(-12345), std::nullopt);
}

TEST(Certificate, PairingNeedsTheMatchingKey) {
  test::TempFolder root;
  auto key = PrivateKey::generateP256();
  auto other = PrivateKey::generateP256();
  writeText(root.path() / "key.pem", key->pkcs8Pem());
  auto result = test::runCommand("openssl req -new -x509 -days 5 -subj /CN=x -key " +
                                 test::shellQuote((root.path() / "key.pem").string()) + " 2>/dev/null");
  auto certificate = Certificate::fromPem(result.output);
  ASSERT_TRUE(certificate);
  EXPECT_TRUE(pairIdentity(*key, *certificate));
  EXPECT_FALSE(pairIdentity(*other, *certificate));
  EXPECT_TRUE(Certificate::fromDer(certificate->der()));
  auto der = certificate->der();
  der.push_back(0);
  EXPECT_FALSE(Certificate::fromDer(der)) << "trailing bytes";
  EXPECT_FALSE(Certificate::fromDer(std::vector<std::uint8_t>(der.begin(), der.begin() + 20)));
}

}  // namespace
}  // namespace jx::crypto
