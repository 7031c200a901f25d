#pragma once
// Letter case of ASCII text, for the words that compare without it: header names and values, URL schemes, host
// names, X output names, answers typed at a terminal. Only A to Z change, whatever the process's locale; every
// other byte (UTF-8 sequences included) stays as it is.

#include <string>
#include <string_view>

namespace jx {

constexpr char asciiLowercase(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char asciiUppercase(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string asciiLowercased(std::string_view text);
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);
bool startsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix);

}  // namespace jx
