/*
 * Narrows a chain to its first certificate, that to its public key and the key to a hash, passing
 * nullopt up from whichever step fails. Certificates that share a key therefore share a
 * fingerprint.
 */
#include "protocol/KeyFingerprint.h"

#include "platform/crypto/Digest.h"

namespace jx::KeyFingerprint {

std::optional<std::string> fingerprintOfKey(const crypto::PublicKey& key) {
  auto representation = key.externalRepresentation();
  if (!representation) return std::nullopt;
  return crypto::lowerHex(crypto::sha256(*representation));
}

std::optional<std::string> fingerprintOfCertificate(const crypto::Certificate& certificate) {
  auto key = certificate.publicKey();
  if (!key) return std::nullopt;
  return fingerprintOfKey(*key);
}

std::optional<std::string> fingerprintOfTrust(std::span<const crypto::Certificate> chain) {
  if (chain.empty()) return std::nullopt;
  return fingerprintOfCertificate(chain.front());
}

}  // namespace jx::KeyFingerprint
