#include "protocol/Graphemes.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <memory>
#include <stdexcept>

namespace jx {

namespace {

// One iterator per thread: creating one loads ICU's rules, which costs far more than a short text.
icu::BreakIterator& characterIterator() {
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

}  // namespace

std::size_t graphemeCount(std::string_view text, std::size_t limit) {
  if (text.empty()) return 0;
  UErrorCode status = U_ZERO_ERROR;
  UText source = UTEXT_INITIALIZER;
  utext_openUTF8(&source, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU UTF-8 text: ") + u_errorName(status));
  icu::BreakIterator& iterator = characterIterator();
  iterator.setText(&source, status);
  std::size_t count = 0;
  if (U_SUCCESS(status)) {
    for (int32_t boundary = iterator.next(); boundary != icu::BreakIterator::DONE; boundary = iterator.next()) {
      if (++count > limit) break;
    }
  }
  utext_close(&source);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU break iterator: ") + u_errorName(status));
  return count;
}

}  // namespace jx
