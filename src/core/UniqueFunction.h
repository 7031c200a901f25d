/*
 * Wraps a callable of a given signature in an owner that can be moved but not copied. The
 * converting constructor puts the callable in a heap-held Model, and operator() reaches it through
 * the virtual call of Concept, which hides its type. An empty wrapper tests false and must not be
 * called.
 */
#pragma once
// A move-only std::function (C++23's std::move_only_function), for handlers that own move-only state.

#include <cassert>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace jx {

template <class Signature>
class UniqueFunction;

template <class R, class... Args>
class UniqueFunction<R(Args...)> {
 public:
  UniqueFunction() = default;
  UniqueFunction(std::nullptr_t) {}
  // Excluding UniqueFunction itself keeps this template from competing with the move constructor
  // and wrapping a wrapper.
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, UniqueFunction> &&
                                              std::is_invocable_r_v<R, std::decay_t<F>&, Args...>>>
  UniqueFunction(F&& f) : callable_(std::make_unique<Model<std::decay_t<F>>>(std::forward<F>(f))) {}

  UniqueFunction(UniqueFunction&&) noexcept = default;
  UniqueFunction& operator=(UniqueFunction&&) noexcept = default;

  explicit operator bool() const noexcept { return callable_ != nullptr; }
  R operator()(Args... args) {
    assert(callable_);
    return callable_->call(std::forward<Args>(args)...);
  }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual R call(Args... args) = 0;
  };
  template <class F>
  struct Model final : Concept {
    explicit Model(F&& f) : f(std::move(f)) {}
    // Instantiated only when an lvalue is wrapped, so move-only callables still compile.
    explicit Model(const F& f) : f(f) {}
    R call(Args... args) override { return std::invoke(f, std::forward<Args>(args)...); }
    F f;
  };
  std::unique_ptr<Concept> callable_;
};

}  // namespace jx
