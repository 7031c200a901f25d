#pragma once
// macOS virtual key codes: the ones other code names, the modifier keys and the table from USB HID
// keyboard usages (page 7) to key codes. Viewers send key codes; the remote control posts them.

#include <cstdint>
#include <map>
#include <optional>
#include <set>

namespace jx::MacKeyCode {

inline constexpr std::uint16_t returnKey = 36;
inline constexpr std::uint16_t tab = 48;
inline constexpr std::uint16_t space = 49;
// Delete backwards ("delete" itself is a C++ keyword).
inline constexpr std::uint16_t deleteKey = 51;
inline constexpr std::uint16_t escape = 53;
inline constexpr std::uint16_t rightCommand = 54;
inline constexpr std::uint16_t command = 55;
inline constexpr std::uint16_t shift = 56;
inline constexpr std::uint16_t capsLock = 57;
inline constexpr std::uint16_t option = 58;
inline constexpr std::uint16_t control = 59;
inline constexpr std::uint16_t rightShift = 60;
inline constexpr std::uint16_t rightOption = 61;
inline constexpr std::uint16_t rightControl = 62;
inline constexpr std::uint16_t function = 63;
inline constexpr std::uint16_t forwardDelete = 117;
inline constexpr std::uint16_t leftArrow = 123;
inline constexpr std::uint16_t rightArrow = 124;
inline constexpr std::uint16_t downArrow = 125;
inline constexpr std::uint16_t upArrow = 126;

// Keys whose press or release changes the modifier flags rather than typing.
const std::set<std::uint16_t>& modifiers();

// HID keyboard usage -> key code; usages the table lacks have no Mac key.
const std::map<std::int64_t, std::uint16_t>& hidUsageTable();

std::optional<std::uint16_t> fromHIDUsage(std::int64_t usage);

}  // namespace jx::MacKeyCode
