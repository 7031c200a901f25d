/*
 * Lowers and compares text byte by byte through asciiLowercase; the prefix test is the equality
 * test on the text's head.
 */
#include "core/AsciiCase.h"

#include <algorithm>

namespace jx {

std::string asciiLowercased(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), asciiLowercase);
  return lower;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  // Passing both ends compares lengths too, so "ab" never equals "abc".
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return asciiLowercase(x) == asciiLowercase(y); });
}

bool startsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace jx
