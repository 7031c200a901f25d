#pragma once
// One visitor of a std::variant made of a lambda per alternative: std::visit(Overloaded{[](const A&) {}, ...}, v).

namespace jx {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;  // clang 14 lacks deduction for aggregates

}  // namespace jx
