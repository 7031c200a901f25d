/*
 * Checks that a key fingerprint is the 64-digit lowercase hex SHA-256 of a P-256 key's
 * uncompressed public point, whether it is asked of the public key, of a certificate or of a
 * chain. The expected text comes from openssl and sha256sum run in a temporary folder, so the
 * tests need a shell with those tools.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/Files.h"
#include "platform/crypto/Certificate.h"
#include "protocol/KeyFingerprint.h"
#include "support/TestSupport.h"

namespace jx {
namespace {

// A P-256 key and a certificate for it made by the command line tool, so the fingerprint is checked
// against an independent reading of the same key.
struct KeyAndCertificate {
  crypto::PrivateKey key;
  crypto::Certificate certificate;
  std::string expectedFingerprint;
};

KeyAndCertificate makeWithCommandLine() {
  test::TempFolder folder;
  // Quoted because the folder path is pasted into shell command lines.
  auto dir = test::shellQuote(folder.path().string());
  auto made = test::runCommand("cd " + dir +
                               " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out key.pem"
                               " && openssl req -new -x509 -days 3 -subj /CN=fingerprint -key key.pem -out cert.pem"
                               " 2>&1");
  // An ASSERT cannot be used in a function that returns a value, so a failed run is recorded here
  // with its output, and stderr is part of that output because of the 2>&1.
  EXPECT_EQ(made.exitCode, 0) << made.output;
  // The uncompressed point is the last 65 bytes of the DER SubjectPublicKeyInfo.
  auto digest =
      test::runCommand("cd " + dir + " && openssl pkey -in key.pem -pubout -outform DER | tail -c 65 | sha256sum");
  auto key = crypto::PrivateKey::fromPkcs8Pem(*readWholeFile(folder.path() / "key.pem").value());
  auto certificate = crypto::Certificate::fromPem(*readWholeFile(folder.path() / "cert.pem").value());
  if (!key || !certificate) throw std::runtime_error("openssl output unreadable");
  // sha256sum prints the digest followed by a file name column; the first 64 characters are the
  // digest alone.
  return {*key, *certificate, digest.output.substr(0, 64)};
}

TEST(KeyFingerprint, KeyAndCertificateGiveTheSameIndependentlyComputedText) {
  auto made = makeWithCommandLine();
  auto ofKey = KeyFingerprint::fingerprintOfKey(*made.key.publicKey());
  ASSERT_TRUE(ofKey);
  EXPECT_EQ(*ofKey, made.expectedFingerprint);
  EXPECT_EQ(ofKey->size(), 64u);
  EXPECT_EQ(ofKey->find_first_not_of("0123456789abcdef"), std::string::npos);

  EXPECT_EQ(KeyFingerprint::fingerprintOfCertificate(made.certificate), ofKey);
  // Parsing the certificate again from its own DER must not change the fingerprint.
  EXPECT_EQ(KeyFingerprint::fingerprintOfCertificate(*crypto::Certificate::fromDer(made.certificate.der())), ofKey);
}

TEST(KeyFingerprint, TrustUsesTheLeafAndAnEmptyChainHasNone) {
  auto leaf = makeWithCommandLine();
  auto issuer = makeWithCommandLine();
  std::vector<crypto::Certificate> chain{leaf.certificate, issuer.certificate};
  EXPECT_EQ(KeyFingerprint::fingerprintOfTrust(chain), leaf.expectedFingerprint);
  // Two equal keys would let the leaf check above pass even if the issuer had been used.
  EXPECT_NE(leaf.expectedFingerprint, issuer.expectedFingerprint);
  EXPECT_EQ(KeyFingerprint::fingerprintOfTrust({}), std::nullopt);
}

}  // namespace
}  // namespace jx
