/*
 * Carries either a result or an error out of a function, so that an expected failure travels as a
 * return value. A failing function returns Unexpected, which marks the error side; success is
 * built from the plain value, or from nothing when the value type is void. Callers test
 * has_value() before they read value() or error(), as asserts check in debug builds.
 */
#pragma once
// A small stand-in for C++23 std::expected: a value or an error, for failures callers expect.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace jx {

template <class E>
class Unexpected {
 public:
  explicit Unexpected(E error) : error_(std::move(error)) {}
  E& error() & { return error_; }
  E&& error() && { return std::move(error_); }
  const E& error() const& { return error_; }

 private:
  E error_;
};

template <class E>
Unexpected(E) -> Unexpected<E>;

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  // Drops out when T cannot be built from the argument, which leaves a returned Unexpected to the
  // next constructor.
  template <class U = T, class = std::enable_if_t<std::is_constructible_v<T, U&&>>>
  Expected(U&& value) : storage_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class G>
  Expected(Unexpected<G> error) : storage_(std::in_place_index<1>, std::move(error).error()) {}

  bool has_value() const noexcept { return storage_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(storage_); }
  const T& value() const& { assert(has_value()); return std::get<0>(storage_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(storage_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!has_value()); return std::get<1>(storage_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(storage_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(storage_)); }

  template <class U>
  T value_or(U&& fallback) const& { return has_value() ? value() : static_cast<T>(std::forward<U>(fallback)); }

 private:
  // Index 0 is the value and 1 the error. Access goes by index, not by type, so T and E may be the
  // same type.
  std::variant<T, E> storage_;
};

// A variant cannot hold void, so a flag tells the two states apart. E must be
// default-constructible, because a success holds an E too.
template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  // Success is the default state, which is why a function can end with "return {};".
  Expected() = default;
  template <class G>
  Expected(Unexpected<G> error) : error_(std::move(error).error()), failed_(true) {}

  bool has_value() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const { assert(has_value()); }
  const E& error() const& { assert(!has_value()); return error_; }
  E&& error() && { assert(!has_value()); return std::move(error_); }

 private:
  E error_{};
  bool failed_ = false;
};

}  // namespace jx
