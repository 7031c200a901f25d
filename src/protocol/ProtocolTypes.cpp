/*
 * Converts small message records to and from JSON and hashes the display and client summaries.
 * Each fromJson reads its keys through one Reader and hands the built record to that reader's
 * finish, whose Result it returns. The hash functions start from the id and fold the other fields
 * into it one after another.
 */
#include "protocol/ProtocolTypes.h"

#include "protocol/Base64.h"
#include "protocol/WireReader.h"

namespace jx {

using json::Json;
using JXProtocol::wire::Reader;

Json DisplaySummary::toJson() const {
  return Json{{"id", id.string()}, {"name", name},           {"width", width},   {"height", height},
              {"hiDPI", hiDPI},    {"connected", connected}, {"screen", screen}, {"locked", locked}};
}

json::Result<DisplaySummary> DisplaySummary::fromJson(const Json& value) {
  Reader reader(value);
  DisplaySummary display{
      .id = reader.required<Uuid>("id"),
      .name = reader.required<std::string>("name"),
      .width = reader.required<int>("width"),
      .height = reader.required<int>("height"),
      .hiDPI = reader.required<bool>("hiDPI"),
      .connected = reader.required<bool>("connected"),
      .screen = reader.optional<bool>("screen").value_or(false),
      .locked = reader.optional<bool>("locked").value_or(false),
  };
  return reader.finish(std::move(display));
}

namespace JXProtocol {

// The image travels as Base64 text, since JSON has no type for bytes; fromJson gets the bytes back
// by reading the key as wire::Bytes.
Json PointerShape::toJson() const {
  return Json{{"png", base64::encode(png)}, {"width", width}, {"height", height}, {"hotX", hotX}, {"hotY", hotY}};
}

json::Result<PointerShape> PointerShape::fromJson(const Json& value) {
  Reader reader(value);
  PointerShape shape{
      .png = reader.required<wire::Bytes>("png"),
      .width = reader.required<double>("width"),
      .height = reader.required<double>("height"),
      .hotX = reader.required<double>("hotX"),
      .hotY = reader.required<double>("hotY"),
  };
  return reader.finish(std::move(shape));
}

Json ReceiverSettings::toJson() const {
  return Json{{"lowestLatency", lowestLatency}};
}

json::Result<ReceiverSettings> ReceiverSettings::fromJson(const Json& value) {
  Reader reader(value);
  // For a missing key this value_or decides, not the member's own initializer, so the two defaults
  // have to be changed together.
  ReceiverSettings settings{.lowestLatency = reader.optional<bool>("lowestLatency").value_or(true)};
  return reader.finish(settings);
}

Json ICECandidate::toJson() const {
  Json record{{"candidate", candidate}};
  wire::setIfPresent(record, "sdpMid", sdpMid);
  wire::setIfPresent(record, "sdpMLineIndex", sdpMLineIndex);
  return record;
}

json::Result<ICECandidate> ICECandidate::fromJson(const Json& value) {
  Reader reader(value);
  ICECandidate candidate{
      .candidate = reader.required<std::string>("candidate"),
      .sdpMid = reader.optional<std::string>("sdpMid"),
      .sdpMLineIndex = reader.optional<std::int32_t>("sdpMLineIndex"),
  };
  return reader.finish(std::move(candidate));
}

}  // namespace JXProtocol

}  // namespace jx

namespace {

// Mixes one more value into the running hash. The shifted copies of the seed make the result
// depend on the order of the fields, and the constant keeps a zero value on a zero seed from
// leaving the seed at zero.
void combine(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <class T>
std::size_t hashOf(const T& value) {
  return std::hash<T>{}(value);
}

template <class T>
std::size_t hashOf(const std::optional<T>& value) {
  // An optional with a value hashes as that value does; an empty one contributes a fixed number,
  // so its place in the sequence is still mixed in.
  return value ? hashOf(*value) : 0x5bd1e995;
}

}  // namespace

// Covers the eight fields that the defaulted operator== compares. Equal summaries must hash alike,
// so nothing outside that comparison may be mixed in here.
std::size_t std::hash<jx::DisplaySummary>::operator()(const jx::DisplaySummary& d) const noexcept {
  std::size_t seed = hashOf(d.id);
  for (std::size_t part : {hashOf(d.name), hashOf(d.width), hashOf(d.height), hashOf(d.hiDPI), hashOf(d.connected),
                           hashOf(d.screen), hashOf(d.locked)})
    combine(seed, part);
  return seed;
}

std::size_t std::hash<jx::ClientSummary>::operator()(const jx::ClientSummary& c) const noexcept {
  std::size_t seed = hashOf(c.id);
  // connectedAt goes in as its tick count, an integer that std::hash accepts.
  for (std::size_t part : {hashOf(c.name), hashOf(c.kind), hashOf(c.address), hashOf(c.paired), hashOf(c.watching),
                           hashOf(c.connectedAt.time_since_epoch().count()), hashOf(c.device), hashOf(c.usesWebRTC),
                           hashOf(c.codec), hashOf(c.encrypted), hashOf(c.fileTarget)})
    combine(seed, part);
  return seed;
}
