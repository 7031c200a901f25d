/*
 * Translates between JSON text and the ClientMessage variant. Decoding parses the text once into
 * an object and its type name, then picks a payload reader by that name; the first error ends it
 * and is returned as a DecodeError. Encoding goes the other way: it starts a record from the type
 * name and lets a visitor add the fields of the case held. The type names and payload keys
 * therefore appear on both sides and have to stay in step.
 */
#include "protocol/ClientMessage.h"

#include <array>

#include "core/Overloaded.h"
#include "protocol/Graphemes.h"
#include "protocol/WireReader.h"

namespace jx::JXProtocol {

using json::Json;

namespace {

constexpr std::size_t maxDeviceLength = 64;
constexpr std::size_t maxFeatures = 16;
constexpr std::size_t maxFeatureLength = 32;

// Indexed by the variant's index, so the order must follow ClientMessage::Case: Ping is
// alternative 2 and finds "ping" at position 2. The array's length is tied to the variant, but a
// swapped pair would compile and mislabel messages.
constexpr std::array<std::string_view, std::variant_size_v<ClientMessage::Case>> kClientTypes{
    "hello",    "ack",   "ping", "watch",        "answer",  "candidate", "report",
    "settings", "input", "pair", "localPointer", "unwatch", "streamLink"};

// Strict where a wrong value means a broken viewer, lenient for the descriptive "device" and "features".
json::Result<ClientMessage::Hello> readHello(const Json& object) {
  // The fields are read one after another without checks; finish at the end decides between the
  // filled Hello and the reader's error.
  wire::Reader reader(object);
  ClientMessage::Hello hello;
  hello.kind = reader.optional<ClientKind>("kind").value_or(ClientKind::unknown);
  hello.name = reader.optional<std::string>("name").value_or("");
  hello.codecs = reader.optional<std::vector<std::string>>("codecs").value_or(std::vector<std::string>{});
  hello.token = reader.optional<std::string>("token");
  hello.pin = reader.optional<std::string>("pin");
  auto device = reader.lenient<std::string>("device");
  // An empty or overlong device name is dropped and the hello still succeeds.
  if (device && graphemeCountWithin(*device, 1, maxDeviceLength)) hello.device = std::move(device);
  for (auto& feature : reader.lenient<std::vector<std::string>>("features").value_or(std::vector<std::string>{})) {
    // Counts accepted entries, so an overlong feature does not use up a place. Of 20 acceptable
    // ones the first 16 are kept.
    if (hello.features.size() == maxFeatures) break;
    if (graphemeCount(feature, maxFeatureLength) <= maxFeatureLength) hello.features.push_back(std::move(feature));
  }
  // A viewer that sends no version is taken to speak this build's own.
  hello.version = reader.optional<std::int64_t>("version").value_or(JXProtocol::version);
  return reader.finish(std::move(hello));
}

Json helloRecord(const ClientMessage::Hello& hello) {
  Json record = wire::typeOnly("hello");
  record["kind"] = rawValue(hello.kind);
  record["name"] = hello.name;
  record["codecs"] = hello.codecs;
  wire::setIfPresent(record, "token", hello.token);
  wire::setIfPresent(record, "pin", hello.pin);
  wire::setIfPresent(record, "device", hello.device);
  // Left out when empty, which readHello turns back into an empty list, so the round trip keeps
  // the value.
  if (!hello.features.empty()) record["features"] = hello.features;
  record["version"] = hello.version;
  return record;
}

// Reads one payload key into a case, or fails with the reader's error.
template <class Case, class T>
Expected<ClientMessage, DecodeError> single(const Json& object, std::string_view key) {
  wire::Reader reader(object);
  T value = reader.required<T>(key);
  // Case is brace-initialized from one value, so this serves only cases whose single field is a T.
  // The value is moved in before the outcome is known, but reaches the caller only if finish
  // succeeds.
  auto done = reader.finish(Case{std::move(value)});
  if (!done) return Unexpected(DecodeError(done.error()));
  return ClientMessage(std::move(*done));
}

// Each name compared here must also stand in kClientTypes. A case missing from this chain could be
// encoded but would come back as an unknown type.
Expected<ClientMessage, DecodeError> readPayload(const wire::Typed& typed) {
  const Json& object = typed.object;
  const std::string& type = typed.type;
  if (type == "hello") {
    auto hello = readHello(object);
    if (!hello) return Unexpected(DecodeError(hello.error()));
    return ClientMessage(std::move(*hello));
  }
  if (type == "ack") return single<ClientMessage::Ack, std::uint64_t>(object, "seq");
  if (type == "ping") {
    // Not read through single, because "sent" may be absent and the ping is still valid.
    wire::Reader reader(object);
    auto sent = reader.optional<std::uint64_t>("sent");
    auto done = reader.finish(ClientMessage::Ping{sent});
    if (!done) return Unexpected(DecodeError(done.error()));
    return ClientMessage(*done);
  }
  if (type == "watch") return single<ClientMessage::Watch, Uuid>(object, "display");
  if (type == "answer") return single<ClientMessage::Answer, std::string>(object, "sdp");
  if (type == "candidate") return wire::recordMessage<ClientMessage, ClientMessage::Candidate, ICECandidate>(object);
  if (type == "report") return single<ClientMessage::Report, std::string>(object, "text");
  if (type == "settings") return wire::recordMessage<ClientMessage, ClientMessage::Settings, ReceiverSettings>(object);
  // Two stages: fromJson reads the wire form, then validate turns it into the event. Either can
  // fail, and only a validated event becomes an Input.
  if (type == "input") {
    auto wire = InputWire::fromJson(object);
    if (!wire) return Unexpected(DecodeError(wire.error()));
    auto event = wire->validate();
    if (!event) return Unexpected(DecodeError(event.error()));
    return ClientMessage(ClientMessage::Input{std::move(*event)});
  }
  if (type == "pair") return single<ClientMessage::Pair, std::string>(object, "pin");
  if (type == "localPointer") return single<ClientMessage::LocalPointer, bool>(object, "on");
  // This case and the next carry no payload, so the object is not looked at and extra keys do no
  // harm.
  if (type == "unwatch") return ClientMessage(ClientMessage::Unwatch{});
  if (type == "streamLink") return ClientMessage(ClientMessage::StreamLink{});
  return Unexpected(DecodeError(ProtocolError::unknownType(type)));
}

}  // namespace

std::string_view ClientMessage::type() const {
  return kClientTypes[value.index()];
}

Expected<ClientMessage, DecodeError> ClientMessage::decode(std::string_view bytes) {
  auto typed = wire::readTyped(bytes);
  if (!typed) return Unexpected(DecodeError(typed.error()));
  return readPayload(*typed);
}

json::Result<std::string> ClientMessage::encode() const {
  // Most cases add their keys beside this "type". Hello and Input replace the whole record
  // instead, so what they assign has to bring its own "type".
  Json record = wire::typeOnly(type());
  // There is no catch-all, so a new alternative in Case does not compile until it has a lambda
  // here. Unwatch and StreamLink are complete with the type alone.
  std::visit(Overloaded{
                 [&](const Hello& m) { record = helloRecord(m); },
                 [&](const Ack& m) { record["seq"] = m.seq; },
                 [&](const Ping& m) { wire::setIfPresent(record, "sent", m.sent); },
                 [&](const Watch& m) { record["display"] = m.display.string(); },
                 [&](const Answer& m) { record["sdp"] = m.sdp; },
                 [&](const Candidate& m) { record.update(m.candidate.toJson()); },
                 [&](const Report& m) { record["text"] = m.text; },
                 [&](const Settings& m) { record.update(m.settings.toJson()); },
                 [&](const Input& m) { record = InputWire(m.event).toJson(); },
                 [&](const Pair& m) { record["pin"] = m.pin; },
                 [&](const LocalPointer& m) { record["on"] = m.on; },
                 [](const Unwatch&) {},
                 [](const StreamLink&) {},
             },
             value);
  return sharedEncoder().encode(record);
}

}  // namespace jx::JXProtocol
