/*
 * Turns FileMessage values into JSON text and back, and FileChunk values into binary frames and
 * back. An incoming text goes through two stages: readWire() checks that each known key has a
 * usable type and range and fills one flat Wire, then fromWire() picks the case by "type" and
 * checks that its required keys are there. Outgoing messages skip the Wire record: encode() visits
 * the variant and fills a JSON object directly, so a new key has to be added on both paths. Chunk
 * frames use fixed byte offsets that encodeHeader() and decodeHeader() must agree on. Unreadable
 * input yields none, and no state is kept between calls.
 */
#include "transfer/FileMessage.h"

#include <cmath>
#include <limits>
#include <type_traits>

#include "core/Json.h"
#include "core/Overloaded.h"
#include "protocol/ByteOrder.h"
#include "protocol/WireReader.h"

namespace jx {

using json::Json;

namespace {

// The position is the variant index, so this order must follow FileMessage::Case: Offer is
// alternative 2 and gets types[2], "offer". Swapping two entries would still compile and mislabel
// messages. fromWire() spells the same names again for reading, so a rename has to be made in both
// places.
constexpr std::array<std::string_view, std::variant_size_v<FileMessage::Case>> types{
    "fileHello", "linkReady", "offer", "waiting",  "accept",         "reject",       "entry",
    "ack",       "done",      "complete", "cancel", "clipboardState", "clipboardText"};

// An integer of exactly T's range. A whole number written with a fraction or an exponent (3.0, 1e3)
// is still a whole number; a fraction, a non-number or a value outside the range is not.
template <class T>
std::optional<T> wholeNumber(const Json& value) {
  // This test comes first because is_number_integer() is true for unsigned values too. Read as a
  // signed number, 18446744073709551615 would turn into -1 and be refused even for a std::uint64_t
  // field.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // Compared at 64 bits, before narrowing: for std::uint32_t, 4294967295 passes and 4294967296
    // is refused instead of wrapping to 0.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(n);
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      // The sign is tested before the cast, since -1 cast to std::uint64_t becomes the largest
      // value and would pass the upper bound.
      if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max()) return std::nullopt;
    } else {
      if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) return std::nullopt;
    }
    return static_cast<T>(n);
  }
  // A double is exact for whole numbers only up to 2^53, so a larger one written with a fraction
  // may already be rounded: 9007199254740993.0 arrives as 9007199254740992.
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
    // Bounds as doubles: max() + 1 is a power of two, exact in a double.
    const double upper = std::is_same_v<T, std::uint64_t>  ? 18446744073709551616.0
                         : std::is_same_v<T, std::int64_t> ? 9223372036854775808.0
                                                           : static_cast<double>(std::numeric_limits<T>::max()) + 1;
    const double lower = static_cast<double>(std::numeric_limits<T>::min());
    // The upper bound is exclusive: for std::uint32_t, 4294967295.0 passes and 4294967296.0 does
    // not. The test must precede the cast, because converting an out-of-range double to an integer
    // is undefined behaviour.
    if (d < lower || d >= upper) return std::nullopt;
    return static_cast<T>(d);
  }
  return std::nullopt;
}

// The flat record every message is written through and read from: "type" and 23 optional fields.
struct Wire {
  std::string type;
  // From here on, an empty field means that the key was absent or null. Types share fields:
  // "names" serves both "offer" and "complete", and "version" both "fileHello" and "linkReady", so
  // changing a field's type affects each message that uses it.
  std::optional<Uuid> transfer;
  std::optional<std::string> token;
  std::optional<std::string> name;
  std::optional<std::int64_t> version;
  std::optional<std::vector<std::string>> names;
  std::optional<std::int64_t> itemCount;
  std::optional<std::int64_t> fileCount;
  std::optional<std::uint64_t> totalBytes;
  std::optional<std::int64_t> window;
  std::optional<FileTransferIssue> reason;
  std::optional<std::uint64_t> seq;
  std::optional<std::uint32_t> index;
  std::optional<std::string> path;
  std::optional<FileEntry::Kind> kind;
  std::optional<std::uint64_t> size;
  std::optional<double> modified;
  std::optional<bool> executable;
  std::optional<std::string> target;
  std::optional<std::int64_t> held;
  std::optional<bool> video;
  std::optional<std::int64_t> skipped;
  std::optional<bool> accepts;
  std::optional<std::string> text;
};

// Reads every key of the table, whatever the type uses: one bad value makes the whole message unreadable.
class WireReader {
 public:
  // Keeps a reference, so the parsed object must outlive the reader.
  explicit WireReader(const Json& object) : object_(object) {}
  bool ok() const { return ok_; }

  // Returns none both for a missing key and for a bad value; only ok() tells them apart. With
  // "skipped" null, a "done" message later gets the default 0, while "skipped": "2" clears ok_ and
  // the message is refused.
  template <class T>
  std::optional<T> read(std::string_view key) {
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return std::nullopt;
    auto value = convert<T>(*it);
    if (!value) ok_ = false;
    return value;
  }

 private:
  // T alone selects the branch at compile time. A type not named here falls through to
  // wholeNumber(), so a new non-integer field type needs its own branch.
  template <class T>
  static std::optional<T> convert(const Json& value) {
    if constexpr (std::is_same_v<T, std::string>) {
      if (!value.is_string()) return std::nullopt;
      return value.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
      // Strict: 0, 1 and "true" do not count as booleans.
      if (!value.is_boolean()) return std::nullopt;
      return value.get<bool>();
    } else if constexpr (std::is_same_v<T, double>) {
      // A literal beyond the double range (1e999) is out of the field's range too.
      if (!value.is_number() || !std::isfinite(value.get<double>())) return std::nullopt;
      // is_number() covers integers as well, so a "modified" of 1700000000 without a fraction is
      // accepted.
      return value.get<double>();
    } else if constexpr (std::is_same_v<T, Uuid>) {
      if (!value.is_string()) return std::nullopt;
      return Uuid::parse(value.get_ref<const std::string&>());
    } else if constexpr (std::is_same_v<T, FileTransferIssue>) {
      // Lenient: an unknown reason reads as "other"; only a non-string is a fault.
      if (!value.is_string()) return std::nullopt;
      return decodeRawValue<FileTransferIssue>(value.get_ref<const std::string&>());
    } else if constexpr (std::is_same_v<T, FileEntry::Kind>) {
      if (!value.is_string()) return std::nullopt;
      // Strict, unlike the reason above: RawValues defines no fallback for an entry kind, and a
      // none from here makes the whole message unreadable.
      return fromRawValue<FileEntry::Kind>(value.get_ref<const std::string&>());
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      if (!value.is_array()) return std::nullopt;
      std::vector<std::string> list;
      list.reserve(value.size());
      for (const auto& item : value) {
        // One item that is not a string fails the whole list; items are not skipped, so a list
        // that gets through is complete.
        if (!item.is_string()) return std::nullopt;
        list.push_back(item.get<std::string>());
      }
      return list;
    } else {
      return wholeNumber<T>(value);
    }
  }

  const Json& object_;
  // Only ever goes from true to false, so one check after the last read covers all the reads.
  bool ok_ = true;
};

std::optional<Wire> readWire(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& object = *parsed;
  auto type = object.find("type");
  // Tested apart from the reader, for which a missing key is no fault: a message without "type"
  // has no case to become.
  if (type == object.end() || !type->is_string()) return std::nullopt;
  WireReader reader(object);
  Wire wire{.type = type->get<std::string>(),
            .transfer = reader.read<Uuid>("transfer"),
            .token = reader.read<std::string>("token"),
            .name = reader.read<std::string>("name"),
            .version = reader.read<std::int64_t>("version"),
            .names = reader.read<std::vector<std::string>>("names"),
            .itemCount = reader.read<std::int64_t>("itemCount"),
            .fileCount = reader.read<std::int64_t>("fileCount"),
            .totalBytes = reader.read<std::uint64_t>("totalBytes"),
            .window = reader.read<std::int64_t>("window"),
            .reason = reader.read<FileTransferIssue>("reason"),
            .seq = reader.read<std::uint64_t>("seq"),
            .index = reader.read<std::uint32_t>("index"),
            .path = reader.read<std::string>("path"),
            .kind = reader.read<FileEntry::Kind>("kind"),
            .size = reader.read<std::uint64_t>("size"),
            .modified = reader.read<double>("modified"),
            .executable = reader.read<bool>("executable"),
            .target = reader.read<std::string>("target"),
            .held = reader.read<std::int64_t>("held"),
            .video = reader.read<bool>("video"),
            .skipped = reader.read<std::int64_t>("skipped"),
            .accepts = reader.read<bool>("accepts"),
            .text = reader.read<std::string>("text")};
  // Has to wait until the whole record is read. A bad value counts even in a key that the type
  // does not use: an "ack" with "name": 5 is refused. Keys outside the table are never looked up
  // and so do no harm.
  if (!reader.ok()) return std::nullopt;
  return wire;
}

// Takes the record by value so that strings can be moved out of it. `type` refers into that record
// and must stay unmoved while the branches below compare it. A missing required key gives none,
// while other missing keys get a default or stay empty.
std::optional<FileMessage> fromWire(Wire w) {
  const std::string& type = w.type;
  using M = FileMessage;
  if (type == "fileHello") {
    if (!w.token) return std::nullopt;
    // The default is the literal 1 and not protocolVersion, so a hello without a version still
    // reads as version 1 if that constant is raised.
    return M(M::Hello{std::move(*w.token), w.name.value_or(""), w.version.value_or(1)});
  }
  if (type == "linkReady") return M(M::LinkReady{w.version.value_or(1)});
  if (type == "offer") {
    // Only presence is required here. An offer with an itemCount of -1 still decodes, and
    // brokenRule() is what reports it, so whoever receives an offer has to ask for that
    // separately.
    if (!w.transfer || !w.itemCount || !w.fileCount || !w.totalBytes) return std::nullopt;
    return M(M::Offer{FileOffer{*w.transfer, w.names.value_or(std::vector<std::string>{}), *w.itemCount, *w.fileCount,
                                *w.totalBytes}});
  }
  if (type == "waiting") {
    if (!w.transfer) return std::nullopt;
    return M(M::Waiting{*w.transfer});
  }
  if (type == "accept") {
    if (!w.transfer) return std::nullopt;
    return M(M::Accept{*w.transfer, w.window.value_or(0)});
  }
  if (type == "reject" || type == "cancel") {
    if (!w.transfer) return std::nullopt;
    // A missing reason ends up the same as an unknown one, so a refusal or a stop takes effect
    // either way.
    const FileTransferIssue reason = w.reason.value_or(FileTransferIssue::other);
    if (type == "reject") return M(M::Reject{*w.transfer, reason});
    return M(M::Cancel{*w.transfer, reason});
  }
  if (type == "entry") {
    if (!w.transfer || !w.seq || !w.index || !w.path || !w.kind) return std::nullopt;
    // `modified` and `target` stay optional so that the receiver can tell "not sent" from a value.
    // The kind is not compared with the other keys: a symlink without a target decodes, and the
    // caller must expect that.
    return M(M::Entry{FileEntry{*w.transfer, *w.seq, *w.index, std::move(*w.path), *w.kind, w.size.value_or(0),
                                w.modified, w.executable.value_or(false), std::move(w.target)}});
  }
  if (type == "ack") {
    if (!w.transfer || !w.seq) return std::nullopt;
    return M(M::Ack{FileAck{*w.transfer, *w.seq, w.held.value_or(0), w.video.value_or(false)}});
  }
  if (type == "done") {
    if (!w.transfer) return std::nullopt;
    return M(M::Done{*w.transfer, w.skipped.value_or(0)});
  }
  if (type == "complete") {
    if (!w.transfer) return std::nullopt;
    return M(M::Complete{*w.transfer, w.names.value_or(std::vector<std::string>{})});
  }
  if (type == "clipboardState") {
    if (!w.accepts) return std::nullopt;
    return M(M::ClipboardState{*w.accepts});
  }
  if (type == "clipboardText") {
    if (!w.text) return std::nullopt;
    return M(M::ClipboardText{std::move(*w.text)});
  }
  return std::nullopt;
}

}  // namespace

std::string_view FileMessage::type() const {
  return types[value.index()];
}

std::optional<std::string> FileMessage::encode() const {
  // A braced list holding one pair with a string key makes a JSON object, not an array; the
  // lambdas below add their keys to it.
  Json record{{"type", type()}};
  // One lambda per case: std::visit needs a match for each alternative, so a case added to the
  // variant without a lambda here fails to compile.
  std::visit(Overloaded{
                 [&](const Hello& m) {
                   record["token"] = m.token;
                   record["name"] = m.name;
                   record["version"] = m.version;
                 },
                 [&](const LinkReady& m) { record["version"] = m.version; },
                 [&](const Offer& m) {
                   record["transfer"] = m.offer.transfer.string();
                   record["names"] = m.offer.names;
                   record["itemCount"] = m.offer.itemCount;
                   record["fileCount"] = m.offer.fileCount;
                   record["totalBytes"] = m.offer.totalBytes;
                 },
                 [&](const Waiting& m) { record["transfer"] = m.transfer.string(); },
                 [&](const Accept& m) {
                   record["transfer"] = m.transfer.string();
                   record["window"] = m.window;
                 },
                 [&](const Reject& m) {
                   record["transfer"] = m.transfer.string();
                   record["reason"] = rawValue(m.reason);
                 },
                 [&](const Entry& m) {
                   const FileEntry& e = m.entry;
                   record["transfer"] = e.transfer.string();
                   record["seq"] = e.seq;
                   record["index"] = e.index;
                   record["path"] = e.path;
                   record["kind"] = rawValue(e.kind);
                   record["size"] = e.size;
                   record["executable"] = e.executable;
                   // Left out when empty instead of written as null or 0, so that decoding gives
                   // back an empty optional and the entry compares equal to the one sent.
                   if (e.modified) record["modified"] = *e.modified;
                   if (e.target) record["target"] = *e.target;
                 },
                 [&](const Ack& m) {
                   record["transfer"] = m.ack.transfer.string();
                   record["seq"] = m.ack.seq;
                   record["held"] = m.ack.held;
                   record["video"] = m.ack.video;
                 },
                 [&](const Done& m) {
                   record["transfer"] = m.transfer.string();
                   record["skipped"] = m.skipped;
                 },
                 [&](const Complete& m) {
                   record["transfer"] = m.transfer.string();
                   record["names"] = m.names;
                 },
                 [&](const Cancel& m) {
                   record["transfer"] = m.transfer.string();
                   record["reason"] = rawValue(m.reason);
                 },
                 [&](const ClipboardState& m) { record["accepts"] = m.accepts; },
                 [&](const ClipboardText& m) { record["text"] = m.text; },
             },
             value);
  // Text is checked here, not when it is put in the record, so a failure shows up only at this
  // point and gives none for the whole message.
  auto encoded = json::encodeCompact(record);
  if (!encoded) return std::nullopt;
  return std::move(*encoded);
}

// Reports the first broken rule in this order: with 3 items and 4 files the answer is "more files
// than items". Exactly 16 names pass and 17 do not. maxItems and maxTotalBytes are not compared
// here.
std::optional<std::string> FileOffer::brokenRule() const {
  if (itemCount < 0 || fileCount < 0) return "a negative count";
  if (fileCount > itemCount) return "more files than items";
  if (names.size() > FileTransferLimits::offeredNames)
    return "more than " + std::to_string(FileTransferLimits::offeredNames) + " names";
  return std::nullopt;
}

std::optional<Uuid> FileMessage::transferOfUnreadableOffer(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  // The order matters: find() below needs an object, and decode() must fail for the offer to count
  // as unreadable. An offer with "itemCount": "3" gets past this line, while a well-formed one
  // returns none and takes the normal path.
  if (!parsed || !parsed->is_object() || decode(bytes)) return std::nullopt;
  const auto type = parsed->find("type");
  const auto transfer = parsed->find("transfer");
  // Each iterator is compared with end() before it is dereferenced. A "type" that is not a string
  // simply compares unequal to "offer".
  if (type == parsed->end() || *type != "offer" || transfer == parsed->end() || !transfer->is_string())
    return std::nullopt;
  return Uuid::parse(transfer->get_ref<const std::string&>());
}

std::optional<FileMessage> FileMessage::decode(std::string_view bytes) {
  auto wire = readWire(bytes);
  if (!wire) return std::nullopt;
  return fromWire(std::move(*wire));
}

// `out` must have room for headerLength bytes: 4 + 16 + 8 + 4 + 8 = 40, with the fields starting
// at 0, 4, 20, 28 and 32. decodeHeader() repeats these offsets, so both change together. A seq of
// 1 puts seven zero bytes at 20 to 26 and a 1 at 27.
void FileChunk::encodeHeader(std::uint8_t* out, const Uuid& transfer, std::uint64_t seq, std::uint32_t index,
                             std::uint64_t offset) {
  std::copy(magic.begin(), magic.end(), out);
  const auto& id = transfer.bytes();
  std::copy(id.begin(), id.end(), out + 4);
  putBigEndian(out + 20, seq);
  putBigEndian(out + 28, index);
  putBigEndian(out + 32, offset);
}

// The payload length is not written anywhere; the receiver takes whatever follows the header. A
// payload over chunkSize is still encoded, but decodeHeader() refuses the frame.
std::vector<std::uint8_t> FileChunk::encode() const {
  std::vector<std::uint8_t> frame(headerLength + payload.size());
  encodeHeader(frame.data(), transfer, seq, index, offset);
  std::copy(payload.begin(), payload.end(), frame.data() + headerLength);
  return frame;
}

std::optional<FileChunk> FileChunk::decode(std::span<const std::uint8_t> frame) {
  auto chunk = decodeHeader(frame);
  // Only done once the header is accepted, which guarantees at least headerLength bytes; on a
  // shorter frame begin() + headerLength would point past the end. A frame of exactly 40 bytes
  // gives an empty payload.
  if (chunk) chunk->payload.assign(frame.begin() + headerLength, frame.end());
  return chunk;
}

std::optional<FileChunk> FileChunk::decodeHeader(std::span<const std::uint8_t> frame) {
  // Accepts 40 to 65576 bytes. It has to come first, since the reads below use fixed offsets
  // without further checks.
  if (frame.size() < headerLength || frame.size() > headerLength + FileTransferLimits::chunkSize) return std::nullopt;
  if (!std::equal(magic.begin(), magic.end(), frame.begin())) return std::nullopt;
  std::array<std::uint8_t, 16> id;
  std::copy(frame.begin() + 4, frame.begin() + 20, id.begin());
  // The payload stays empty even when the frame carries one, so callers take those bytes from the
  // frame. The numbers are returned as sent; whether they fit the entry being received is for the
  // caller to check.
  FileChunk chunk;
  chunk.transfer = Uuid(id);
  chunk.seq = getBigEndian<std::uint64_t>(frame.data() + 20);
  chunk.index = getBigEndian<std::uint32_t>(frame.data() + 28);
  chunk.offset = getBigEndian<std::uint64_t>(frame.data() + 32);
  return chunk;
}

}  // namespace jx
