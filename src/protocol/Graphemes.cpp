/*
 * Walks UTF-8 text with ICU's character break iterator and returns counts, views or prefixes
 * measured in clusters. Counting, splitting and taking a prefix share forEachBoundary and differ
 * in what their visitor keeps and when it stops the walk. The iterator belongs to the thread and
 * is pointed at new text for each walk, so a visitor must not start another walk itself.
 */
#include "protocol/Graphemes.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <memory>
#include <stdexcept>

namespace jx {

namespace {

// One iterator per thread: creating one loads ICU's rules, which costs far more than a short text.
icu::BreakIterator& characterIterator() {
  // If making the iterator throws, the variable stays uninitialised and the thread's next call
  // tries again.
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !made)
      throw std::runtime_error(std::string("ICU character break iterator: ") + u_errorName(status));
    return made;
  }();
  return *iterator;
}

// Calls `boundary` with the end offset (in bytes) of each cluster until it returns false.
template <class Visit>
void forEachBoundary(std::string_view text, Visit boundary) {
  if (text.empty()) return;
  UErrorCode status = U_ZERO_ERROR;
  UText source = UTEXT_INITIALIZER;
  utext_openUTF8(&source, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU UTF-8 text: ") + u_errorName(status));
  icu::BreakIterator& iterator = characterIterator();
  iterator.setText(&source, status);
  // A failed setText skips the walk but still reaches utext_close; the throw comes after it.
  if (U_SUCCESS(status)) {
    for (int32_t end = iterator.next(); end != icu::BreakIterator::DONE; end = iterator.next()) {
      if (!boundary(static_cast<std::size_t>(end))) break;
    }
  }
  utext_close(&source);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU break iterator: ") + u_errorName(status));
}

}  // namespace

std::size_t graphemeCount(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  // With a limit of 3 and ten clusters the visitor stops at the fourth, and the 4 returned shows
  // that the limit was passed.
  forEachBoundary(text, [&](std::size_t) { return ++count <= limit; });
  return count;
}

std::vector<std::string_view> graphemeClusters(std::string_view text) {
  std::vector<std::string_view> clusters;
  std::size_t start = 0;
  forEachBoundary(text, [&](std::size_t end) {
    clusters.push_back(text.substr(start, end - start));
    start = end;
    return true;
  });
  return clusters;
}

std::string_view leadingGraphemes(std::string_view text, std::size_t count) {
  // The visitor takes a cluster before it compares, so a count of 0 would otherwise yield one.
  if (count == 0) return {};
  std::size_t clusters = 0;
  std::size_t length = 0;
  forEachBoundary(text, [&](std::size_t end) {
    length = end;
    return ++clusters < count;
  });
  return text.substr(0, length);
}

std::u16string utf16Units(std::string_view text) {
  auto converted = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  return std::u16string(converted.getBuffer(), static_cast<std::size_t>(converted.length()));
}

}  // namespace jx

namespace jx {

std::string_view leadingGraphemes(std::string_view text, std::size_t count, std::size_t maxBytes) {
  // One byte beyond the limit is enough to show that the text does not fit. With maxBytes 4 and a
  // large count, "abcdef" gives the window "abcde", 5 bytes and too long; the steps below then cut
  // to "abcd", drop its last cluster and return "abc".
  auto leading = leadingGraphemes(text.substr(0, maxBytes + 1), count);
  if (leading.size() <= maxBytes) return leading;
  // Past the bytes: back to a code point's first byte, then drop the cluster that may have been cut.
  std::size_t end = maxBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  const auto prefix = text.substr(0, end);
  const auto clusters = graphemeClusters(prefix);
  if (clusters.size() <= 1) return prefix;
  return prefix.substr(0, static_cast<std::size_t>(clusters.back().data() - prefix.data()));
}

}  // namespace jx
