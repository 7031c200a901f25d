#pragma once
// An X.509 version 3 certificate for one of our P-256 keys, written byte by byte in DER and signed with
// that key (ECDSA with SHA-256). It is its own issuer and not a certificate authority.

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/Random.h"
#include "platform/crypto/Certificate.h"
#include "platform/crypto/Keys.h"

namespace jx::SelfSignedCertificate {

using Bytes = std::vector<std::uint8_t>;
using WallTime = std::chrono::system_clock::time_point;

class Failure : public std::runtime_error {
 public:
  enum class Kind { signing, publicKey, encoding };

  static Failure signing(const std::string& message);
  static Failure publicKey();
  static Failure encoding();

  Kind kind() const { return kind_; }

 private:
  Failure(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
  Kind kind_;
};

// The certificate of `key` for `commonName` (and `dnsNames` as subject alternative names, when any),
// valid from `notBefore` for `days` days. Throws Failure.
crypto::Certificate make(const crypto::PrivateKey& key, std::string_view commonName,
                         const std::vector<std::string>& dnsNames, WallTime notBefore, int days, SecureRandom& random);

// DER building blocks, all lengths definite and minimal.
namespace der {
Bytes length(std::size_t length);
Bytes element(std::uint8_t tag, std::span<const std::uint8_t> contents);
Bytes objectIdentifier(std::span<const std::uint64_t> arcs);
Bytes integer(std::span<const std::uint8_t> bigEndianMagnitude);
// UTCTime up to the year 2049, GeneralizedTime from 2050; whole seconds, UTC.
Bytes time(WallTime when);
Bytes extension(std::span<const std::uint64_t> oid, bool critical, std::span<const std::uint8_t> value);
}  // namespace der

// 16 random bytes whose first byte is odd and below 0x80: a positive serial without a leading zero.
std::array<std::uint8_t, 16> randomSerial(SecureRandom& random);

}  // namespace jx::SelfSignedCertificate
