#pragma once
// P-256 keys: generation, PKCS#8 PEM form, the public half's external representation, ECDSA signing.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/Expected.h"

namespace jx::crypto {

struct KeyHandle;

// The public half of a key. Cheap to copy; shares the underlying key.
class PublicKey {
 public:
  // The 65-byte uncompressed point 0x04 || X || Y; nullopt when the key gives none.
  std::optional<std::vector<std::uint8_t>> externalRepresentation() const;

  const KeyHandle& handle() const { return *handle_; }

 private:
  friend class PrivateKey;
  friend class Certificate;
  explicit PublicKey(std::shared_ptr<const KeyHandle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<const KeyHandle> handle_;
};

// An elliptic-curve P-256 private key. Cheap to copy; shares the underlying key.
class PrivateKey {
 public:
  // A new random key; the error is the library's message.
  static Expected<PrivateKey, std::string> generateP256();
  // A PKCS#8 PEM private key ("BEGIN PRIVATE KEY"); anything but a P-256 key is refused.
  static Expected<PrivateKey, std::string> fromPkcs8Pem(std::string_view pem);

  // The key in PKCS#8 PEM form. It is a secret: never log it.
  std::string pkcs8Pem() const;
  std::optional<PublicKey> publicKey() const;
  // An ECDSA signature over SHA-256 of `message`, DER-encoded (X9.62); the error is the library's message.
  Expected<std::vector<std::uint8_t>, std::string> signSha256(std::span<const std::uint8_t> message) const;

  const KeyHandle& handle() const { return *handle_; }

 private:
  explicit PrivateKey(std::shared_ptr<const KeyHandle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<const KeyHandle> handle_;
};

}  // namespace jx::crypto
