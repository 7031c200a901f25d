#pragma once
// The keychain of the TLS identity as files: one PKCS#8 PEM private key per label (mode 0600) and the
// certificates of each key, kept per public-key hash, all inside one folder of mode 0700.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Expected.h"
#include "platform/crypto/Certificate.h"
#include "platform/crypto/Digest.h"
#include "platform/crypto/Keys.h"

namespace jx::crypto {

// Keychain outcomes: 0 is success, negative values are the keychain's own, positive values are errno.
using KeychainStatus = std::int32_t;
inline constexpr KeychainStatus kKeychainSuccess = 0;
inline constexpr KeychainStatus kKeychainParameterInvalid = -50;
inline constexpr KeychainStatus kKeychainDuplicateItem = -25299;
inline constexpr KeychainStatus kKeychainItemNotFound = -25300;
inline constexpr KeychainStatus kKeychainDecodeFailed = -26275;

// The readable message of a status; nullopt when there is none.
std::optional<std::string> keychainStatusMessage(KeychainStatus status);

// SHA-1 of the key's external representation: the name under which its certificates are kept.
std::optional<Sha1Digest> publicKeyHash(const PublicKey& key);

class Keychain {
 public:
  explicit Keychain(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // The private key stored under `label`, or nullopt when there is none.
  Expected<std::optional<PrivateKey>, KeychainStatus> findKey(std::string_view label) const;
  // Makes a P-256 key and stores it under `label`. An existing key is never replaced: when another
  // process stored one first, that key is returned. The error is a readable message.
  Expected<PrivateKey, std::string> createKey(std::string_view label) const;

  // Every certificate kept for the public-key hash (empty when there is none).
  Expected<std::vector<Certificate>, KeychainStatus> findCertificates(const Sha1Digest& keyHash) const;
  // Keeps a certificate under the hash of its public key.
  KeychainStatus addCertificate(const Certificate& certificate) const;
  // Removes one certificate kept for the hash; kKeychainItemNotFound when none is left.
  KeychainStatus deleteCertificate(const Sha1Digest& keyHash) const;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path keyPath(std::string_view label) const;
  std::filesystem::path certificateFolder(const Sha1Digest& keyHash) const;
  std::filesystem::path folder_;
};

}  // namespace jx::crypto
