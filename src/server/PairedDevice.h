#pragma once
// Remembered devices: "paired-devices.json" in the data folder, one entry per pairing or stream link.
// Tokens never touch the disk; only the SHA-256 of each token is kept.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/Executors.h"
#include "core/Files.h"
#include "core/Json.h"
#include "core/Log.h"
#include "core/Random.h"
#include "platform/crypto/Digest.h"
#include "protocol/ProtocolTypes.h"

namespace jx {

struct PairedDevice {
  // SHA-256 of the device's token, 64 lower-case hexadecimal digits.
  std::string tokenHash;
  // As the viewer gave it when pairing, or "Stream link for " and the display's name.
  std::string name;
  ClientKind kind = ClientKind::unknown;
  // Kept to the microsecond, which is what the file's seconds carry exactly.
  std::chrono::system_clock::time_point pairedAt;
  // A stream link's token: it may watch, never control and never open a file link.
  bool watchOnly = false;

  bool operator==(const PairedDevice&) const = default;

  // "pairedAt" is seconds since 2001-01-01 00:00:00 UTC.
  json::Json toJson() const;
  // A missing "watchOnly" is taken from the name (files written before it existed); an unknown "kind"
  // reads as unknown; any other missing or mistyped key is an error.
  static json::Result<PairedDevice> fromJson(const json::Json& value);
};

inline constexpr std::string_view kStreamLinkNamePrefix = "Stream link for ";

class PairedDeviceStore {
 public:
  static constexpr std::string_view kFileName = "paired-devices.json";

  // `log` is the "pairing" category's logger in the application.
  PairedDeviceStore(DataFolder folder, log::LoggerPtr log) : folder_(std::move(folder)), log_(std::move(log)) {}
  explicit PairedDeviceStore(DataFolder folder) : PairedDeviceStore(std::move(folder), log::logger("pairing")) {}

  std::filesystem::path fileURL() const { return folder_.file(kFileName); }

  // The stored list, oldest first; empty without a file (quietly) and when the file cannot be read (logged: a
  // damaged file is moved aside, so that the next save keeps it; one that cannot be opened or read stays as it is
  // and is not written over in this run). Entries that cannot be read are left out and the others kept: the file
  // as it was is moved aside and the readable entries are written in its place.
  std::vector<PairedDevice> load() const;
  // Replaces the file with `devices`, pretty-printed with sorted keys, atomically; a failure is logged.
  void save(const std::vector<PairedDevice>& devices) const;

  // 32 random bytes as 64 lower-case hexadecimal digits.
  static std::string newToken(SecureRandom& random);
  // SHA-256 of the token's UTF-8 bytes, 64 lower-case hexadecimal digits.
  static std::string tokenHash(std::string_view token);

 private:
  DataFolder folder_;
  log::LoggerPtr log_;
};

// Saves the list off its owner's executor: one write at a time, the newest list last; lists handed over while a
// write runs collapse into the newest, so a burst of changes costs one or two writes, not one each.
class PairedDeviceWriter : public std::enable_shared_from_this<PairedDeviceWriter> {
 public:
  // Writes run on `executor` (a serial queue of their own).
  static std::shared_ptr<PairedDeviceWriter> make(PairedDeviceStore store, Executor executor);
  // A list still waiting (its executor stopped before the write ran, as at quit) is written here.
  ~PairedDeviceWriter();

  // Any thread; returns at once.
  void save(std::vector<PairedDevice> devices);
  // Blocks until every list handed over is written; never from `executor`.
  void waitUntilSaved() const;

 private:
  PairedDeviceWriter(PairedDeviceStore store, Executor executor)
      : store_(std::move(store)), executor_(std::move(executor)) {}
  void drain();

  const PairedDeviceStore store_;
  const Executor executor_;
  mutable std::mutex mutex_;  // guards what follows
  mutable std::condition_variable idle_;
  std::optional<std::vector<PairedDevice>> pending_;
  bool writing_ = false;
};

// Each byte of a digest as two lower-case hexadecimal digits; joined they give the digest's hex form.
std::vector<std::string> hexDigits(std::span<const std::uint8_t> digest);

// SHA-1 of a byte string (the WebSocket accept key, certificate lookups by key hash).
crypto::Sha1Digest sha1Digest(std::span<const std::uint8_t> bytes);

}  // namespace jx
