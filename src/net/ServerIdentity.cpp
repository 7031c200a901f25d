/*
 * Looks up a labelled key, then the certificates stored for the hash of its public half, and
 * reuses a lone certificate that is fresh enough. Otherwise the old certificates are deleted and a
 * new one is made, saved and paired with the same key. The fingerprint is computed from the key
 * alone, so a renewal does not change it. One lock is held for the whole sequence, so two callers
 * in the process cannot both create a key or delete each other's certificate.
 */
#include "net/ServerIdentity.h"

#include <mutex>

#include "net/SelfSignedCertificate.h"
#include "protocol/KeyFingerprint.h"

namespace jx::ServerIdentity {

namespace {

constexpr auto kFreshFor = std::chrono::seconds(2'592'000);  // 30 days
constexpr auto kBackdate = std::chrono::seconds(86'400);
// Counted from the backdated start: a new certificate has about 396 days left and is replaced by
// the first call that finds 30 or fewer, some 366 days after it was made.
constexpr int kValidDays = 397;
constexpr int kMostDeletions = 16;

std::mutex& identityLock() {
  static std::mutex lock;
  return lock;
}

// The returned reference points into `slot`, which must outlive its use. A failed lookup throws
// rather than falling through to creation, so a keychain that cannot be read does not lead to a
// second key.
const crypto::PrivateKey& findOrCreateKey(const crypto::Keychain& keychain, std::string_view label,
                                          std::optional<crypto::PrivateKey>& slot) {
  auto found = keychain.findKey(label);
  if (!found) throw Failure::keychain("read", found.error());
  if (*found) return slot.emplace(std::move(**found));
  auto created = keychain.createKey(label);
  if (!created) throw Failure::key(created.error().empty() ? "unknown error" : created.error());
  return slot.emplace(std::move(*created));
}

// Asks again until the keychain reports nothing left, as several certificates may share the key
// hash. The bound ends the loop even if deletions keep succeeding.
void deleteCertificates(const crypto::Keychain& keychain, const crypto::Sha1Digest& keyHash) {
  for (int attempt = 0; attempt < kMostDeletions; ++attempt) {
    auto status = keychain.deleteCertificate(keyHash);
    if (status == crypto::kKeychainItemNotFound) return;
    if (status != crypto::kKeychainSuccess) throw Failure::keychain("remove a certificate for", status);
  }
}

}  // namespace

Failure Failure::keychain(const std::string& action, crypto::KeychainStatus status) {
  auto message = crypto::keychainStatusMessage(status).value_or("error " + std::to_string(status));
  return Failure(Kind::keychain,
                 "Vellumar Redozo could not " + action + " its encryption key in the keychain: " + message);
}

Failure Failure::key(const std::string& message) {
  return Failure(Kind::key, "Vellumar Redozo could not make its encryption key: " + message);
}

bool isFresh(const crypto::Certificate& certificate, WallTime now) {
  auto notAfter = certificate.notAfter();
  return notAfter && *notAfter - now > kFreshFor;
}

Result obtain(const crypto::Keychain& keychain, SecureRandom& random, std::string_view label,
              std::string_view commonName, const std::vector<std::string>& dnsNames, WallTime now) {
  std::lock_guard lock(identityLock());

  std::optional<crypto::PrivateKey> slot;
  const auto& key = findOrCreateKey(keychain, label, slot);
  auto publicKey = key.publicKey();
  auto fingerprint = publicKey ? KeyFingerprint::fingerprintOfKey(*publicKey) : std::nullopt;
  auto keyHash = publicKey ? crypto::publicKeyHash(*publicKey) : std::nullopt;
  if (!fingerprint || !keyHash) throw Failure::key("its public half could not be read");

  auto certificates = keychain.findCertificates(*keyHash);
  if (!certificates) throw Failure::keychain("read the certificate for", certificates.error());

  std::optional<crypto::Certificate> certificate;
  // Several matches count as stale even when each is fresh.
  if (certificates->size() == 1 && isFresh(certificates->front(), now)) {
    certificate = certificates->front();
  } else {
    deleteCertificates(keychain, *keyHash);
    certificate = SelfSignedCertificate::make(key, commonName, dnsNames, now - kBackdate, kValidDays, random);
    if (auto status = keychain.addCertificate(*certificate); status != crypto::kKeychainSuccess)
      throw Failure::keychain("save the certificate for", status);
  }

  auto identity = crypto::pairIdentity(key, *certificate);
  if (!identity) throw Failure::keychain("pair the certificate with", crypto::kKeychainItemNotFound);
  return Result{std::move(*identity), std::move(*fingerprint)};
}

}  // namespace jx::ServerIdentity
