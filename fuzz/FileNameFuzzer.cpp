// Arbitrary bytes as a received item's name (the first line) and the names its folder holds (the other lines):
// the resolved name is free, keeps the extension, and costs few lookups however the folder is filled.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "transfer/FilePathRules.h"

namespace {

void check(bool condition, int line = __builtin_LINE()) {
  if (condition) return;
  std::fprintf(stderr, "expectation broken at line %d\n", line);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace jx;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto end = text.find('\n');
  const std::string name(text.substr(0, end));
  std::set<std::string> taken;
  while (end != std::string_view::npos && !text.empty()) {
    text.remove_prefix(std::min(text.size(), text.find('\n') + 1));
    const auto line = text.substr(0, text.find('\n'));
    taken.insert(std::string(line));
    if (text.find('\n') == std::string_view::npos) break;
  }
  // Runs of numbers the input asks for in one byte: "name 2" … "name N".
  if (size > 0 && data[0] % 4 == 0) {
    const auto [base, extension] = FileNameResolver::split(name);
    const auto [stem, first] = FileNameResolver::numbering(base);
    for (std::int64_t k = first; k < first + 2000; ++k) taken.insert(stem + " " + std::to_string(k) + extension);
    taken.insert(name);
  }
  int lookups = 0;
  const auto resolved = FileNameResolver::uniqueName(name, [&](const std::string& candidate) {
    ++lookups;
    return taken.count(candidate) > 0;
  });
  check(taken.count(resolved) == 0);
  if (taken.count(name) == 0) check(resolved == name);
  check(resolved.ends_with(FileNameResolver::split(name).second));
  // Twice the logarithm of the run, a few more for the gaps between the input's names.
  check(lookups <= 64 + 2 * static_cast<int>(taken.size()));
  return 0;
}
