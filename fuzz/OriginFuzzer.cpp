// Arbitrary bytes as a browser's Origin header and as a Host: what parses holds together, and a host counts as
// this machine's only when it is one of its names or addresses, in whatever letter case or form it comes.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/MachineNames.h"

namespace {

void check(bool condition, int line = __builtin_LINE()) {
  if (condition) return;
  std::fprintf(stderr, "expectation broken at line %d\n", line);
  std::abort();
}

std::string lowerCased(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace jx;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const MachineNames names({"studio", "studio.local"}, {"192.168.7.2"});

  if (auto origin = parseWebOrigin(text)) {
    check(origin->scheme == "http" || origin->scheme == "https");
    check(!origin->host.empty());
    check(origin->host.find_first_of("/?#@ \\") == std::string::npos);
    if (origin->host.front() == '[') check(origin->host.back() == ']');
    // The same origin written back parses to itself.
    const auto again = parseWebOrigin(origin->scheme + "://" + origin->host + ":" + std::to_string(origin->port));
    check(again && again->scheme == origin->scheme && again->host == origin->host && again->port == origin->port);
  }

  // A host is ours only as one of the names, "localhost", a loopback address or the LAN address.
  if (names.includes(text)) {
    std::string bare = lowerCased(text);
    if (bare.size() > 1 && bare.back() == '.') bare.pop_back();
    const bool named = bare == "studio" || bare == "studio.local" || bare == "localhost";
    const bool numeric = std::all_of(bare.begin(), bare.end(), [](char c) {
      return std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':' || c == '[' || c == ']';
    });
    check(named || numeric);
    check(bare.find("evil") == std::string::npos);
  }
  // Letter case never changes the answer.
  check(names.includes(text) == names.includes(lowerCased(text)));
  return 0;
}
