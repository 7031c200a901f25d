#pragma once
// Enumerations that travel as their raw texts. Each one specialises RawValues with its texts in
// declaration order and, for those a reader must never fail on, the value an unknown text reads as.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace jx {

template <class E>
struct RawValues;  // static constexpr std::array<std::string_view, N> texts; static constexpr std::optional<E>
                   // fallback;

template <class E>
constexpr std::string_view rawValue(E value) {
  return RawValues<E>::texts[static_cast<std::size_t>(value)];
}

// Exactly one of the raw texts, else nothing (also for enumerations with a fallback).
template <class E>
constexpr std::optional<E> fromRawValue(std::string_view text) {
  for (std::size_t i = 0; i < RawValues<E>::texts.size(); ++i)
    if (RawValues<E>::texts[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

// As a JSON reader takes a text: the fallback stands in for an unknown text where there is one.
template <class E>
constexpr std::optional<E> decodeRawValue(std::string_view text) {
  if (auto value = fromRawValue<E>(text)) return value;
  return RawValues<E>::fallback;
}

}  // namespace jx
