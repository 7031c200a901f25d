#pragma once
// What a decoding should give, and readable printing of messages in failures.

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <span>
#include <string>
#include <variant>

#include "protocol/ClientMessage.h"
#include "protocol/ServerMessage.h"

namespace jx::JXProtocol {

// `piece` written `times` times: texts at and past the protocol's length limits.
inline std::string repeated(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

inline void PrintTo(const ClientMessage& message, std::ostream* out) {
  auto text = message.encode();
  *out << (text ? *text : "<" + std::string(message.type()) + " that cannot be encoded>");
}

inline void PrintTo(const ServerMessage& message, std::ostream* out) {
  auto text = message.encode();
  *out << (text ? *text : "<" + std::string(message.type()) + " that cannot be encoded>");
}

inline void PrintTo(const InputEvent& event, std::ostream* out) {
  *out << InputWire(event).toJson().dump();
}

inline void PrintTo(const ProtocolError& error, std::ostream* out) {
  *out << (error.kind == ProtocolError::Kind::unknownType ? "unknownType(" : "badInput(") << error.text << ")";
}

}  // namespace jx::JXProtocol

namespace jx::test {

// The JSON reader's error, whatever its text.
struct ReaderError {};

template <class Message>
using Outcome = std::variant<Message, ReaderError, JXProtocol::ProtocolError>;

// Checks one decoding against its expected outcome; `why` names the case in a failure.
template <class Message>
void expectDecodes(const std::string& bytes, const Outcome<Message>& expected, const std::string& why) {
  SCOPED_TRACE(why + ": " + bytes);
  auto decoded = Message::decode(bytes);
  if (const auto* message = std::get_if<Message>(&expected)) {
    ASSERT_TRUE(decoded) << JXProtocol::describe(decoded.error());
    EXPECT_EQ(*decoded, *message);
  } else if (std::holds_alternative<ReaderError>(expected)) {
    ASSERT_FALSE(decoded) << "decoded as " << ::testing::PrintToString(*decoded);
    EXPECT_TRUE(std::holds_alternative<json::Error>(decoded.error())) << JXProtocol::describe(decoded.error());
  } else {
    ASSERT_FALSE(decoded) << "decoded as " << ::testing::PrintToString(*decoded);
    const auto* error = std::get_if<JXProtocol::ProtocolError>(&decoded.error());
    ASSERT_NE(error, nullptr) << JXProtocol::describe(decoded.error());
    EXPECT_EQ(*error, std::get<JXProtocol::ProtocolError>(expected));
  }
}

// Encoding gives exactly `expected` and decoding that gives the message back.
template <class Message>
void expectGolden(const Message& message, const std::string& expected) {
  auto encoded = message.encode();
  ASSERT_TRUE(encoded) << encoded.error().message;
  EXPECT_EQ(*encoded, expected);
  auto decoded = Message::decode(*encoded);
  ASSERT_TRUE(decoded) << JXProtocol::describe(decoded.error());
  EXPECT_EQ(*decoded, message);
}

// Each message reads back equal from what it wrote, and together they cover every case.
template <class Message>
void expectEveryCaseRoundTrips(std::span<const Message> messages) {
  std::set<std::size_t> covered;
  for (const auto& message : messages) {
    covered.insert(message.value.index());
    auto encoded = message.encode();
    ASSERT_TRUE(encoded) << message.type();
    expectDecodes(*encoded, Outcome<Message>(message), std::string(message.type()));
  }
  EXPECT_EQ(covered.size(), std::variant_size_v<typename Message::Case>);
}

}  // namespace jx::test
