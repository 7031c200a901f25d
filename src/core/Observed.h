#pragma once
// Observable model values. Model objects live on the main actor, so none of this locks.

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace jx {

// Keeps an observation alive; dropping it ends the observation.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::shared_ptr<void> token) : token_(std::move(token)) {}
  void reset() { token_.reset(); }
  explicit operator bool() const { return token_ != nullptr; }

 private:
  std::shared_ptr<void> token_;
};

namespace detail {

struct Tracking {
  std::function<void()> onChange;
  bool fired = false;
};

class ObservationSubject {
 public:
  ObservationSubject() = default;
  // A copy or move is a new value nobody observes yet.
  ObservationSubject(const ObservationSubject&) {}
  ObservationSubject& operator=(const ObservationSubject&) { return *this; }

  Subscription observe(std::function<void()> changed);

 protected:
  void recordAccess() const;
  void notifyChanged();

 private:
  mutable std::vector<std::shared_ptr<Tracking>> trackings_;
  std::vector<std::weak_ptr<std::function<void()>>> observers_;
};

std::shared_ptr<Tracking> beginTracking(std::function<void()> onChange);
void endTracking();

}  // namespace detail

template <class T>
class Observed : public detail::ObservationSubject {
 public:
  Observed() = default;
  explicit Observed(T initial) : value_(std::move(initial)) {}

  const T& get() const {
    recordAccess();
    return value_;
  }
  // Stores the value and notifies only when it differs; returns whether it changed.
  bool set(T value) {
    if (value_ == value) return false;
    value_ = std::move(value);
    notifyChanged();
    return true;
  }
  // Stores the value and notifies even when it is equal (for fields whose every assignment counts).
  void assign(T value) {
    value_ = std::move(value);
    notifyChanged();
  }

 private:
  T value_{};
};

// Runs `apply`, recording every Observed it reads. The first later change of any of them calls `onChange`
// once, after the new value is stored; then the tracking is over (call again to keep following).
template <class Apply>
auto withObservationTracking(Apply&& apply, std::function<void()> onChange) {
  detail::beginTracking(std::move(onChange));
  struct End {
    ~End() { detail::endTracking(); }
  } end;
  return std::forward<Apply>(apply)();
}

}  // namespace jx
