/*
 * Wraps OpenSSL's X509 objects: reads them from DER or PEM, writes them back, exposes their fields
 * and checks signatures and key pairs. A Certificate shares one handle between its copies, and its
 * methods only read from it. OpenSSL failures become nullopt, false or empty results, and several
 * methods also clear the thread's error queue, so that a later OpenSSL call there does not find a
 * stale error.
 */
#include "platform/crypto/Certificate.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <ctime>

#include "platform/crypto/OpenSslHandles.h"

namespace jx::crypto {

namespace {

// Called with null, an i2d function only measures. Called again, it writes and moves the pointer
// it was given past the end, which is why a separate cursor is passed. Empty when the object
// cannot be encoded.
template <class T, int (*Encode)(const T*, unsigned char**)>
std::vector<std::uint8_t> encodeDer(const T* object) {
  int length = Encode(object, nullptr);
  if (length <= 0) return {};
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
  unsigned char* cursor = bytes.data();
  Encode(object, &cursor);
  return bytes;
}

std::optional<Certificate::WallTime> wallTime(const ASN1_TIME* time) {
  std::tm fields{};
  if (!time || ASN1_TIME_to_tm(time, &fields) != 1) return std::nullopt;
  // Certificate times are in UTC. timegm reads the fields so, where mktime would shift them by the
  // local time zone.
  return std::chrono::system_clock::from_time_t(timegm(&fields));
}

}  // namespace

// Takes a further reference for the handle, so the caller keeps the one it had.
Certificate certificateFromX509(X509* x509) {
  X509_up_ref(x509);
  return Certificate(std::make_shared<CertificateHandle>(x509));
}

std::optional<Certificate> Certificate::fromDer(std::span<const std::uint8_t> der) {
  const unsigned char* cursor = der.data();
  X509* x509 = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  if (!x509) {
    ERR_clear_error();
    return std::nullopt;
  }
  auto handle = std::make_shared<CertificateHandle>(x509);
  // d2i_X509 stops after the first certificate and leaves the cursor there, so a cursor short of
  // the end means more bytes followed.
  if (cursor != der.data() + der.size()) return std::nullopt;  // trailing bytes
  return Certificate(std::move(handle));
}

std::optional<Certificate> Certificate::fromPem(std::string_view pem) {
  // The BIO reads `pem` in place without copying it, which is enough as it does not outlive this
  // call.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  X509* x509 = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!x509) {
    ERR_clear_error();
    return std::nullopt;
  }
  return Certificate(std::make_shared<CertificateHandle>(x509));
}

std::vector<std::uint8_t> Certificate::der() const {
  return encodeDer<X509, i2d_X509>(handle_->x509);
}

std::string Certificate::pem() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), handle_->x509) != 1) return {};
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  // The memory belongs to the BIO and goes with it, so the text is copied out by its length.
  return std::string(data, static_cast<std::size_t>(size));
}

std::optional<PublicKey> Certificate::publicKey() const {
  EVP_PKEY* key = X509_get0_pubkey(handle_->x509);
  if (!key) {
    ERR_clear_error();
    return std::nullopt;
  }
  // get0 only lends the key. The extra reference lets the PublicKey outlive this certificate.
  EVP_PKEY_up_ref(key);
  return PublicKey(std::make_shared<KeyHandle>(key));
}

std::optional<Certificate::WallTime> Certificate::notBefore() const {
  return wallTime(X509_get0_notBefore(handle_->x509));
}

std::optional<Certificate::WallTime> Certificate::notAfter() const {
  return wallTime(X509_get0_notAfter(handle_->x509));
}

long Certificate::version() const {
  return X509_get_version(handle_->x509);
}

std::vector<std::uint8_t> Certificate::issuerDer() const {
  return encodeDer<X509_NAME, i2d_X509_NAME>(X509_get_issuer_name(handle_->x509));
}

std::vector<std::uint8_t> Certificate::subjectDer() const {
  return encodeDer<X509_NAME, i2d_X509_NAME>(X509_get_subject_name(handle_->x509));
}

// ASN.1 integers keep their sign in the type and the magnitude in the data, so a negative number
// would look positive from its bytes alone.
std::optional<std::vector<std::uint8_t>> Certificate::serialNumber() const {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(handle_->x509);
  if (ASN1_STRING_type(serial) == V_ASN1_NEG_INTEGER) return std::nullopt;
  const unsigned char* data = ASN1_STRING_get0_data(serial);
  return std::vector<std::uint8_t>(data, data + ASN1_STRING_length(serial));
}

std::vector<std::vector<std::uint8_t>> Certificate::extensionsDer() const {
  std::vector<std::vector<std::uint8_t>> extensions;
  for (int i = 0; i < X509_get_ext_count(handle_->x509); ++i)
    extensions.push_back(encodeDer<X509_EXTENSION, i2d_X509_EXTENSION>(X509_get_ext(handle_->x509, i)));
  return extensions;
}

bool Certificate::isSignedBy(const PublicKey& key) const {
  // X509_verify gives 1 for a match, 0 for a mismatch and a negative value for an error; the last
  // two both count as false. Only the signature is tested, not the validity dates or the issuer's
  // name.
  bool verified = X509_verify(handle_->x509, key.handle().pkey) == 1;
  ERR_clear_error();
  return verified;
}

// Compares the key's public half with the certificate's. The identity holds copies of both
// arguments.
std::optional<TlsIdentity> pairIdentity(const PrivateKey& key, const Certificate& certificate) {
  bool matches = X509_check_private_key(certificate.handle().x509, key.handle().pkey) == 1;
  ERR_clear_error();
  if (!matches) return std::nullopt;
  return TlsIdentity{key, certificate};
}

}  // namespace jx::crypto
