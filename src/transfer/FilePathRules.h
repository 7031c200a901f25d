#pragma once
// Which relative paths and link targets may travel in a transfer (both ends check them), and the
// numbered-name rule for names already taken. Stateless, except TransferLinks, which one transfer owns.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace jx {

namespace FilePathRules {

inline constexpr std::size_t maxPathBytes = 1024;
inline constexpr std::size_t maxComponentBytes = 255;
inline constexpr std::size_t maxComponents = 64;

// The components of the path's NFC form, or none when the path is not acceptable (empty, too long,
// absolute, a trailing or doubled "/", "." or "..", a forbidden scalar, not UTF-8).
std::optional<std::vector<std::string>> validate(std::string_view path);
// A link inside a top-level folder whose target, walked lexically from the link's folder, stays inside
// that same top-level folder. The target is checked as received, not normalised.
bool isSafeLinkTarget(std::string_view target, const std::vector<std::string>& linkComponents);
// Control characters, ":", "\", and the marks that reorder text; true for text that is not UTF-8.
bool hasForbiddenScalar(std::string_view text);
// The same without ":" and "\".
bool hasForbiddenTargetScalar(std::string_view text);

}  // namespace FilePathRules

// The text in Unicode normalisation form C; none when it is not UTF-8.
std::optional<std::string> normalizedNFC(std::string_view utf8);
// Unicode lower case (root locale), so that names differing only by case compare equal.
std::string lowerCased(std::string_view utf8);

// The link entries of one transfer, so that links cannot be chained out of the transfer's folder: a
// link below another link would be made through it, and a target that walks through another link's
// path (l2/../..) resolves from wherever that link points. A target that merely ends at a link (a
// chain like lib.so -> lib.so.1) is fine: each link resolves from its own folder.
class TransferLinks {
 public:
  // Any entry: false when its path lies below a link entry of this transfer.
  bool admitEntry(const std::vector<std::string>& components) const;
  // A link entry whose target already passed isSafeLinkTarget: false when it lies below a link entry or
  // its target walks through one seen so far; otherwise it is recorded.
  bool admitLink(const std::vector<std::string>& components, std::string_view target);
  // Once every entry is in: each link checked against all others, whatever the order they came in.
  bool allLinksSafe() const;
  // The recorded links refused by allLinksSafe's rule, by their order of recording.
  std::vector<std::size_t> unsafeLinks() const;

 private:
  struct Link {
    std::vector<std::string> components;
    std::string target;
  };
  bool isLinkPath(const std::vector<std::string_view>& components, std::uint64_t hash) const;
  bool belowLink(const std::vector<std::string>& components) const;
  bool walksThroughLink(const Link& link) const;

  std::vector<Link> links_;
  // Hash of a link's components -> its indices in links_.
  std::unordered_multimap<std::uint64_t, std::size_t> byHash_;
};

namespace FileNameResolver {

// Kept whole when a name ends in one of them.
inline constexpr std::string_view compoundExtensions[] = {".tar.gz", ".tar.bz2", ".tar.xz", ".tar.zst", ".tar.lz"};
// The largest number read as a name's numbering; longer digit runs are part of the name.
inline constexpr std::int64_t maxNumbering = 1'000'000'000'000'000;

// (base, extension): the extension keeps its dot and its case, or is empty.
std::pair<std::string, std::string> split(std::string_view name);
// (stem, first number to try): "report 2" gives ("report", 3); anything else (base, 2).
std::pair<std::string, std::int64_t> numbering(std::string_view base);
// The name itself when not taken, else a free "stem N.ext": the first free one after a run of taken numbers,
// found in a number of lookups that grows with the logarithm of the run's length.
std::string uniqueName(std::string_view name, const std::function<bool(const std::string&)>& taken);

}  // namespace FileNameResolver

}  // namespace jx
