#pragma once
// The file link's wire format: one JSON object per text message (FileMessage), one binary chunk frame
// per binary message (FileChunk), the values they carry, the limits both ends keep and the reasons a
// transfer is refused or stopped. Pure values; safe on any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/Uuid.h"
#include "protocol/RawValue.h"

namespace jx {

// Why a transfer was refused or stopped; also the failure a transfer's status reports.
enum class FileTransferIssue {
  receivingOff,
  noSpace,
  tooLarge,
  busy,
  noAccess,
  cancelled,
  connectionLost,
  fileChanged,
  badPath,
  timedOut,
  other,
};

template <>
struct RawValues<FileTransferIssue> {
  static constexpr std::array<std::string_view, 11> texts{"receivingOff", "noSpace",        "tooLarge",    "busy",
                                                          "noAccess",     "cancelled",      "connectionLost",
                                                          "fileChanged",  "badPath",        "timedOut",    "other"};
  // A reason this side does not know still takes effect, as "other".
  static constexpr std::optional<FileTransferIssue> fallback = FileTransferIssue::other;
};

namespace FileTransferLimits {
inline constexpr std::int64_t protocolVersion = 1;
inline constexpr std::size_t chunkSize = 65536;
inline constexpr std::int64_t maxItems = 100000;
inline constexpr std::uint64_t maxTotalBytes = 2ull << 40;  // 2 TiB
inline constexpr std::uint64_t freeSpaceMargin = 256ull << 20;
// What a folder or a link takes on the volume beyond its bytes (a block), counted against free space.
inline constexpr std::uint64_t bytesPerEntry = 4096;
inline constexpr std::int64_t maxBufferedBytes = 16 << 20;
inline constexpr std::int64_t initialWindow = 16;
// Top-level names an offer carries at most.
inline constexpr std::size_t offeredNames = 16;
}  // namespace FileTransferLimits

// What a sending side proposes.
struct FileOffer {
  Uuid transfer;
  // The first top-level names, at most 16, for display.
  std::vector<std::string> names;
  // Files, folders and links at every depth.
  std::int64_t itemCount = 0;
  std::int64_t fileCount = 0;
  std::uint64_t totalBytes = 0;
  bool operator==(const FileOffer&) const = default;

  // Which of the protocol's rules the offer breaks (a negative count, more files than items, more names than an offer
  // carries), or none.
  std::optional<std::string> brokenRule() const;
};

// The header of one item, sent before the item's chunks.
struct FileEntry {
  enum class Kind { file, folder, symlink };

  Uuid transfer;
  std::uint64_t seq = 0;
  std::uint32_t index = 0;
  // Relative to the transfer's root, components joined by "/".
  std::string path;
  Kind kind = Kind::file;
  std::uint64_t size = 0;
  // Seconds since 1970 with fraction.
  std::optional<double> modified;
  bool executable = false;
  // The link target of a symlink item.
  std::optional<std::string> target;
  bool operator==(const FileEntry&) const = default;
};

template <>
struct RawValues<FileEntry::Kind> {
  static constexpr std::array<std::string_view, 3> texts{"file", "folder", "symlink"};
  static constexpr std::optional<FileEntry::Kind> fallback = std::nullopt;
};

// The receiving side's cumulative acknowledgement.
struct FileAck {
  Uuid transfer;
  std::uint64_t seq = 0;
  // Microseconds an acknowledged chunk waited on the receiving side before it was handled.
  std::int64_t held = 0;
  // The receiving side plays video: the sender keeps the link lightly loaded.
  bool video = false;
  bool operator==(const FileAck&) const = default;
};

// One binary frame: a slice of a file. Big-endian: "JXFC", transfer (16), seq (8), index (4), offset (8),
// then the payload.
struct FileChunk {
  static constexpr std::size_t headerLength = 40;
  static constexpr std::array<std::uint8_t, 4> magic{'J', 'X', 'F', 'C'};

  Uuid transfer;
  std::uint64_t seq = 0;
  std::uint32_t index = 0;
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> payload;
  bool operator==(const FileChunk&) const = default;

  // Callers keep the payload within FileTransferLimits::chunkSize.
  std::vector<std::uint8_t> encode() const;
  // The header alone, into the first headerLength bytes of `frame`; a sender that reads a file straight into a
  // frame's payload needs no second copy.
  static void encodeHeader(std::uint8_t* frame, const Uuid& transfer, std::uint64_t seq, std::uint32_t index,
                           std::uint64_t offset);
  // None for a frame shorter than the header, longer than header plus chunkSize, or without the magic.
  static std::optional<FileChunk> decode(std::span<const std::uint8_t> frame);
  // The same without copying the payload, which stays at headerLength in `frame`.
  static std::optional<FileChunk> decodeHeader(std::span<const std::uint8_t> frame);
};

struct FileMessage {
  struct Hello {
    std::string token;
    std::string name;
    std::int64_t version = FileTransferLimits::protocolVersion;
    bool operator==(const Hello&) const = default;
  };
  struct LinkReady {
    std::int64_t version = FileTransferLimits::protocolVersion;
    bool operator==(const LinkReady&) const = default;
  };
  struct Offer {
    FileOffer offer;
    bool operator==(const Offer&) const = default;
  };
  struct Waiting {
    Uuid transfer;
    bool operator==(const Waiting&) const = default;
  };
  struct Accept {
    Uuid transfer;
    std::int64_t window = 0;
    bool operator==(const Accept&) const = default;
  };
  struct Reject {
    Uuid transfer;
    FileTransferIssue reason = FileTransferIssue::other;
    bool operator==(const Reject&) const = default;
  };
  struct Entry {
    FileEntry entry;
    bool operator==(const Entry&) const = default;
  };
  struct Ack {
    FileAck ack;
    bool operator==(const Ack&) const = default;
  };
  struct Done {
    Uuid transfer;
    std::int64_t skipped = 0;
    bool operator==(const Done&) const = default;
  };
  struct Complete {
    Uuid transfer;
    std::vector<std::string> names;
    bool operator==(const Complete&) const = default;
  };
  struct Cancel {
    Uuid transfer;
    FileTransferIssue reason = FileTransferIssue::other;
    bool operator==(const Cancel&) const = default;
  };
  struct ClipboardState {
    bool accepts = false;
    bool operator==(const ClipboardState&) const = default;
  };
  struct ClipboardText {
    std::string text;
    bool operator==(const ClipboardText&) const = default;
  };

  using Case = std::variant<Hello, LinkReady, Offer, Waiting, Accept, Reject, Entry, Ack, Done, Complete, Cancel,
                            ClipboardState, ClipboardText>;
  Case value;

  template <class T>
  FileMessage(T message) : value(std::move(message)) {}
  bool operator==(const FileMessage&) const = default;

  // The JSON "type" of the case ("fileHello" for Hello).
  std::string_view type() const;
  template <class T>
  const T* as() const {
    return std::get_if<T>(&value);
  }

  // Compact JSON without the absent optionals; none when a value has no JSON form (a non-finite
  // "modified", text that is not UTF-8).
  std::optional<std::string> encode() const;
  // None for anything that is not a message of this protocol: not one JSON object, an unknown "type",
  // a missing required key, or any key of the wire table with the wrong type or out of range.
  static std::optional<FileMessage> decode(std::string_view bytes);
  // The transfer that an unreadable message of type "offer" names (a count missing or of the wrong type, say): its
  // sender waits for an answer, which can be a refusal. None for anything else.
  static std::optional<Uuid> transferOfUnreadableOffer(std::string_view bytes);
};

}  // namespace jx
