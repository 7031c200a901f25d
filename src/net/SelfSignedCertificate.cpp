/*
 * Builds an X.509 version 3 certificate for a P-256 key directly in DER and signs it with that
 * same key. The der functions each return a complete tag, length and contents, and make nests
 * these from the inside out, because an outer length is known only once its contents are. The part
 * to be signed is encoded once; those exact bytes are signed and then embedded in the certificate.
 * The result is parsed back before it is returned, and make reports its own failures by throwing
 * Failure.
 */
#include "net/SelfSignedCertificate.h"

#include <cstdio>
#include <ctime>
#include <initializer_list>

#include "net/TextBytes.h"

namespace jx::SelfSignedCertificate {

namespace {

constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kBitString = 0x03;
constexpr std::uint8_t kOctetString = 0x04;
constexpr std::uint8_t kObjectIdentifier = 0x06;
constexpr std::uint8_t kUtf8String = 0x0C;
constexpr std::uint8_t kUtcTime = 0x17;
constexpr std::uint8_t kGeneralizedTime = 0x18;
// SEQUENCE and SET carry the 0x20 bit, which marks an element made of other elements: 0x10 becomes
// 0x30 and 0x11 becomes 0x31.
constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kSet = 0x31;
// Context-specific tags: 0x80 plus the field number, plus 0x20 when other elements are inside.
// Number 0 wraps the version and number 3 the extensions; 0x82 below is number 2, plain contents.
constexpr std::uint8_t kContext0 = 0xA0;
constexpr std::uint8_t kContext3 = 0xA3;
constexpr std::uint8_t kDnsName = 0x82;

constexpr std::uint64_t kCommonName[] = {2, 5, 4, 3};
constexpr std::uint64_t kBasicConstraints[] = {2, 5, 29, 19};
constexpr std::uint64_t kKeyUsage[] = {2, 5, 29, 15};
constexpr std::uint64_t kExtendedKeyUsage[] = {2, 5, 29, 37};
constexpr std::uint64_t kSubjectAltName[] = {2, 5, 29, 17};
constexpr std::uint64_t kServerAuth[] = {1, 3, 6, 1, 5, 5, 7, 3, 1};
constexpr std::uint64_t kEcdsaWithSha256[] = {1, 2, 840, 10045, 4, 3, 2};
constexpr std::uint64_t kEcPublicKey[] = {1, 2, 840, 10045, 2, 1};
constexpr std::uint64_t kPrime256v1[] = {1, 2, 840, 10045, 3, 1, 7};

// The spans often point into temporaries, which live until the end of the calling expression. The
// bytes are copied here, so the list must not be kept beyond the call.
Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes out;
  for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes constructed(std::uint8_t tag, std::initializer_list<std::span<const std::uint8_t>> children) {
  return der::element(tag, concat(children));
}

Bytes bitString(std::span<const std::uint8_t> bytes) {
  // A BIT STRING starts with the number of unused bits in its last byte, which is zero for whole
  // bytes.
  const std::uint8_t noUnusedBits[] = {0x00};
  return der::element(kBitString, concat({noUnusedBits, bytes}));
}

// An X.509 name is a sequence of sets of type and value pairs; this one has a single pair, the
// common name.
Bytes name(std::string_view commonName) {
  return constructed(kSequence,
                     {constructed(kSet, {constructed(kSequence, {der::objectIdentifier(kCommonName),
                                                                 der::element(kUtf8String, bytesOf(commonName))})})});
}

Bytes extensions(const std::vector<std::string>& dnsNames) {
  // An empty SEQUENCE: "not a certificate authority" is the default value, and DER leaves defaults
  // out.
  const std::uint8_t notCertificateAuthority[] = {0x30, 0x00};
  // A BIT STRING of two content bytes: seven unused bits, then 0x80, whose top bit is
  // digitalSignature.
  const std::uint8_t digitalSignatureOnly[] = {0x03, 0x02, 0x07, 0x80};
  Bytes list =
      concat({der::extension(kBasicConstraints, true, notCertificateAuthority),
              der::extension(kKeyUsage, true, digitalSignatureOnly),
              der::extension(kExtendedKeyUsage, false, constructed(kSequence, {der::objectIdentifier(kServerAuth)}))});
  // X.509 does not allow an empty list of alternative names, so without names the whole extension
  // is left out.
  if (!dnsNames.empty()) {
    Bytes names;
    for (const auto& dnsName : dnsNames) {
      auto entry = der::element(kDnsName, bytesOf(dnsName));
      names.insert(names.end(), entry.begin(), entry.end());
    }
    auto extension = der::extension(kSubjectAltName, false, der::element(kSequence, names));
    list.insert(list.end(), extension.begin(), extension.end());
  }
  return constructed(kContext3, {der::element(kSequence, list)});
}

}  // namespace

Failure Failure::signing(const std::string& message) {
  return Failure(Kind::signing, "The certificate could not be signed: " + message);
}

Failure Failure::publicKey() {
  return Failure(Kind::publicKey, "The key's public half could not be read.");
}

Failure Failure::encoding() {
  return Failure(Kind::encoding, "The certificate came out unreadable.");
}

namespace der {

// Below 128 the length is its own byte. Above that, a first byte of 0x80 plus the number of digits
// precedes the big-endian digits: 300 becomes 82 01 2C.
Bytes length(std::size_t length) {
  if (length < 128) return {static_cast<std::uint8_t>(length)};
  Bytes digits;
  for (; length > 0; length >>= 8) digits.insert(digits.begin(), static_cast<std::uint8_t>(length & 0xFF));
  digits.insert(digits.begin(), static_cast<std::uint8_t>(0x80 | digits.size()));
  return digits;
}

Bytes element(std::uint8_t tag, std::span<const std::uint8_t> contents) {
  Bytes out{tag};
  auto size = length(contents.size());
  out.insert(out.end(), size.begin(), size.end());
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

Bytes objectIdentifier(std::span<const std::uint64_t> arcs) {
  // The first two arcs share one byte, so fewer than two cannot be encoded. This throws
  // std::invalid_argument, not a Failure.
  if (arcs.size() < 2 || 40 * arcs[0] + arcs[1] > 255) throw std::invalid_argument("malformed object identifier");
  Bytes contents{static_cast<std::uint8_t>(40 * arcs[0] + arcs[1])};
  for (auto arc : arcs.subspan(2)) {
    // Base 128, most significant group first, with the high bit set on every byte but the last:
    // 840 is 6 * 128 + 72 and becomes 86 48.
    Bytes groups{static_cast<std::uint8_t>(arc & 0x7F)};
    for (arc >>= 7; arc > 0; arc >>= 7) groups.insert(groups.begin(), static_cast<std::uint8_t>(0x80 | (arc & 0x7F)));
    contents.insert(contents.end(), groups.begin(), groups.end());
  }
  return element(kObjectIdentifier, contents);
}

Bytes integer(std::span<const std::uint8_t> bigEndianMagnitude) {
  auto first = bigEndianMagnitude.begin();
  while (first != bigEndianMagnitude.end() && *first == 0) ++first;
  Bytes contents(first, bigEndianMagnitude.end());
  // DER integers are signed and as short as possible. A leading 00 keeps a value with its top bit
  // set positive, so 80 becomes 00 80; zero or empty input becomes a single 00.
  if (contents.empty() || (contents.front() & 0x80)) contents.insert(contents.begin(), 0x00);
  return element(kInteger, contents);
}

Bytes time(WallTime when) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
  std::tm fields{};
  gmtime_r(&seconds, &fields);
  int year = fields.tm_year + 1900;
  char text[32];
  // X.509 wants UTCTime with a two-digit year through 2049 and GeneralizedTime with four digits
  // from 2050: "49" followed by the rest, then "2050".
  bool utcTime = year <= 2049;
  if (utcTime)
    std::snprintf(text, sizeof text, "%02d", year % 100);
  else
    std::snprintf(text, sizeof text, "%04d", year);
  std::string value = text;
  std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02dZ", fields.tm_mon + 1, fields.tm_mday, fields.tm_hour,
                fields.tm_min, fields.tm_sec);
  value += text;
  return element(utcTime ? kUtcTime : kGeneralizedTime, bytesOf(value));
}

Bytes extension(std::span<const std::uint64_t> oid, bool critical, std::span<const std::uint8_t> value) {
  const std::uint8_t booleanTrue[] = {0x01, 0x01, 0xFF};
  return constructed(
      kSequence,
      {objectIdentifier(oid), critical ? std::span<const std::uint8_t>(booleanTrue) : std::span<const std::uint8_t>(),
       element(kOctetString, value)});
}

}  // namespace der

std::array<std::uint8_t, 16> randomSerial(SecureRandom& random) {
  std::array<std::uint8_t, 16> serial{};
  random.fill(std::as_writable_bytes(std::span(serial)));
  // Clears the top and lowest bits, then adds one: FF becomes 7F and 00 becomes 01. The first byte
  // is thus never zero and never above 7F, so der::integer neither strips nor pads it and the
  // serial stays 16 bytes long.
  serial[0] = static_cast<std::uint8_t>((serial[0] & 0x7E) + 1);
  return serial;
}

// The key must be on the P-256 curve, since the algorithm and curve identifiers written below are
// fixed.
crypto::Certificate make(const crypto::PrivateKey& key, std::string_view commonName,
                         const std::vector<std::string>& dnsNames, WallTime notBefore, int days, SecureRandom& random) {
  auto publicKey = key.publicKey();
  auto point = publicKey ? publicKey->externalRepresentation() : std::nullopt;
  if (!point) throw Failure::publicKey();

  auto subject = name(commonName);
  // Widened before multiplying, because the seconds of more than 24,855 days do not fit a 32-bit
  // int.
  auto notAfter = notBefore + std::chrono::seconds(std::int64_t{days} * 86'400);
  // Used inside the signed part and again beside the signature; X.509 requires the two to be
  // identical.
  auto signatureAlgorithm = constructed(kSequence, {der::objectIdentifier(kEcdsaWithSha256)});
  // Versions count from zero, so 2 means version 3, which extensions require.
  const std::uint8_t version3[] = {2};
  // X.509 fixes this order: version, serial, algorithm, issuer, validity, subject, key,
  // extensions. The same name stands as issuer and subject, which makes the certificate
  // self-issued.
  auto tbs = constructed(
      kSequence,
      {constructed(kContext0, {der::integer(version3)}), der::integer(randomSerial(random)), signatureAlgorithm,
       subject, constructed(kSequence, {der::time(notBefore), der::time(notAfter)}), subject,
       constructed(kSequence,
                   {constructed(kSequence, {der::objectIdentifier(kEcPublicKey), der::objectIdentifier(kPrime256v1)}),
                    bitString(*point)}),
       extensions(dnsNames)});

  // Covers the whole element with its tag and length. Encoding it again for the certificate would
  // draw a new serial and break the signature.
  auto signature = key.signSha256(tbs);
  if (!signature) throw Failure::signing(signature.error().empty() ? "unknown error" : signature.error());

  // Parsing the finished bytes turns an encoding the library cannot read into a Failure here,
  // before a caller tries to use it.
  auto certificate =
      crypto::Certificate::fromDer(constructed(kSequence, {tbs, signatureAlgorithm, bitString(*signature)}));
  if (!certificate) throw Failure::encoding();
  return std::move(*certificate);
}

}  // namespace jx::SelfSignedCertificate
