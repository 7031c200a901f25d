#pragma once
// EDID base blocks as monitors send them, for tests: identity, an optional monitor name, a valid checksum.

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/x11/DisplayServices.h"

namespace jx::test {

// A 128-byte base block with a preferred timing descriptor first, then the name descriptor (when `name` is
// not empty, at most 13 characters) and a range-limits descriptor.
std::vector<std::uint8_t> edidBlock(const DisplayIdentity& identity, std::string_view name = {});

}  // namespace jx::test
