#pragma once
// The OpenSSL objects behind the crypto layer's types; for code inside src/platform only.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "platform/crypto/Certificate.h"
#include "platform/crypto/Keys.h"

namespace jx::crypto {

struct KeyHandle {
  explicit KeyHandle(EVP_PKEY* key) : pkey(key) {}
  ~KeyHandle() { EVP_PKEY_free(pkey); }
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  EVP_PKEY* pkey;
};

struct CertificateHandle {
  explicit CertificateHandle(X509* certificate) : x509(certificate) {}
  ~CertificateHandle() { X509_free(x509); }
  CertificateHandle(const CertificateHandle&) = delete;
  CertificateHandle& operator=(const CertificateHandle&) = delete;
  X509* x509;
};

// Takes a new reference to `x509` (the caller keeps its own).
Certificate certificateFromX509(X509* x509);

// The oldest error of this thread's OpenSSL error queue as text (or `fallback`); empties the queue.
std::string takeOpenSslError(const char* fallback = "unknown error");

}  // namespace jx::crypto
