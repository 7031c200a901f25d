/*
 * Wraps the JSON library so that malformed text, invalid UTF-8 and non-finite numbers come back as
 * an Error. Both encoders go through one function, which checks the numbers before it writes any
 * text.
 */
#include "core/Json.h"

namespace jx::json {

namespace {

// Searches arrays and objects to any depth. The check is needed because dump would write NaN or
// infinity as null without an error.
bool allNumbersFinite(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_float:
      return std::isfinite(value.get<double>());
    case Json::value_t::array:
    case Json::value_t::object:
      for (const auto& item : value)
        if (!allNumbersFinite(item)) return false;
      return true;
    default:
      return true;
  }
}

Result<std::string> encode(const Json& value, int indent) {
  if (!allNumbersFinite(value)) return Unexpected(Error{"a number is not finite"});
  try {
    // Text outside ASCII stays as UTF-8, and strict makes dump throw on invalid bytes, which the
    // catch turns into an Error.
    std::string text = value.dump(indent, ' ', false, Json::error_handler_t::strict);
    if (indent >= 0) text.push_back('\n');
    return text;
  } catch (const Json::exception& e) {
    return Unexpected(Error{e.what()});
  }
}

}  // namespace

Result<Json> parse(std::string_view text) {
  // The last argument turns exceptions off, so bad text gives a discarded value.
  Json value = Json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return Unexpected(Error{"malformed JSON"});
  return value;
}

Result<std::string> encodeCompact(const Json& value) { return encode(value, -1); }

Result<std::string> encodePretty(const Json& value) { return encode(value, 2); }

std::string typeName(const Json& value) {
  // Must come before is_number, which is true for fractional numbers as well.
  if (value.is_number_float()) return "a fractional number";
  if (value.is_number()) return "an integer";
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    default: return "an unknown value";
  }
}

}  // namespace jx::json
