// Arbitrary bytes as a file link's text message and as its binary chunk frame, the way a session
// receives them. Whatever decodes must encode and read back equal; a decoded entry's path and link target
// go through the path rules both ends apply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "transfer/FileMessage.h"
#include "transfer/FilePathRules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto message = jx::FileMessage::decode(text)) {
    // A non-finite "modified" cannot come from JSON, so every decoded message has a JSON form.
    auto encoded = message->encode();
    if (!encoded) std::abort();
    auto again = jx::FileMessage::decode(*encoded);
    if (!again || !(*again == *message)) std::abort();
    if (auto entry = message->as<jx::FileMessage::Entry>()) {
      if (auto components = jx::FilePathRules::validate(entry->entry.path)) {
        jx::TransferLinks links;
        if (entry->entry.target && jx::FilePathRules::isSafeLinkTarget(*entry->entry.target, *components))
          (void)links.admitLink(*components, *entry->entry.target);
        (void)links.allLinksSafe();
      }
    }
  }
  if (auto chunk = jx::FileChunk::decode(std::span(data, size))) {
    auto frame = chunk->encode();
    if (frame.size() != size || !std::equal(frame.begin(), frame.end(), data)) std::abort();
  }
  return 0;
}
