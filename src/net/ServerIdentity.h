#pragma once
// The TLS identity of the encrypted ports: a lasting P-256 key in the keychain and a self-signed
// certificate for it, renewed well before it expires, plus the key's fingerprint.

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/Random.h"
#include "platform/crypto/Certificate.h"
#include "platform/crypto/Keychain.h"

namespace jx::ServerIdentity {

using WallTime = std::chrono::system_clock::time_point;

// The label of the system's key.
inline constexpr std::string_view kLabel = "com.quillfen.jx.tls";

class Failure : public std::runtime_error {
 public:
  enum class Kind { keychain, key };

  static Failure keychain(const std::string& action, crypto::KeychainStatus status);
  static Failure key(const std::string& message);

  Kind kind() const { return kind_; }

 private:
  Failure(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
  Kind kind_;
};

struct Result {
  crypto::TlsIdentity identity;
  std::string fingerprint;  // 64 lower-case hexadecimal digits
};

// Finds or makes the key labelled `label` and a certificate for it that stays valid for more than 30
// days after `now`. Keychain work of all callers in the process is serialised. Throws Failure, or
// SelfSignedCertificate::Failure when a new certificate cannot be made.
Result obtain(const crypto::Keychain& keychain, SecureRandom& random, std::string_view label,
              std::string_view commonName, const std::vector<std::string>& dnsNames, WallTime now);

// True when the certificate expires more than 30 days after `now`.
bool isFresh(const crypto::Certificate& certificate, WallTime now);

}  // namespace jx::ServerIdentity
