#pragma once
// Name-based (version 5, SHA-1) UUIDs: the same name in the same name space always gives the same UUID.

#include <string_view>

#include "core/Uuid.h"

namespace jx::crypto {

Uuid nameBasedUuid(const Uuid& nameSpace, std::string_view name);

}  // namespace jx::crypto
