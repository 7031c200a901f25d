#pragma once
// Text lengths as the user sees them: grapheme clusters, not bytes or code points.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace jx {

// The number of grapheme clusters of UTF-8 `text`, counting no further than `limit + 1` so that a
// huge text costs no more than a short one when all the caller asks is "at most limit?".
// Invalid UTF-8 counts each bad byte as one cluster.
std::size_t graphemeCount(std::string_view text, std::size_t limit);

inline bool graphemeCountWithin(std::string_view text, std::size_t low, std::size_t high) {
  std::size_t count = graphemeCount(text, high);
  return count >= low && count <= high;
}

// The grapheme clusters of UTF-8 `text`, in order, as views into it (a carriage return and line feed are one).
std::vector<std::string_view> graphemeClusters(std::string_view text);

// The first `count` grapheme clusters of UTF-8 `text` (all of it when it has fewer); looks no further.
std::string_view leadingGraphemes(std::string_view text, std::size_t count);

// The first `count` grapheme clusters of UTF-8 `text`, and no more than `maxBytes` bytes of them: a limit on
// what a peer may make the system keep or log, however long one of its clusters is. Cut between clusters, or
// (when the first cluster alone is longer) between code points.
std::string_view leadingGraphemes(std::string_view text, std::size_t count, std::size_t maxBytes);

// UTF-8 to UTF-16 code units; an invalid sequence becomes U+FFFD.
std::u16string utf16Units(std::string_view text);

}  // namespace jx
