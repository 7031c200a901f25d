#include "protocol/MacKeyCode.h"

#include <initializer_list>
#include <utility>

namespace jx::MacKeyCode {

namespace {

// Consecutive usages from `first`, one code each.
void addRun(std::map<std::int64_t, std::uint16_t>& table, std::int64_t first,
            std::initializer_list<std::uint16_t> codes) {
  for (std::uint16_t code : codes) table.emplace(first++, code);
}

}  // namespace

const std::set<std::uint16_t>& modifiers() {
  static const std::set<std::uint16_t> keys{command,     rightCommand, shift,        rightShift, option,
                                            rightOption, control,      rightControl, function,   capsLock};
  return keys;
}

const std::map<std::int64_t, std::uint16_t>& hidUsageTable() {
  static const std::map<std::int64_t, std::uint16_t> table = [] {
    std::map<std::int64_t, std::uint16_t> t;
    // Letters A to Z.
    addRun(t, 4, {0, 11, 8, 2, 14, 3, 5, 4, 34, 38, 40, 37, 46, 45, 31, 35, 12, 15, 1, 17, 32, 9, 13, 7, 16, 6});
    // Digits 1 to 9, then 0.
    addRun(t, 30, {18, 19, 20, 21, 23, 22, 26, 28, 25, 29});
    // Return, Escape, Backspace, Tab, Space, - = [ ] \, non-US #, ; ' ` , . /, Caps Lock.
    addRun(t, 40, {36, 53, 51, 48, 49, 27, 24, 33, 30, 42, 42, 41, 39, 50, 43, 47, 44, 57});
    // F1 to F12.
    addRun(t, 58, {122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111});
    // Print Screen, Scroll Lock, Pause (as F13 to F15), Insert (Help), Home, Page Up, forward Delete, End,
    // Page Down, then the right, left, down and up arrows.
    addRun(t, 70, {105, 107, 113, 114, 115, 116, 117, 119, 121, 124, 123, 125, 126});
    // Num Lock (Clear), keypad / * - + Enter, keypad 1 to 9, 0 and period.
    addRun(t, 83, {71, 75, 67, 78, 69, 76, 83, 84, 85, 86, 87, 88, 89, 91, 92, 82, 65});
    addRun(t, 100, {10});  // non-US backslash
    addRun(t, 103, {81});  // keypad equals
    // F13 to F20.
    addRun(t, 104, {105, 107, 113, 106, 64, 79, 80, 90});
    addRun(t, 133, {95});        // keypad comma
    addRun(t, 135, {94});        // International 1
    addRun(t, 137, {93});        // International 3
    addRun(t, 144, {104, 102});  // LANG1, LANG2
    // Left Control, Shift, Option, Command; right Control, Shift, Option, Command.
    addRun(t, 224, {59, 56, 58, 55, 62, 60, 61, 54});
    return t;
  }();
  return table;
}

std::optional<std::uint16_t> fromHIDUsage(std::int64_t usage) {
  const auto& table = hidUsageTable();
  auto it = table.find(usage);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

}  // namespace jx::MacKeyCode
