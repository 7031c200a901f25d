/*
 * Checks the paths and link targets of a transfer and finds free names for what is already there.
 * Paths are brought to NFC before they are measured and split. TransferLinks keeps the admitted
 * links in a list with a hash index, and its checks walk a path or target component by component,
 * looking up each prefix. A target should pass isSafeLinkTarget before admitLink, and allLinksSafe
 * belongs after the last entry, since admitLink knows just the links recorded before it. The
 * naming functions chain: uniqueName splits off the extension, numbering reads the number, and the
 * caller's predicate decides what is free.
 */
#include "transfer/FilePathRules.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>

#include "core/AsciiCase.h"
#include "protocol/Graphemes.h"

namespace jx {

namespace {

// Calls `visit` with each scalar; false when the text is not UTF-8.
template <class Visit>
bool forEachScalar(std::string_view text, Visit visit) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t offset = 0;
  while (offset < length) {
    UChar32 scalar;
    // U8_NEXT moves offset past one sequence and sets scalar negative for ill-formed bytes, so
    // scalars ahead of the bad byte have been visited by the time false is returned.
    U8_NEXT(bytes, offset, length, scalar);
    if (scalar < 0) return false;
    visit(scalar);
  }
  return true;
}

// The first two ranges are the control characters, the rest the marks, embeddings, overrides and
// isolates that change text direction.
bool isForbiddenInTarget(UChar32 c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Text that is not UTF-8 counts as a hit, so callers refuse it without a second check.
bool hasScalar(std::string_view text, bool alsoSeparators) {
  bool found = false;
  const bool utf8 = forEachScalar(text, [&](UChar32 c) {
    if (isForbiddenInTarget(c) || (alsoSeparators && (c == ':' || c == '\\'))) found = true;
  });
  return found || !utf8;
}

// "a//b" gives "a", "", "b", and an empty text gives one empty piece, which lets validate see
// doubled slashes. The pieces are views into `text`, which must outlive them.
std::vector<std::string_view> splitKeepingEmpty(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    pieces.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return pieces;
    start = slash + 1;
  }
}

// A path's hash built one component at a time, so every prefix of a walk costs one step.
std::uint64_t extendHash(std::uint64_t hash, std::string_view component) {
  // The running hash is mixed with itself, so order matters: a/b and b/a follow different steps.
  // Collisions are tolerated because isLinkPath compares the components too.
  hash ^= std::hash<std::string_view>{}(component) + 0x9E3779B97F4A7C15ull + (hash << 6) + (hash >> 2);
  return hash * 0xFF51AFD7ED558CCDull;
}
// Where each path hash starts. admitLink, belowLink and walksThroughLink must share it, or lookups
// would miss recorded links.
constexpr std::uint64_t kEmptyPathHash = 0x2545F4914F6CDD1Dull;

}  // namespace

std::optional<std::string> normalizedNFC(std::string_view utf8) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::nullopt;
  // Strict conversion: ICU's own UTF-8 reading would replace bad bytes instead of refusing them.
  std::int32_t units = 0;
  // A first pass without a buffer, just to learn the length in UTF-16 units. The overflow error is
  // its normal outcome; other failures mean the bytes are not UTF-8.
  u_strFromUTF8(nullptr, 0, &units, utf8.data(), static_cast<std::int32_t>(utf8.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  // ICU functions return at once when handed a failing status, so the expected overflow has to be
  // cleared before the real conversion.
  status = U_ZERO_ERROR;
  icu::UnicodeString text;
  UChar* buffer = text.getBuffer(units);
  u_strFromUTF8(buffer, units, nullptr, utf8.data(), static_cast<std::int32_t>(utf8.size()), &status);
  // getBuffer leaves the string open for writing; it has no usable content until releaseBuffer
  // sets its length.
  text.releaseBuffer(units);
  if (U_FAILURE(status)) return std::nullopt;
  // Text already in NFC is returned as its original bytes, without converting back.
  if (nfc->isNormalized(text, status) && U_SUCCESS(status)) return std::string(utf8);
  status = U_ZERO_ERROR;
  icu::UnicodeString normalized = nfc->normalize(text, status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string result;
  normalized.toUTF8String(result);
  return result;
}

// Unlike normalizedNFC this does not refuse bad UTF-8: fromUTF8 puts U+FFFD in its place. The root
// locale keeps the result independent of the user's language, so "I" becomes "i" under Turkish
// settings too.
std::string lowerCased(std::string_view utf8) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
  text.toLower(icu::Locale::getRoot());
  std::string lower;
  text.toUTF8String(lower);
  return lower;
}

namespace FilePathRules {

bool hasForbiddenScalar(std::string_view text) { return hasScalar(text, true); }

bool hasForbiddenTargetScalar(std::string_view text) { return hasScalar(text, false); }

std::optional<std::vector<std::string>> validate(std::string_view path) {
  auto normalized = normalizedNFC(path);
  if (!normalized) return std::nullopt;
  const std::string& nfc = *normalized;
  // The byte limit applies to the NFC form, whose length can differ from that of the path
  // received.
  if (nfc.empty() || nfc.size() > maxPathBytes || nfc.front() == '/' || nfc.back() == '/') return std::nullopt;
  if (hasForbiddenScalar(nfc)) return std::nullopt;
  const auto pieces = splitKeepingEmpty(nfc);
  if (pieces.size() > maxComponents) return std::nullopt;
  std::vector<std::string> components;
  components.reserve(pieces.size());
  for (std::string_view piece : pieces) {
    if (piece.empty() || piece == "." || piece == ".." || piece.size() > maxComponentBytes) return std::nullopt;
    // The pieces point into the local normalized string, so they are copied before it goes away.
    components.emplace_back(piece);
  }
  return components;
}

bool isSafeLinkTarget(std::string_view target, const std::vector<std::string>& linkComponents) {
  // A link needs an enclosing folder; one at the top of the transfer has none to stay inside.
  if (linkComponents.size() < 2) return false;
  if (target.empty() || target.size() > maxPathBytes || target.front() == '/') return false;
  if (hasForbiddenTargetScalar(target)) return false;
  // Number of folders around the link, the top-level one included. For a/b/l it starts at 2:
  // "../c" goes to 1 and back to 2, while "../../c" is refused at the second "..", where the depth
  // is 1.
  std::size_t depth = linkComponents.size() - 1;
  for (std::string_view piece : splitKeepingEmpty(target)) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      // Never above the top-level folder.
      if (depth < 2) return false;
      --depth;
    } else {
      ++depth;
    }
  }
  return true;
}

}  // namespace FilePathRules

// `hash` must be the one extendHash builds from these same components; equal hashes alone do not
// count as a match.
bool TransferLinks::isLinkPath(const std::vector<std::string_view>& components, std::uint64_t hash) const {
  auto [first, last] = byHash_.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    const auto& candidate = links_[it->second].components;
    if (std::equal(candidate.begin(), candidate.end(), components.begin(), components.end())) return true;
  }
  return false;
}

bool TransferLinks::belowLink(const std::vector<std::string>& components) const {
  std::vector<std::string_view> prefix;
  std::uint64_t hash = kEmptyPathHash;
  // Stops before the last component, so a path equal to a link's own is not below it. Writing i +
  // 1 also keeps an empty list from wrapping round.
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    prefix.push_back(components[i]);
    hash = extendHash(hash, components[i]);
    if (isLinkPath(prefix, hash)) return true;
  }
  return false;
}

// Replays the target from the link's folder. With a link at a/m, a link a/l with target "m/../x"
// is caught at "m", before ".." could hide it. `link.components` must not be empty.
bool TransferLinks::walksThroughLink(const Link& link) const {
  std::vector<std::string_view> stack(link.components.begin(), link.components.end() - 1);
  // Holds one hash more than `stack` has components, the last being the hash of the whole stack.
  // Both are pushed and popped together, so ".." gets the parent's hash back without recomputing.
  std::vector<std::uint64_t> hashes{kEmptyPathHash};
  for (std::string_view component : stack) hashes.push_back(extendHash(hashes.back(), component));

  std::vector<std::string_view> pieces;
  for (std::string_view piece : splitKeepingEmpty(link.target))
    if (!piece.empty() && piece != ".") pieces.push_back(piece);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i] == "..") {
      if (stack.size() < 2) return true;  // isSafeLinkTarget refuses this already
      stack.pop_back();
      hashes.pop_back();
      continue;
    }
    stack.push_back(pieces[i]);
    hashes.push_back(extendHash(hashes.back(), pieces[i]));
    // The last piece may name a link: that link resolves from its own folder.
    if (i + 1 < pieces.size() && isLinkPath(stack, hashes.back())) return true;
  }
  return false;
}

bool TransferLinks::admitEntry(const std::vector<std::string>& components) const {
  return !belowLink(components);
}

bool TransferLinks::admitLink(const std::vector<std::string>& components, std::string_view target) {
  Link link{components, std::string(target)};
  if (belowLink(link.components) || walksThroughLink(link)) return false;
  std::uint64_t hash = kEmptyPathHash;
  for (const auto& component : link.components) hash = extendHash(hash, component);
  // The size before push_back is the index the new link is about to get.
  byHash_.emplace(hash, links_.size());
  links_.push_back(std::move(link));
  return true;
}

// Repeats admitLink's checks with the full list, which catches a target that walks through a link
// recorded later. A link is now compared with itself as well: a/l with target "l/x" is reported
// here, though admitLink had not yet recorded it.
std::vector<std::size_t> TransferLinks::unsafeLinks() const {
  std::vector<std::size_t> unsafe;
  for (std::size_t i = 0; i < links_.size(); ++i)
    if (belowLink(links_[i].components) || walksThroughLink(links_[i])) unsafe.push_back(i);
  return unsafe;
}

bool TransferLinks::allLinksSafe() const {
  return unsafeLinks().empty();
}

namespace FileNameResolver {

std::pair<std::string, std::string> split(std::string_view name) {
  // The compound extensions are ASCII, so only ASCII letters can change their comparison.
  const std::string lower = asciiLowercased(name);
  for (std::string_view extension : compoundExtensions) {
    // The name must be longer than the extension, so ".tar.gz" alone is not left with an empty
    // base. "Photo.TAR.GZ" gives "Photo" and ".TAR.GZ", cut from the original spelling.
    if (lower.size() > extension.size() && lower.ends_with(extension))
      return {std::string(name.substr(0, name.size() - extension.size())),
              std::string(name.substr(name.size() - extension.size()))};
  }
  const std::size_t dot = name.rfind('.');
  // A dot in first place, as in ".profile", starts a name and not an extension.
  if (dot != std::string_view::npos && dot != 0) {
    const std::string_view extension = name.substr(dot);
    if (graphemeCountWithin(extension, 2, 16) && extension.find(' ') == std::string_view::npos)
      return {std::string(name.substr(0, dot)), std::string(extension)};
  }
  return {std::string(name), std::string()};
}

std::pair<std::string, std::int64_t> numbering(std::string_view base) {
  const std::size_t space = base.rfind(' ');
  if (space != std::string_view::npos && space != 0 && space + 1 < base.size()) {
    std::string_view digits = base.substr(space + 1);
    const bool negative = digits.front() == '-';
    // from_chars does not accept a plus sign, so it is removed here: "x +4" gives ("x", 5). A
    // minus sign leaves the name whole.
    if (digits.front() == '+' || negative) digits.remove_prefix(1);
    const bool allDigits =
        !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    std::int64_t n = 0;
    if (allDigits && !negative) {
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // Numbers beyond maxNumbering (out of the 64-bit range too) are part of the name.
      if (error == std::errc() && n > 1 && n <= maxNumbering) return {std::string(base.substr(0, space)), n + 1};
    }
  }
  return {std::string(base), 2};
}

std::string uniqueName(std::string_view name, const std::function<bool(const std::string&)>& taken) {
  std::string candidate(name);
  if (!taken(candidate)) return candidate;
  // The name's own number is continued: when "report 2.pdf" is taken, the next try is "report
  // 3.pdf", not "report 2 2.pdf".
  const auto parts = split(name);
  const std::string& extension = parts.second;
  const auto numberingOfBase = numbering(parts.first);
  const std::string& stem = numberingOfBase.first;
  const std::int64_t first = numberingOfBase.second;
  const auto numbered = [&](std::int64_t k) { return stem + " " + std::to_string(k) + extension; };
  // A folder holding "x", "x 2" … "x N" must not cost N lookups for every new "x": the run of taken numbers is
  // crossed in steps that double, then its end is found by halving. The name is always free; where numbers
  // were skipped it may be past a gap, not in it.
  if (!taken(candidate = numbered(first))) return candidate;
  std::int64_t low = first;  // taken
  std::int64_t step = 1;
  // first is at most maxNumbering + 1: the steps stay far from overflowing before every name could be taken.
  constexpr std::int64_t kLargestStep = std::int64_t{1} << 60;
  // With 2 to 9 taken and first = 2, low goes 2, 3, 5, 9 while step goes 1, 2, 4, 8; 17 is free,
  // so the search is left between 9 and 17.
  while (taken(numbered(low + step))) {
    low += step;
    if (step < kLargestStep) step *= 2;
  }
  std::int64_t high = low + step;  // free
  // `low` stays taken and `high` free throughout. In the same example high falls 17, 13, 11, 10
  // and stops next to 9, giving 10.
  while (high - low > 1) {
    const std::int64_t middle = low + (high - low) / 2;
    if (taken(numbered(middle)))
      low = middle;
    else
      high = middle;
  }
  return numbered(high);
}

}  // namespace FileNameResolver

}  // namespace jx
