/*
 * Generates, reads, writes and signs with P-256 keys through OpenSSL. Each new EVP_PKEY goes into
 * a shared KeyHandle that frees it with its last owner, so copies and the public half refer to one
 * object. Generating, reading and signing report failures as text, whereas writing the PEM form
 * throws and an unavailable public point gives nullopt.
 */
#include "platform/crypto/Keys.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "platform/crypto/OpenSslHandles.h"

namespace jx::crypto {

namespace {

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// OpenSSL reports the curve under its own name, "prime256v1", also for keys generated as "P-256".
bool isP256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  std::size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) != 1) return false;
  return std::string_view(group, length) == "prime256v1";
}

}  // namespace

std::string takeOpenSslError(const char* fallback) {
  // Reads the oldest entry, then empties the queue so that leftovers are not taken for the cause
  // of a later failure.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char text[256] = {};
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

std::optional<std::vector<std::uint8_t>> PublicKey::externalRepresentation() const {
  std::vector<std::uint8_t> point(65);
  std::size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(handle_->pkey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(),
                                      &length) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  // The prefix 0x04 marks an uncompressed point: 1 + 32 + 32 = 65 bytes.
  if (length != 65 || point[0] != 0x04) return std::nullopt;
  return point;
}

Expected<PrivateKey, std::string> PrivateKey::generateP256() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return Unexpected(takeOpenSslError());
  return PrivateKey(std::make_shared<KeyHandle>(key));
}

Expected<PrivateKey, std::string> PrivateKey::fromPkcs8Pem(std::string_view pem) {
  // The BIO reads straight from `pem` without copying it, so the text must stay alive until
  // parsing ends.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Unexpected(takeOpenSslError());
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (!key) return Unexpected(takeOpenSslError("not a private key"));
  // The handle takes ownership before the curve check, so a refused key is freed on return.
  auto handle = std::make_shared<KeyHandle>(key);
  if (!isP256(key)) return Unexpected(std::string("not an elliptic-curve P-256 key"));
  return PrivateKey(std::move(handle));
}

std::string PrivateKey::pkcs8Pem() const {
  BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), handle_->pkey, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw std::runtime_error("the key could not be written: " + takeOpenSslError());
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  // The result is an ordinary string that outlives the BIO; the caller has to wipe it, as
  // Keychain::createKey does.
  return std::string(data, static_cast<std::size_t>(size));
}

std::optional<PublicKey> PrivateKey::publicKey() const {
  if (!handle_) return std::nullopt;
  return PublicKey(handle_);
}

Expected<std::vector<std::uint8_t>, std::string> PrivateKey::signSha256(std::span<const std::uint8_t> message) const {
  std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, handle_->pkey) != 1)
    return Unexpected(takeOpenSslError());
  std::size_t length = 0;
  // Without an output buffer this call only gives the largest possible size.
  if (EVP_DigestSign(context.get(), nullptr, &length, message.data(), message.size()) != 1)
    return Unexpected(takeOpenSslError());
  std::vector<std::uint8_t> signature(length);
  if (EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) != 1)
    return Unexpected(takeOpenSslError());
  // A DER signature varies in length, so the vector is cut to what was written, for example from
  // 72 bytes to 70.
  signature.resize(length);
  return signature;
}

}  // namespace jx::crypto
