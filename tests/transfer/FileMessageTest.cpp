/*
 * Pins the JSON messages and binary chunk frames that two peers exchange. Wire text goes through
 * decode in a table of edge cases, and sample messages from everyCase go through encode and back.
 * Further checks cover which keys are written, which values cannot be written, and how the
 * transfer id is recovered from an offer that does not decode. The chunk tests fix the header byte
 * by byte and both ends of the size range. A round trip still passes when both directions change
 * together, so the literal text and bytes are what protect compatibility with a peer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/Json.h"
#include "transfer/FileMessage.h"

namespace jx {
namespace {

// Must stay the same UUID as kId: the cases paste kId into the JSON and expect kTransfer back. The
// parse result is dereferenced unchecked during static initialisation, so the text has to be well
// formed.
const Uuid kTransfer = *Uuid::parse("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
const std::string kId = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

using M = FileMessage;

std::optional<FileMessage> decode(const std::string& text) {
  return FileMessage::decode(text);
}

TEST(FileMessage, ReadsTheEdgeCasesOfTheWire) {
  // An expected nullopt means the whole message is refused. A missing optional key takes its
  // default, so an ack with just seq 7 gives held 0 and video false, while a missing required key
  // such as seq refuses. A value of the wrong type refuses as well, even under a key the message
  // type has no use for: "video":"yes" sinks a waiting message, yet the unknown key "colour" is
  // skipped.
  struct Case {
    const char* what;
    std::string json;
    std::optional<FileMessage> expected;
  };
  // Carries no comma at either end; the cases add their own around it.
  const std::string t = "\"transfer\":\"" + kId + "\"";
  // Integers are judged by value, not by spelling: 2.0 is taken as seq 2, while 1.5 and -1 are
  // refused. The range is that of the field, so index accepts 4294967295 but not 4294967296, and
  // totalBytes accepts 18446744073709551615 but not one more. An unknown reject or cancel reason
  // falls back to other, whereas an unknown kind refuses the message.
  const Case cases[] = {
      {"ack without held and video", "{\"type\":\"ack\"," + t + ",\"seq\":7}", M(M::Ack{{kTransfer, 7, 0, false}})},
      {"ack without seq", "{\"type\":\"ack\"," + t + "}", std::nullopt},
      {"hello with only the token", R"({"type":"fileHello","token":"abc"})", M(M::Hello{"abc", "", 1})},
      {"hello without token", R"({"type":"fileHello","name":"x","version":1})", std::nullopt},
      {"linkReady without version", R"({"type":"linkReady"})", M(M::LinkReady{1})},
      {"linkReady version 2", R"({"type":"linkReady","version":2})", M(M::LinkReady{2})},
      {"offer without names",
       "{\"type\":\"offer\"," + t + ",\"itemCount\":3,\"fileCount\":2,\"totalBytes\":10}",
       M(M::Offer{{kTransfer, {}, 3, 2, 10}})},
      {"offer without totalBytes", "{\"type\":\"offer\"," + t + ",\"itemCount\":3,\"fileCount\":2}", std::nullopt},
      {"reject with unknown reason", "{\"type\":\"reject\"," + t + ",\"reason\":\"solarFlare\"}",
       M(M::Reject{kTransfer, FileTransferIssue::other})},
      {"cancel without reason", "{\"type\":\"cancel\"," + t + "}", M(M::Cancel{kTransfer, FileTransferIssue::other})},
      {"cancel with a known reason", "{\"type\":\"cancel\"," + t + ",\"reason\":\"timedOut\"}",
       M(M::Cancel{kTransfer, FileTransferIssue::timedOut})},
      {"reason of the wrong type", "{\"type\":\"cancel\"," + t + ",\"reason\":3}", std::nullopt},
      {"entry with an unknown kind", "{\"type\":\"entry\"," + t + ",\"seq\":1,\"index\":0,\"path\":\"a\",\"kind\":\"pipe\"}",
       std::nullopt},
      {"ack carrying an unknown kind", "{\"type\":\"ack\"," + t + ",\"seq\":1,\"kind\":\"pipe\"}", std::nullopt},
      {"entry with defaults", "{\"type\":\"entry\"," + t + ",\"seq\":1,\"index\":0,\"path\":\"a\",\"kind\":\"folder\"}",
       M(M::Entry{{kTransfer, 1, 0, "a", FileEntry::Kind::folder, 0, std::nullopt, false, std::nullopt}})},
      {"totalBytes at the 64-bit maximum",
       "{\"type\":\"offer\"," + t + ",\"itemCount\":1,\"fileCount\":1,\"totalBytes\":18446744073709551615}",
       M(M::Offer{{kTransfer, {}, 1, 1, std::numeric_limits<std::uint64_t>::max()}})},
      {"totalBytes above the 64-bit maximum",
       "{\"type\":\"offer\"," + t + ",\"itemCount\":1,\"fileCount\":1,\"totalBytes\":18446744073709551616}",
       std::nullopt},
      {"negative seq", "{\"type\":\"ack\"," + t + ",\"seq\":-1}", std::nullopt},
      {"index of 2^32", "{\"type\":\"entry\"," + t + ",\"seq\":1,\"index\":4294967296,\"path\":\"a\",\"kind\":\"file\"}",
       std::nullopt},
      {"index of 2^32 - 1",
       "{\"type\":\"entry\"," + t + ",\"seq\":1,\"index\":4294967295,\"path\":\"a\",\"kind\":\"file\"}",
       M(M::Entry{{kTransfer, 1, 4294967295u, "a", FileEntry::Kind::file, 0, std::nullopt, false, std::nullopt}})},
      {"a fractional seq", "{\"type\":\"ack\"," + t + ",\"seq\":1.5}", std::nullopt},
      {"a whole seq written with a fraction", "{\"type\":\"ack\"," + t + ",\"seq\":2.0}",
       M(M::Ack{{kTransfer, 2, 0, false}})},
      {"type in other letter case", "{\"type\":\"Ack\"," + t + ",\"seq\":1}", std::nullopt},
      {"missing type", "{" + t + ",\"seq\":1}", std::nullopt},
      {"type not a string", "{\"type\":1}", std::nullopt},
      {"unknown type", R"({"type":"hello","token":"a"})", std::nullopt},
      {"key outside the table", "{\"type\":\"waiting\"," + t + ",\"colour\":[1,2]}", M(M::Waiting{kTransfer})},
      {"null counts as absent", "{\"type\":\"done\"," + t + ",\"skipped\":null,\"token\":null}",
       M(M::Done{kTransfer, 0})},
      {"bad value under a key the type does not use", "{\"type\":\"waiting\"," + t + ",\"video\":\"yes\"}",
       std::nullopt},
      {"malformed UUID", R"({"type":"waiting","transfer":"0F1E2D3C-4B5A-6978-8796"})", std::nullopt},
      {"lower-case UUID", "{\"type\":\"waiting\",\"transfer\":\"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\"}",
       M(M::Waiting{kTransfer})},
      {"names holding a number", "{\"type\":\"complete\"," + t + ",\"names\":[\"a\",1]}", std::nullopt},
      {"complete without names", "{\"type\":\"complete\"," + t + "}", M(M::Complete{kTransfer, {}})},
      {"accept without window", "{\"type\":\"accept\"," + t + "}", M(M::Accept{kTransfer, 0})},
      {"clipboardState without accepts", R"({"type":"clipboardState"})", std::nullopt},
      {"clipboardText", R"({"type":"clipboardText","text":"hi / there"})", M(M::ClipboardText{"hi / there"})},
      {"modified as an integer",
       "{\"type\":\"entry\"," + t + ",\"seq\":1,\"index\":0,\"path\":\"a\",\"kind\":\"file\",\"modified\":5}",
       M(M::Entry{{kTransfer, 1, 0, "a", FileEntry::Kind::file, 0, 5.0, false, std::nullopt}})},
      {"not an object", "[1,2]", std::nullopt},
      {"broken JSON", "{\"type\":\"ack\"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Compares optionals, so a refusal in place of a message fails just as a message in place of a
    // refusal does.
    EXPECT_EQ(decode(c.json), c.expected);
  }
}

// Samples that strain the encoding: non-ASCII names, a question mark and spaces in paths, a
// negative and a fractional modified time, a negative held count, and the largest seq, index and
// sizes. The clipboard text needs its s suffix: as a plain literal it would end at the \0 and the
// test would lose "end". A new message type has to be added here to be covered by the round trip.
std::vector<FileMessage> everyCase() {
  using namespace std::string_literals;
  // A double would round this to 2^64, so it survives the round trip only if integers are not
  // passed through floating point.
  const std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();
  return {
      M(M::Hello{"token-\u00e9", "Büro Mac", 1}),
      M(M::LinkReady{1}),
      M(M::Offer{{kTransfer, {"a", "b/c?", "\u65e5\u672c"}, 100000, 99999, max64}}),
      M(M::Waiting{kTransfer}),
      M(M::Accept{kTransfer, 16}),
      M(M::Reject{kTransfer, FileTransferIssue::busy}),
      M(M::Entry{{kTransfer, max64, 4294967295u, "Top/a b/c.txt", FileEntry::Kind::file, max64, 1700000000.123456,
                  true, std::nullopt}}),
      M(M::Entry{{kTransfer, 2, 1, "Top/link", FileEntry::Kind::symlink, 0, -0.5, false, "../x"}}),
      M(M::Entry{{kTransfer, 3, 2, "Top", FileEntry::Kind::folder, 0, std::nullopt, false, std::nullopt}}),
      M(M::Ack{{kTransfer, 9, -12, true}}),
      M(M::Done{kTransfer, 3}),
      M(M::Complete{kTransfer, {"Top 2"}}),
      M(M::Cancel{kTransfer, FileTransferIssue::connectionLost}),
      M(M::ClipboardState{true}),
      M(M::ClipboardText{"line\n\"quoted\"\t\0end"s}),
  };
}

// An id comes back when three things hold together: the type is exactly "offer", the transfer
// parses as a UUID, and the message as a whole does not decode. The first case fails to decode for
// want of counts, the second because of its seq of -1. The third is a readable offer and gives
// nullopt, so a caller cannot mistake it for one to refuse.
TEST(FileMessage, OnlyAnUnreadableOfferNamesTheTransferToRefuse) {
  const Uuid id = *Uuid::parse("6F1C2D3E-4A5B-4C6D-8E7F-0123456789AB");
  // Lower case here and upper case in id, so the match has to be on the parsed value rather than
  // the text.
  const std::string transfer = R"("transfer":"6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab")";
  const std::pair<std::string, std::optional<Uuid>> cases[] = {
      {R"({"type":"offer",)" + transfer + "}", id},
      {R"({"type":"offer",)" + transfer + R"(,"itemCount":1,"fileCount":1,"totalBytes":1,"seq":-1})", id},
      {R"({"type":"offer",)" + transfer + R"(,"itemCount":1,"fileCount":1,"totalBytes":1})", std::nullopt},
      {R"({"type":"entry",)" + transfer + "}", std::nullopt},
      {R"({"type":"Offer",)" + transfer + "}", std::nullopt},
      {R"({"type":"offer","transfer":7})", std::nullopt},
      {R"([{"type":"offer",)" + transfer + "}]", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(FileMessage::transferOfUnreadableOffer(text), expected) << text;
}

TEST(FileMessage, EveryCaseRoundTrips) {
  for (const auto& message : everyCase()) {
    SCOPED_TRACE(std::string(message.type()));
    const auto encoded = message.encode();
    // Has to stop the test on failure, because the lines below dereference the result.
    ASSERT_TRUE(encoded);
    // The clipboard sample contains a newline, which must leave as an escape sequence; a raw
    // newline byte would mean missing escaping or indented output.
    EXPECT_EQ(encoded->find('\n'), std::string::npos) << "compact, one line";
    EXPECT_EQ(FileMessage::decode(*encoded), message) << *encoded;
  }
  // Decoding turns an unknown reason into other, so a spelling that differs between writer and
  // reader would not be refused but would come back as other, and the comparison catches that. The
  // list is kept by hand: a new issue is not tested until it is added.
  for (auto issue : {FileTransferIssue::receivingOff, FileTransferIssue::noSpace, FileTransferIssue::tooLarge,
                     FileTransferIssue::busy, FileTransferIssue::noAccess, FileTransferIssue::cancelled,
                     FileTransferIssue::connectionLost, FileTransferIssue::fileChanged, FileTransferIssue::badPath,
                     FileTransferIssue::timedOut, FileTransferIssue::other}) {
    const FileMessage message = M(M::Reject{kTransfer, issue});
    EXPECT_EQ(FileMessage::decode(*message.encode()), message);
  }
}

TEST(FileMessage, WritesOnlyTheKeysOfItsType) {
  // Reads the keys from the parsed output instead of searching the text. The expected lists below
  // are alphabetical, so they rely on the object iterating in key order.
  const auto keysOf = [](const FileMessage& message) {
    std::vector<std::string> keys;
    const json::Json object = *json::parse(*message.encode());
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
  };
  using Keys = std::vector<std::string>;
  EXPECT_EQ(keysOf(M(M::Hello{"t", "n", 1})), (Keys{"name", "token", "type", "version"}));
  // The absent modified and target are left out rather than written as null, while size 0 and
  // executable false are written although a reader would assume them.
  EXPECT_EQ(keysOf(M(M::Entry{{kTransfer, 1, 0, "a", FileEntry::Kind::file, 0, std::nullopt, false, std::nullopt}})),
            (Keys{"executable", "index", "kind", "path", "seq", "size", "transfer", "type"}));
  EXPECT_EQ(keysOf(M(M::Ack{{kTransfer, 1, 0, false}})), (Keys{"held", "seq", "transfer", "type", "video"}));
  EXPECT_EQ(keysOf(M(M::ClipboardText{"x"})), (Keys{"text", "type"}));
  // The wire name differs from the C++ name; a message whose type is "hello" is refused as unknown
  // in the first test.
  EXPECT_NE(M(M::Hello{"t", "n", 1}).encode()->find("\"type\":\"fileHello\""), std::string::npos);
}

TEST(FileMessage, NonFiniteModifiedCannotBeWritten) {
  // JSON has no notation for these three values, so encode reports failure instead of writing
  // something a reader would refuse. Code that dereferences the result of encode relies on
  // modified being finite.
  for (double modified : {std::nan(""), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()}) {
    const FileMessage entry =
        M(M::Entry{{kTransfer, 1, 0, "a", FileEntry::Kind::file, 0, modified, false, std::nullopt}});
    EXPECT_FALSE(entry.encode());
  }
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (auto b : bytes) {
    // High half first, so 0xDE becomes "de": 0xDE >> 4 is 13 and 0xDE & 15 is 14.
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 15]);
  }
  return text;
}

TEST(FileChunk, GoldenFrame) {
  // Numbers go out with the highest byte first, which 0x01020304 makes visible because its four
  // bytes differ. The header takes 4 + 16 + 8 + 4 + 8 = 40 bytes and holds no payload length: the
  // payload is whatever follows it.
  const FileChunk chunk{kTransfer, 1, 0x01020304, 0x0000000100000002, {0xDE, 0xAD}};
  const auto frame = chunk.encode();
  EXPECT_EQ(hex(frame),
            "4a584643"                          // JXFC
            "0f1e2d3c4b5a69788796a5b4c3d2e1f0"  // transfer
            "0000000000000001"                  // seq 1
            "01020304"                          // index
            "0000000100000002"                  // offset
            "dead");
  EXPECT_EQ(FileChunk::decode(frame), chunk);
}

TEST(FileChunk, LengthsAtTheBoundary) {
  const FileChunk header{kTransfer, 5, 6, 7, {}};
  std::vector<std::uint8_t> frame = header.encode();
  ASSERT_EQ(frame.size(), 40u);
  EXPECT_EQ(FileChunk::decode(frame), header) << "40 bytes: empty payload";
  EXPECT_FALSE(FileChunk::decode(std::span(frame).first(39)));

  FileChunk full = header;
  // The largest payload accepted: 40 + 65536 = 65576 bytes in the frame, and one more byte is
  // refused.
  full.payload.assign(65536, 0x5A);
  frame = full.encode();
  ASSERT_EQ(frame.size(), 65576u);
  EXPECT_EQ(FileChunk::decode(frame), full);
  frame.push_back(0);
  EXPECT_FALSE(FileChunk::decode(frame)) << "65577 bytes";

  // Starts again from a good frame, since the previous one is too long and would be refused
  // whatever its magic.
  frame = header.encode();
  frame[3] = 'D';
  EXPECT_FALSE(FileChunk::decode(frame)) << "wrong magic";
}

}  // namespace
}  // namespace jx
