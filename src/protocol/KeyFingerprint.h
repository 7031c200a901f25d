#pragma once
// The short text by which a TLS identity is recognised: SHA-256 of the public key's external
// representation (for P-256 the 65-byte uncompressed point) as 64 lower-case hexadecimal digits.
// Stateless; safe on any thread.

#include <optional>
#include <span>
#include <string>

#include "platform/crypto/Certificate.h"
#include "platform/crypto/Keys.h"

namespace jx::KeyFingerprint {

// nullopt when the key gives no external representation.
std::optional<std::string> fingerprintOfKey(const crypto::PublicKey& key);
// The fingerprint of the certificate's public key; nullopt when the key cannot be taken out.
std::optional<std::string> fingerprintOfCertificate(const crypto::Certificate& certificate);
// The fingerprint of the leaf (the first certificate) of a peer's chain; nullopt for an empty chain.
std::optional<std::string> fingerprintOfTrust(std::span<const crypto::Certificate> chain);

}  // namespace jx::KeyFingerprint
