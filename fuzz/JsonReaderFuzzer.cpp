// Arbitrary bytes through the JSON parser and the strict readers, as a hand-edited data file would arrive.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/Json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace jx::json;
  auto parsed = parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  const Json& value = *parsed;
  (void)encodeCompact(value);
  if (value.is_object()) {
    (void)optional<std::uint16_t>(value, "port");
    (void)optional<std::int64_t>(value, "width");
    (void)optional<double>(value, "refreshRate");
    (void)optional<std::string>(value, "name");
    (void)optional<bool>(value, "hiDPI");
  }
  return 0;
}
