/*
 * Keeps the paired devices on disk as JSON, and makes and hashes their tokens. PairedDevice
 * converts one entry each way, PairedDeviceStore reads and replaces the whole list, and
 * PairedDeviceWriter moves the saves to its executor. Entries are checked one at a time on
 * loading, so a bad one does not cost the others. The writer's callers and its drain share
 * pending_ and writing_ under one mutex, which is not held during the drain's file writes.
 */
#include "server/PairedDevice.h"

#include <array>
#include <cmath>
#include <cstddef>

namespace jx {
namespace {

// Seconds from 1970-01-01 to 2001-01-01, the origin of the file's dates.
constexpr std::chrono::seconds kReferenceDateOffset{978'307'200};

// Counts whole microseconds first and drops anything finer: a time 1.5 seconds after the reference
// date becomes 1500000 and then 1.5.
double secondsSinceReferenceDate(std::chrono::system_clock::time_point time) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch() - kReferenceDateOffset);
  return static_cast<double>(micros.count()) / 1e6;
}

json::Result<std::chrono::system_clock::time_point> dateFromReferenceSeconds(double seconds) {
  // Rounding undoes the error of the binary fraction: a product of 2.9999999 becomes 3, where the
  // cast alone would cut it to 2. The range check is a negated less-than so that NaN, which fails
  // every such comparison, is refused as well.
  double micros = std::round(seconds * 1e6);
  // Beyond ±200000 years the value cannot be a pairing date and would not fit the clock.
  if (!(std::abs(micros) < 6.3e18)) return Unexpected(json::Error{"\"pairedAt\": out of range"});
  return std::chrono::system_clock::time_point(kReferenceDateOffset) +
         std::chrono::microseconds(static_cast<std::int64_t>(micros));
}

}  // namespace

json::Json PairedDevice::toJson() const {
  return json::Json{{"tokenHash", tokenHash},
                    {"name", name},
                    {"kind", std::string(rawValue(kind))},
                    {"pairedAt", secondsSinceReferenceDate(pairedAt)},
                    {"watchOnly", watchOnly}};
}

// Stops at the first key that fails, so the error names one problem even if the entry has several.
json::Result<PairedDevice> PairedDevice::fromJson(const json::Json& value) {
  auto tokenHash = json::required<std::string>(value, "tokenHash");
  if (!tokenHash) return Unexpected(tokenHash.error());
  auto name = json::required<std::string>(value, "name");
  if (!name) return Unexpected(name.error());
  auto kind = json::required<std::string>(value, "kind");
  if (!kind) return Unexpected(kind.error());
  auto seconds = json::required<double>(value, "pairedAt");
  if (!seconds) return Unexpected(seconds.error());
  auto pairedAt = dateFromReferenceSeconds(*seconds);
  if (!pairedAt) return Unexpected(pairedAt.error());
  auto watchOnly = json::optional<bool>(value, "watchOnly");
  if (!watchOnly) return Unexpected(watchOnly.error());

  PairedDevice device;
  device.tokenHash = std::move(*tokenHash);
  device.name = std::move(*name);
  device.kind = decodeRawValue<ClientKind>(*kind).value_or(ClientKind::unknown);
  device.pairedAt = *pairedAt;
  // A stored value wins over the name. Without one, "Stream link for Desk" reads as watch-only and
  // "Desk" does not. The name must already be set on the device here.
  device.watchOnly = watchOnly->value_or(device.name.starts_with(kStreamLinkNamePrefix));
  return device;
}

namespace {

// The readable entries of the file, and why each of the others was refused.
struct ReadDevices {
  std::vector<PairedDevice> devices;
  std::vector<std::string> refused;
};

// Only a document that is not an array fails as a whole; a bad entry goes into the refused list,
// numbered from 1, and the loop goes on.
json::Result<ReadDevices> readDevices(const json::Json& document) {
  if (!document.is_array()) return Unexpected(json::Error{"expected an array, found " + json::typeName(document)});
  ReadDevices read;
  read.devices.reserve(document.size());
  for (std::size_t i = 0; i < document.size(); ++i) {
    auto device = PairedDevice::fromJson(document[i]);
    if (device)
      read.devices.push_back(std::move(*device));
    else
      read.refused.push_back("entry " + std::to_string(i + 1) + ": " + device.error().message);
  }
  return read;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const auto& part : parts) text += (text.empty() ? "" : "; ") + part;
  return text;
}

}  // namespace

std::vector<PairedDevice> PairedDeviceStore::load() const {
  auto read = folder_.readStored(kFileName, readDevices);
  // The result has two layers: an error when reading failed, and inside it an empty optional when
  // there is no file.
  if (!read) {
    log_->error("Paired devices could not be read, starting empty: {}", read.error().described());
    return {};
  }
  if (!*read) return {};
  auto& [devices, refused] = **read;
  // The binding refers into the read result and is no local variable, so a plain return would copy
  // the list.
  if (refused.empty()) return std::move(devices);
  // The file as it was stays beside the new one, which keeps every device that could be read.
  auto aside = folder_.setAside(kFileName);
  log_->error("Paired devices: {} of {} entries could not be read ({}), keeping the others; {}", refused.size(),
              refused.size() + devices.size(), joined(refused),
              aside ? "moved aside to " + aside->string() : aside.error().message + ", not written over in this run");
  // Written only once the old file is out of the way, because the save would otherwise replace the
  // sole copy of the refused entries.
  if (aside) save(devices);
  return std::move(devices);
}

void PairedDeviceStore::save(const std::vector<PairedDevice>& devices) const {
  json::Json document = json::Json::array();
  for (const auto& device : devices) document.push_back(device.toJson());
  // Device names are the user's; the file is kept to its owner.
  if (auto written = folder_.writeJson(kFileName, document, 0600); !written)
    log_->error("Paired devices could not be saved: {}", written.error().message);
}

std::string PairedDeviceStore::newToken(SecureRandom& random) {
  std::array<std::uint8_t, 32> bytes{};
  random.fill(std::as_writable_bytes(std::span(bytes)));
  return crypto::lowerHex(bytes);
}

std::string PairedDeviceStore::tokenHash(std::string_view token) {
  return crypto::lowerHex(crypto::sha256(token));
}

// Bytes 10 and 255 give "0a" and "ff"; each is converted alone and keeps its leading zero.
std::vector<std::string> hexDigits(std::span<const std::uint8_t> digest) {
  std::vector<std::string> digits;
  digits.reserve(digest.size());
  for (std::uint8_t byte : digest) digits.push_back(crypto::lowerHex(std::span(&byte, 1)));
  return digits;
}

crypto::Sha1Digest sha1Digest(std::span<const std::uint8_t> bytes) {
  return crypto::sha1(bytes);
}

std::shared_ptr<PairedDeviceWriter> PairedDeviceWriter::make(PairedDeviceStore store, Executor executor) {
  return std::shared_ptr<PairedDeviceWriter>(new PairedDeviceWriter(std::move(store), std::move(executor)));
}

// Needs no lock: a posted drain holds a shared pointer, so none can be running once the last
// reference is gone.
PairedDeviceWriter::~PairedDeviceWriter() {
  if (pending_) store_.save(*pending_);
}

void PairedDeviceWriter::save(std::vector<PairedDevice> devices) {
  {
    std::lock_guard lock(mutex_);
    // Replaces a list still waiting. If B and then C arrive while A is being written, B is never
    // written and C follows A.
    pending_ = std::move(devices);
    if (std::exchange(writing_, true)) return;
  }
  asio::post(executor_, [self = shared_from_this()] { self->drain(); });
}

void PairedDeviceWriter::drain() {
  while (true) {
    std::vector<PairedDevice> devices;
    {
      std::lock_guard lock(mutex_);
      // Checked and cleared under one lock, so a save coming just after finds writing_ false and
      // posts its own drain.
      if (!pending_) {
        writing_ = false;
        idle_.notify_all();
        return;
      }
      devices = std::move(*pending_);
      // A moved-from optional still holds a value, so without the reset the loop would go on and
      // write a list that was already taken.
      pending_.reset();
    }
    store_.save(devices);
  }
}

// Relies on the executor still running: a posted drain that never starts leaves writing_ true and
// this call blocked.
void PairedDeviceWriter::waitUntilSaved() const {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return !writing_ && !pending_; });
}

}  // namespace jx
