#pragma once
// JSON as this system reads and writes it: sorted keys, "/" unescaped, and strict typed reads
// (a number that does not fit its field is an error, never wrapped or truncated).

#include <nlohmann/json.hpp>

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/Expected.h"

namespace jx::json {

using Json = nlohmann::json;

struct Error {
  std::string message;
};

template <class T>
using Result = Expected<T, Error>;

// Parses one JSON text; anything after it but white space is an error.
Result<Json> parse(std::string_view text);

// Compact form, one line. Fails on a non-finite number (it has no JSON form) and on invalid UTF-8.
Result<std::string> encodeCompact(const Json& value);
// Pretty form of the data files: two-space indent, a final newline.
Result<std::string> encodePretty(const Json& value);

std::string typeName(const Json& value);

namespace detail {
template <class T>
inline constexpr bool isInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
Result<T> integer(const Json& value) {
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return Unexpected(Error{std::to_string(n) + " is out of range"});
    return static_cast<T>(n);
  }
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (n < 0) return Unexpected(Error{std::to_string(n) + " is out of range"});
      if (static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return Unexpected(Error{std::to_string(n) + " is out of range"});
    } else {
      if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          n > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        return Unexpected(Error{std::to_string(n) + " is out of range"});
    }
    return static_cast<T>(n);
  }
  return Unexpected(Error{"expected an integer, found " + typeName(value)});
}
}  // namespace detail

// Reads a value of exactly the type asked for.
template <class T>
Result<T> as(const Json& value) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return Unexpected(Error{"expected a boolean, found " + typeName(value)});
    return value.get<bool>();
  } else if constexpr (detail::isInteger<T>) {
    return detail::integer<T>(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!value.is_number()) return Unexpected(Error{"expected a number, found " + typeName(value)});
    double d = value.get<double>();
    if (!std::isfinite(d)) return Unexpected(Error{"expected a finite number"});
    return static_cast<T>(d);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return Unexpected(Error{"expected a string, found " + typeName(value)});
    return value.get<std::string>();
  } else if constexpr (std::is_same_v<T, Json>) {
    return value;
  } else {
    static_assert(sizeof(T) == 0, "no strict reader for this type");
  }
}

// A key that must be present and not null.
template <class T>
Result<T> required(const Json& object, std::string_view key) {
  if (!object.is_object()) return Unexpected(Error{"expected an object, found " + typeName(object)});
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Unexpected(Error{"\"" + std::string(key) + "\" is missing"});
  auto result = as<T>(*it);
  if (!result) return Unexpected(Error{"\"" + std::string(key) + "\": " + result.error().message});
  return std::move(result).value();
}

// A key that may be missing; null counts as missing.
template <class T>
Result<std::optional<T>> optional(const Json& object, std::string_view key) {
  if (!object.is_object()) return Unexpected(Error{"expected an object, found " + typeName(object)});
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<T>();
  auto result = as<T>(*it);
  if (!result) return Unexpected(Error{"\"" + std::string(key) + "\": " + result.error().message});
  return std::optional<T>(std::move(result).value());
}

}  // namespace jx::json
