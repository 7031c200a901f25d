#pragma once
// X.509 certificates as the platform holds them, and a private key paired with its certificate.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/Keys.h"

namespace jx::crypto {

struct CertificateHandle;

class Certificate {
 public:
  using WallTime = std::chrono::system_clock::time_point;

  // nullopt when the bytes are not one well-formed DER certificate.
  static std::optional<Certificate> fromDer(std::span<const std::uint8_t> der);
  // The first certificate of a PEM text; nullopt when there is none.
  static std::optional<Certificate> fromPem(std::string_view pem);

  std::vector<std::uint8_t> der() const;
  std::string pem() const;
  std::optional<PublicKey> publicKey() const;
  std::optional<WallTime> notBefore() const;
  std::optional<WallTime> notAfter() const;

  // What tests and diagnostics look at.
  long version() const;  // 2 for X.509 version 3
  std::vector<std::uint8_t> issuerDer() const;
  std::vector<std::uint8_t> subjectDer() const;
  // The serial number's big-endian magnitude; nullopt when it is negative.
  std::optional<std::vector<std::uint8_t>> serialNumber() const;
  // Each extension's whole DER encoding, in certificate order.
  std::vector<std::vector<std::uint8_t>> extensionsDer() const;
  // True when the certificate's signature verifies with `key`.
  bool isSignedBy(const PublicKey& key) const;

  const CertificateHandle& handle() const { return *handle_; }
  explicit Certificate(std::shared_ptr<const CertificateHandle> handle) : handle_(std::move(handle)) {}

 private:
  std::shared_ptr<const CertificateHandle> handle_;
};

// A private key with the certificate of its public half: what a TLS server presents.
struct TlsIdentity {
  PrivateKey key;
  Certificate certificate;
};

// The identity when `certificate` holds the public half of `key`; nullopt otherwise.
std::optional<TlsIdentity> pairIdentity(const PrivateKey& key, const Certificate& certificate);

}  // namespace jx::crypto
