/*
 * Stores private keys and certificates as PEM files; an object holds nothing but the folder path,
 * so the file system is the only shared state. A key is found by its label. A certificate is found
 * through the SHA-1 hash of its public key, which names a subfolder, and its file is named by the
 * SHA-256 of its DER form. New files go through one exclusive create step that reports EEXIST for
 * a taken name: key creation then loads the stored key, and adding a certificate reports a
 * duplicate.
 */
#include "platform/crypto/Keychain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace jx::crypto {

namespace fs = std::filesystem;

namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Labels become file names, so only plain names are taken.
bool isPlainLabel(std::string_view label) {
  // Refusing a leading dot also rules out "." and "..", and the set below has no slash, so a label
  // cannot lead out of the folder. The longest label gives a key file name of 128 + 8 = 136
  // characters and a temporary name of 144.
  if (label.empty() || label.size() > 128 || label.front() == '.') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

// Creates the folder and its parents; the keychain's own folders are always 0700.
KeychainStatus makePrivateFolder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return error.value();
  // create_directories leaves the mode of an existing folder alone and applies the umask to a new
  // one, so the last folder of the path gets its mode explicitly.
  if (::chmod(folder.c_str(), 0700) != 0) return errno;
  return kKeychainSuccess;
}

Expected<std::string, KeychainStatus> readFile(const fs::path& path) {
  // With O_NOFOLLOW the open fails when the last component is a symbolic link, so a link put in
  // place of a key or certificate is not read.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return Unexpected(static_cast<KeychainStatus>(errno));
  std::string content;
  char buffer[4096];
  while (true) {
    ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return Unexpected(static_cast<KeychainStatus>(errno));
    if (count == 0) break;
    content.append(buffer, static_cast<std::size_t>(count));
  }
  return content;
}

// write may take only part of the bytes, so the loop drops what was taken and goes on with the
// rest. Success is reported only after fsync, which lets createExclusively link the file into
// place knowing that its content was flushed.
KeychainStatus writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t count = ::write(fd, bytes.data(), bytes.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return errno;
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return ::fsync(fd) == 0 ? kKeychainSuccess : errno;
}

void syncFolder(const fs::path& folder) {
  Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

// Writes `bytes` to a new file at `path` with `mode`; EEXIST when something is there already. The file
// appears whole or not at all: it is written under a temporary name and linked into place.
KeychainStatus createExclusively(const fs::path& path, std::string_view bytes, mode_t mode) {
  // The temporary file sits in the target's own folder because a hard link cannot cross file
  // systems. Its leading dot keeps it out of certificateFiles: "a.key.pem" is written as
  // ".a.key.pem." plus six random characters.
  std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  Descriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) return errno;
  // fchmod is not subject to the umask, and it runs before the link, so the final name never shows
  // a file with another mode.
  KeychainStatus status = ::fchmod(fd.get(), mode) == 0 ? writeAll(fd.get(), bytes) : errno;
  // link fails with EEXIST when the name is taken, where a plain rename would replace the file.
  // The temporary name is removed afterwards in either case.
  if (status == kKeychainSuccess && ::link(temporary.c_str(), path.c_str()) != 0) status = errno;
  ::unlink(temporary.c_str());
  // The new name is an entry of the folder, so the folder is flushed as well. A failure here is
  // not reported, as the file is already in place.
  if (status == kKeychainSuccess) syncFolder(path.parent_path());
  return status;
}

std::vector<fs::path> certificateFiles(const fs::path& folder, std::error_code& error) {
  std::vector<fs::path> files;
  // A folder that cannot be opened sets `error` and yields no files; an error midway ends the loop
  // with a partial list. Callers therefore check `error` before using the result.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    auto name = it->path().filename().string();
    if (name.ends_with(".pem") && !name.starts_with(".")) files.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the first certificate listed by findCertificates
  // the one deleteCertificate removes.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

std::optional<std::string> keychainStatusMessage(KeychainStatus status) {
  switch (status) {
    case kKeychainSuccess:
      return "No error.";
    case kKeychainParameterInvalid:
      return "One or more parameters passed to a function were not valid.";
    case kKeychainDuplicateItem:
      return "The specified item already exists in the keychain.";
    case kKeychainItemNotFound:
      return "The specified item could not be found in the keychain.";
    case kKeychainDecodeFailed:
      return "Unable to decode the provided data.";
    default:
      // Positive values are errno codes and always get a text; an unlisted negative value has
      // none. createKey dereferences the result because it passes only listed or positive values.
      if (status > 0) return std::string(std::strerror(status));
      return std::nullopt;
  }
}

std::optional<Sha1Digest> publicKeyHash(const PublicKey& key) {
  auto point = key.externalRepresentation();
  if (!point) return std::nullopt;
  return sha1(*point);
}

fs::path Keychain::keyPath(std::string_view label) const {
  return folder_ / (std::string(label) + ".key.pem");
}

fs::path Keychain::certificateFolder(const Sha1Digest& keyHash) const {
  return folder_ / "certificates" / lowerHex(keyHash);
}

Expected<std::optional<PrivateKey>, KeychainStatus> Keychain::findKey(std::string_view label) const {
  if (!isPlainLabel(label)) return Unexpected(kKeychainParameterInvalid);
  auto pem = readFile(keyPath(label));
  if (!pem) {
    // A missing file is a normal answer, an empty optional; other read failures are errors.
    if (pem.error() == ENOENT) return std::optional<PrivateKey>();
    return Unexpected(pem.error());
  }
  auto key = PrivateKey::fromPkcs8Pem(*pem);
  // The secret text is wiped before the decode result is checked, so both outcomes leave the
  // string cleared.
  OPENSSL_cleanse(pem->data(), pem->size());
  if (!key) return Unexpected(kKeychainDecodeFailed);
  return std::optional<PrivateKey>(std::move(*key));
}

Expected<PrivateKey, std::string> Keychain::createKey(std::string_view label) const {
  if (!isPlainLabel(label)) return Unexpected(*keychainStatusMessage(kKeychainParameterInvalid));
  if (auto status = makePrivateFolder(folder_); status != kKeychainSuccess)
    return Unexpected(*keychainStatusMessage(status));
  auto key = PrivateKey::generateP256();
  if (!key) return key;
  std::string pem = key->pkcs8Pem();
  auto status = createExclusively(keyPath(label), pem, 0600);
  OPENSSL_cleanse(pem.data(), pem.size());
  // Another caller stored a key after this one was generated. The new key is dropped and the
  // stored one loaded, which is complete because files appear whole.
  if (status == EEXIST) {
    auto existing = findKey(label);
    if (existing && existing->has_value()) return std::move(**existing);
    // If the stored key vanished again before it could be read, the outcome is "not found";
    // otherwise the read error is passed on.
    status = existing ? kKeychainItemNotFound : existing.error();
  }
  if (status != kKeychainSuccess) return Unexpected(*keychainStatusMessage(status));
  return key;
}

Expected<std::vector<Certificate>, KeychainStatus> Keychain::findCertificates(const Sha1Digest& keyHash) const {
  std::error_code error;
  auto files = certificateFiles(certificateFolder(keyHash), error);
  if (error == std::errc::no_such_file_or_directory) return std::vector<Certificate>();
  if (error) return Unexpected(static_cast<KeychainStatus>(error.value()));
  std::vector<Certificate> certificates;
  for (const auto& file : files) {
    auto pem = readFile(file);
    if (!pem) return Unexpected(pem.error());
    auto certificate = Certificate::fromPem(*pem);
    // One file that cannot be decoded fails the whole call; no partial list is returned.
    if (!certificate) return Unexpected(kKeychainDecodeFailed);
    certificates.push_back(std::move(*certificate));
  }
  return certificates;
}

KeychainStatus Keychain::addCertificate(const Certificate& certificate) const {
  auto key = certificate.publicKey();
  auto hash = key ? publicKeyHash(*key) : std::nullopt;
  if (!hash) return kKeychainParameterInvalid;
  auto folder = certificateFolder(*hash);
  if (auto status = makePrivateFolder(folder); status != kKeychainSuccess) return status;
  // The name depends on the certificate's content, so adding the same one twice meets EEXIST,
  // while different certificates of one key lie side by side.
  auto status = createExclusively(folder / (lowerHex(sha256(certificate.der())) + ".pem"), certificate.pem(), 0644);
  return status == EEXIST ? kKeychainDuplicateItem : status;
}

KeychainStatus Keychain::deleteCertificate(const Sha1Digest& keyHash) const {
  std::error_code error;
  auto folder = certificateFolder(keyHash);
  auto files = certificateFiles(folder, error);
  if (error == std::errc::no_such_file_or_directory) return kKeychainItemNotFound;
  if (error) return error.value();
  if (files.empty()) return kKeychainItemNotFound;
  // Only the first file by name goes, without being decoded, so an unreadable certificate can be
  // deleted too. To clear a key's certificates, repeat the call until it returns
  // kKeychainItemNotFound.
  if (::unlink(files.front().c_str()) != 0) return errno;
  syncFolder(folder);
  return kKeychainSuccess;
}

}  // namespace jx::crypto
