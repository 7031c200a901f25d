/*
 * Turns server messages into JSON text and back. Encoding starts a record with the type text, lets
 * a visitor add the payload keys of the active case and hands the record to the shared encoder.
 * Decoding reads the type first and then picks the payload reader by comparing texts. Writing
 * takes the type from a table while reading compares against its own literals, so a new case has
 * to be added in both places.
 */
#include "protocol/ServerMessage.h"

#include <array>

#include "core/Overloaded.h"
#include "protocol/WireReader.h"

namespace jx::JXProtocol {

using json::Json;

namespace {

// Looked up by the variant's index, so the texts must stand in the order of ServerMessage::Case.
// The size comes from the variant: a text too many does not compile, but a missing one silently
// leaves an empty text at the end.
constexpr std::array<std::string_view, std::variant_size_v<ServerMessage::Case>> kServerTypes{
    "welcome", "displays", "watching",   "pong",    "error",        "offer", "candidate", "settings",
    "control", "paired",   "streamLink", "pointer", "pointerShape", "pair",  "reload"};

Json displayList(const std::vector<DisplaySummary>& displays) {
  Json list = Json::array();
  for (const auto& display : displays) list.push_back(display.toJson());
  return list;
}

// Reads the payload keys with `read(reader)`, which builds the case.
template <class Read>
Expected<ServerMessage, DecodeError> flat(const Json& object, Read read) {
  wire::Reader reader(object);
  // The case is built as the argument of finish, so its keys have all been asked for before finish
  // decides between message and error.
  auto done = reader.finish(ServerMessage(read(reader)));
  if (!done) return Unexpected(DecodeError(done.error()));
  return std::move(*done);
}

Expected<ServerMessage, DecodeError> readServerPayload(const wire::Typed& typed) {
  using M = ServerMessage;
  using wire::Reader;
  const Json& object = typed.object;
  const std::string& type = typed.type;
  // These two cases have no payload and return before a Reader exists, so other keys in the object
  // are ignored.
  if (type == "pair") return M(M::PairingRequired{});
  if (type == "reload") return M(M::Reload{});
  // Welcome is both the case and the record read from JSON. The other recordMessage calls name a
  // separate record, such as ICECandidate, that the case wraps.
  if (type == "welcome") return wire::recordMessage<M, M::Welcome, M::Welcome>(object);
  if (type == "displays")
    return flat(object, [](Reader& r) { return M::Displays{r.required<std::vector<DisplaySummary>>("displays")}; });
  if (type == "watching") return flat(object, [](Reader& r) { return M::Watching{r.required<Uuid>("display")}; });
  if (type == "pong")
    return flat(object, [](Reader& r) {
      // A missing "sent" stays absent, while a missing "time" becomes 0 and can no longer be told
      // from a sent 0.
      auto sent = r.optional<std::uint64_t>("sent");
      return M::Pong{sent, r.optional<std::uint64_t>("time").value_or(0)};
    });
  if (type == "error")
    return flat(object, [](Reader& r) {
      auto reason = r.required<std::string>("reason");
      // With a lenient read, a malformed retry time does not cost the viewer the reason text.
      return M::Error{std::move(reason), r.lenient<std::int64_t>("retryInMinutes")};
    });
  if (type == "offer") return flat(object, [](Reader& r) { return M::Offer{r.required<std::string>("sdp")}; });
  if (type == "candidate") return wire::recordMessage<M, M::Candidate, ICECandidate>(object);
  if (type == "settings") return wire::recordMessage<M, M::Settings, ReceiverSettings>(object);
  // The key itself is required, but an unknown text in it, say "paused", reads as off through the
  // fallback in RawValues.
  if (type == "control") return flat(object, [](Reader& r) { return M::Control{r.required<ControlState>("state")}; });
  if (type == "paired") return flat(object, [](Reader& r) { return M::Paired{r.required<std::string>("token")}; });
  if (type == "streamLink")
    return flat(object, [](Reader& r) {
      auto display = r.required<Uuid>("display");
      return M::StreamLink{display, r.required<std::string>("token")};
    });
  if (type == "pointer") return flat(object, [](Reader& r) { return M::Pointer{r.required<PointerMode>("mode")}; });
  if (type == "pointerShape") return wire::recordMessage<M, M::PointerShapeChanged, PointerShape>(object);
  // Reached when no comparison matched. The match is exact, so "Pong" ends here too, and the error
  // carries the text received.
  return Unexpected(DecodeError(ProtocolError::unknownType(type)));
}

}  // namespace

Json ServerMessage::Welcome::toJson() const {
  Json record{{"session", session.string()},
              {"displays", displayList(displays)},
              {"maxInFlight", maxInFlight},
              {"version", version}};
  wire::setIfPresent(record, "token", token);
  // An empty list leaves no key, and fromJson turns the missing key back into an empty list, so
  // the round trip holds.
  if (!features.empty()) record["features"] = features;
  auto raw = [](auto value) { return std::string(rawValue(value)); };
  wire::setIfPresent(record, "control", control, raw);
  wire::setIfPresent(record, "pointer", pointer, raw);
  wire::setIfPresent(record, "filesPort", filesPort);
  return record;
}

json::Result<ServerMessage::Welcome> ServerMessage::Welcome::fromJson(const Json& value) {
  wire::Reader reader(value);
  // A missing "version" reads as this side's own version and a missing "maxInFlight" as
  // defaultMaxInFlight, so neither can be told from a welcome that sent those very values.
  Welcome welcome{
      .session = reader.required<Uuid>("session"),
      .token = reader.optional<std::string>("token"),
      .displays = reader.required<std::vector<DisplaySummary>>("displays"),
      .maxInFlight = reader.optional<int>("maxInFlight").value_or(defaultMaxInFlight),
      .version = reader.optional<std::int64_t>("version").value_or(JXProtocol::version),
      .features = reader.optional<std::vector<std::string>>("features").value_or(std::vector<std::string>{}),
      .control = reader.optional<ControlState>("control"),
      .pointer = reader.optional<PointerMode>("pointer"),
      .filesPort = reader.lenient<std::uint16_t>("filesPort"),
  };
  return reader.finish(std::move(welcome));
}

std::string_view ServerMessage::type() const {
  return kServerTypes[value.index()];
}

json::Result<std::string> ServerMessage::encode() const {
  Json record = wire::typeOnly(type());
  auto raw = [](auto value) { return std::string(rawValue(value)); };
  // The visitor has one lambda per case and no catch-all, so a case added to the variant does not
  // compile until it is handled here. Calls to update merge a nested record's keys into the top
  // level beside "type", so such a record must not use that key itself.
  std::visit(Overloaded{
                 [&](const Welcome& m) { record.update(m.toJson()); },
                 [&](const Displays& m) { record["displays"] = displayList(m.displays); },
                 [&](const Watching& m) { record["display"] = m.display.string(); },
                 [&](const Pong& m) {
                   wire::setIfPresent(record, "sent", m.sent);
                   record["time"] = m.time;
                 },
                 [&](const Error& m) {
                   record["reason"] = m.reason;
                   wire::setIfPresent(record, "retryInMinutes", m.retryInMinutes);
                 },
                 [&](const Offer& m) { record["sdp"] = m.sdp; },
                 [&](const Candidate& m) { record.update(m.candidate.toJson()); },
                 [&](const Settings& m) { record.update(m.settings.toJson()); },
                 [&](const Control& m) { record["state"] = raw(m.state); },
                 [&](const Paired& m) { record["token"] = m.token; },
                 [&](const StreamLink& m) {
                   record["display"] = m.display.string();
                   record["token"] = m.token;
                 },
                 [&](const Pointer& m) { record["mode"] = raw(m.mode); },
                 [&](const PointerShapeChanged& m) { record.update(m.shape.toJson()); },
                 [](const PairingRequired&) {},
                 [](const Reload&) {},
             },
             value);
  return sharedEncoder().encode(record);
}

Expected<ServerMessage, DecodeError> ServerMessage::decode(std::string_view bytes) {
  // The typed result holds the whole parsed object along with its type, so the payload is read
  // from it without parsing the bytes again.
  auto typed = wire::readTyped(bytes);
  if (!typed) return Unexpected(DecodeError(typed.error()));
  return readServerPayload(*typed);
}

}  // namespace jx::JXProtocol
