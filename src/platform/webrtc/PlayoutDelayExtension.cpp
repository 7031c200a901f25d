/*
 * Carries the playout delay that the field trial forces into outgoing RTP packets through a
 * GStreamer header-extension element. makePlayoutDelayExtension registers the element's class on
 * first use and returns an instance with its id set. The class's write callback asks
 * forcedPlayoutDelay on every call, and encodePlayoutDelay packs the answer into three bytes. The
 * instances hold no delay of their own.
 */
#include "platform/webrtc/PlayoutDelayExtension.h"

#include <algorithm>
#include <cstring>

namespace jx::rtc {

namespace {

struct JxPlayoutDelayExtension {
  GstRTPHeaderExtension parent;
};
struct JxPlayoutDelayExtensionClass {
  GstRTPHeaderExtensionClass parentClass;
};

GstRTPHeaderExtensionFlags supportedFlags(GstRTPHeaderExtension*) {
  return static_cast<GstRTPHeaderExtensionFlags>(GST_RTP_HEADER_EXTENSION_ONE_BYTE |
                                                 GST_RTP_HEADER_EXTENSION_TWO_BYTE);
}

gsize maxSize(GstRTPHeaderExtension*, const GstBuffer*) {
  return 3;
}

gssize write(GstRTPHeaderExtension*, const GstBuffer*, GstRTPHeaderExtensionFlags, GstBuffer*, guint8* data,
             gsize size) {
  const auto delay = forcedPlayoutDelay();
  // Zero bytes written means no extension data; a negative result, as for a short buffer, reports
  // failure.
  if (!delay) return 0;
  if (size < 3) return -1;
  const auto bytes = encodePlayoutDelay(*delay);
  std::memcpy(data, bytes.data(), bytes.size());
  return 3;
}

// Nothing is received on a send-only connection.
gboolean read(GstRTPHeaderExtension*, GstRTPHeaderExtensionFlags, const guint8*, gsize, GstBuffer*) {
  return TRUE;
}

GType playoutDelayExtensionType() {
  // The static initialiser runs once even with several threads, which matters because GObject
  // accepts a type name only once.
  static const GType type = [] {
    GTypeInfo info{};
    info.class_size = sizeof(JxPlayoutDelayExtensionClass);
    info.instance_size = sizeof(JxPlayoutDelayExtension);
    info.class_init = [](gpointer klass, gpointer) {
      auto* extension = static_cast<GstRTPHeaderExtensionClass*>(klass);
      extension->get_supported_flags = supportedFlags;
      extension->get_max_size = maxSize;
      extension->write = write;
      extension->read = read;
      gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "Playout delay RTP header extension",
                                            GST_RTP_HDREXT_ELEMENT_CLASS, "Writes the playout delay to send",
                                            "Vellumar Redozo");
      gst_rtp_header_extension_class_set_uri(extension, kPlayoutDelayUri.data());
    };
    return g_type_register_static(GST_TYPE_RTP_HEADER_EXTENSION, "JxPlayoutDelayExtension", &info, GTypeFlags(0));
  }();
  return type;
}

}  // namespace

GstRTPHeaderExtension* makePlayoutDelayExtension(unsigned id) {
  auto* extension = static_cast<GstRTPHeaderExtension*>(g_object_new(playoutDelayExtensionType(), nullptr));
  // A new GstObject starts with a floating reference; sinking it gives the caller a real one to
  // release.
  gst_object_ref_sink(extension);
  gst_rtp_header_extension_set_id(extension, id);
  return extension;
}

std::array<std::uint8_t, 3> encodePlayoutDelay(const PlayoutDelay& delay) {
  const auto units = [](int ms) { return static_cast<std::uint32_t>(std::clamp(ms, 0, 40950) / 10); };
  // The minimum takes the upper 12 bits: 100 and 200 ms become 10 and 20 units, 0x00A014, sent as
  // 00 A0 14. Division drops the remainder, so 15 ms counts as 10.
  const std::uint32_t value = (units(delay.minMs) << 12) | units(delay.maxMs);
  return {static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value)};
}

}  // namespace jx::rtc
