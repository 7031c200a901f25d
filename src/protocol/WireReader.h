#pragma once
// Reading the keys of one flat protocol record. The first failure is kept and every later read returns a
// default value, so a record is read key by key and checked once at the end.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Expected.h"
#include "core/Json.h"
#include "core/Uuid.h"
#include "protocol/Base64.h"
#include "protocol/JXProtocol.h"
#include "protocol/RawValue.h"

namespace jx::JXProtocol::wire {

using json::Json;

// Byte strings travel as Base64 text.
using Bytes = std::vector<std::uint8_t>;

template <class T>
concept RawValueEnum = std::is_enum_v<T> && requires {
  RawValues<T>::texts;
};

template <class T>
concept JsonRecord = requires(const Json& value) {
  { T::fromJson(value) } -> std::same_as<json::Result<T>>;
};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
  using Element = T;
};

template <class T>
json::Result<T> read(const Json& value) {
  if constexpr (std::is_same_v<T, Uuid>) {
    auto text = json::as<std::string>(value);
    if (!text) return Unexpected(text.error());
    auto id = Uuid::parse(*text);
    if (!id) return Unexpected(json::Error{"expected a UUID"});
    return *id;
  } else if constexpr (std::is_same_v<T, Bytes>) {
    auto text = json::as<std::string>(value);
    if (!text) return Unexpected(text.error());
    auto bytes = base64::decode(*text);
    if (!bytes) return Unexpected(json::Error{"expected Base64"});
    return std::move(*bytes);
  } else if constexpr (RawValueEnum<T>) {
    auto text = json::as<std::string>(value);
    if (!text) return Unexpected(text.error());
    auto decoded = decodeRawValue<T>(*text);
    if (!decoded) return Unexpected(json::Error{"\"" + *text + "\" is not one of its values"});
    return *decoded;
  } else if constexpr (IsVector<T>::value) {
    if (!value.is_array()) return Unexpected(json::Error{"expected an array, found " + json::typeName(value)});
    T list;
    list.reserve(value.size());
    for (const auto& item : value) {
      auto element = read<typename IsVector<T>::Element>(item);
      if (!element) return Unexpected(element.error());
      list.push_back(std::move(*element));
    }
    return list;
  } else if constexpr (JsonRecord<T>) {
    return T::fromJson(value);
  } else {
    return json::as<T>(value);
  }
}

class Reader {
 public:
  // A value that is not an object fails at once.
  explicit Reader(const Json& object) : object_(object) {
    if (!object.is_object()) fail(json::Error{"expected an object, found " + json::typeName(object)});
  }

  // Missing or null fails.
  template <class T>
  T required(std::string_view key) {
    const Json* value = find(key);
    if (!value) {
      fail(json::Error{"\"" + std::string(key) + "\" is missing"});
      return T{};
    }
    return take<T>(key, *value).value_or(T{});
  }

  // Missing or null reads as absent.
  template <class T>
  std::optional<T> optional(std::string_view key) {
    const Json* value = find(key);
    if (!value) return std::nullopt;
    return take<T>(key, *value);
  }

  // A value that cannot be read as T reads as absent, without failing.
  template <class T>
  std::optional<T> lenient(std::string_view key) {
    const Json* value = find(key);
    if (!value) return std::nullopt;
    auto result = read<T>(*value);
    if (!result) return std::nullopt;
    return std::move(*result);
  }

  const Json* find(std::string_view key) const {
    if (!object_.is_object()) return nullptr;
    auto it = object_.find(key);
    return it == object_.end() || it->is_null() ? nullptr : &*it;
  }

  bool ok() const { return !error_; }
  void fail(json::Error error) {
    if (!error_) error_ = std::move(error);
  }

  // The record when every read succeeded, else the first failure.
  template <class T>
  json::Result<T> finish(T record) {
    if (error_) return Unexpected(*error_);
    return record;
  }

 private:
  template <class T>
  std::optional<T> take(std::string_view key, const Json& value) {
    auto result = read<T>(value);
    if (!result) {
      fail(json::Error{"\"" + std::string(key) + "\": " + result.error().message});
      return std::nullopt;
    }
    return std::move(*result);
  }

  const Json& object_;
  std::optional<json::Error> error_;
};

// Sets `key` only when the optional holds a value: nothing is ever written as null.
template <class T, class Convert>
void setIfPresent(Json& record, const char* key, const std::optional<T>& value, Convert convert) {
  if (value) record[key] = convert(*value);
}
template <class T>
void setIfPresent(Json& record, const char* key, const std::optional<T>& value) {
  if (value) record[key] = *value;
}

}  // namespace jx::JXProtocol::wire

namespace jx::JXProtocol::wire {

// The first step of every decoding: the bytes as one JSON object with a text "type".
struct Typed {
  json::Json object;
  std::string type;
};
json::Result<Typed> readTyped(std::string_view bytes);

// A message whose payload is one record, which Record::fromJson reads, as the message's case Case.
template <class Message, class Case, class Record>
Expected<Message, DecodeError> recordMessage(const Json& object) {
  auto value = Record::fromJson(object);
  if (!value) return Unexpected(DecodeError(value.error()));
  return Message(Case{std::move(*value)});
}

// The record of a message without payload, and the start of every other one.
inline json::Json typeOnly(std::string_view type) {
  return json::Json{{"type", type}};
}

}  // namespace jx::JXProtocol::wire
