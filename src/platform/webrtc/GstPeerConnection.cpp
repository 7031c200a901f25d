// Peer connections on GStreamer's webrtcbin: one pipeline per connection holding webrtcbin and, per transceiver, the
// chain appsrc -> RTP payloader (-> caps setter) -> webrtcbin that the transceiver's redozo feeds with encoded frames.
#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video-event.h>
#include <gst/webrtc/webrtc.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include "core/AsciiCase.h"
#include "core/Log.h"
#include "platform/webrtc/GstHandles.h"
#include "platform/webrtc/GstRtpRedozo.h"
#include "platform/webrtc/LossBasedBitrate.h"
#include "platform/webrtc/PeerConnection.h"
#include "platform/webrtc/PlayoutDelayExtension.h"

namespace jx::rtc {

namespace {

using gst::CapsPtr;
using gst::ObjectPtr;

// This id is offered as the field "extmap-6" and is also given to the payloader's extension. Both
// take it from the capability, so the viewer finds the extension under the id it was told.
constexpr int kPlayoutDelayExtensionId = 6;
constexpr guint kMtu = 1200;

log::LoggerPtr engineLog() {
  return log::logger("libwebrtc");
}

bool isMediaCodec(const RtpCodecCapability& codec) {
  return codec.name == kVideoCodecH264Name || codec.name == kVideoCodecVp8Name;
}

bool contains(const std::vector<RtpCodecCapability>& codecs, std::string_view name) {
  return std::any_of(codecs.begin(), codecs.end(), [&](const auto& codec) { return codec.name == name; });
}

// Every IPv4 address of an interface that is up, loopback included.
std::vector<std::string> interfaceAddresses() {
  std::vector<std::string> addresses;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return addresses;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test has to come before the
    // family is read.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !(entry->ifa_flags & IFF_UP)) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) addresses.emplace_back(text);
  }
  ::freeifaddrs(list);
  std::sort(addresses.begin(), addresses.end());
  // unique() removes equal neighbours only, which is why the list is sorted first.
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  return addresses;
}

// "bytes-sent" -> "bytesSent".
std::string w3cName(std::string_view name) {
  std::string out;
  bool upper = false;
  for (char c : name) {
    if (c == '-') {
      upper = true;
      continue;
    }
    out.push_back(upper ? asciiUppercase(c) : c);
    upper = false;
  }
  return out;
}

// Numbers of every width become a double, so readers of a report handle one numeric type, and
// booleans become 1 or 0. Enumerations, nested structures and other types give nothing, and
// readStatistics() then leaves the member out.
std::optional<Statistics::Value> statValue(const GValue* value) {
  switch (G_TYPE_FUNDAMENTAL(G_VALUE_TYPE(value))) {
    case G_TYPE_UINT64: return static_cast<double>(g_value_get_uint64(value));
    case G_TYPE_INT64: return static_cast<double>(g_value_get_int64(value));
    case G_TYPE_UINT: return static_cast<double>(g_value_get_uint(value));
    case G_TYPE_INT: return static_cast<double>(g_value_get_int(value));
    case G_TYPE_ULONG: return static_cast<double>(g_value_get_ulong(value));
    case G_TYPE_LONG: return static_cast<double>(g_value_get_long(value));
    case G_TYPE_DOUBLE: return g_value_get_double(value);
    case G_TYPE_FLOAT: return static_cast<double>(g_value_get_float(value));
    case G_TYPE_BOOLEAN: return g_value_get_boolean(value) ? 1.0 : 0.0;
    case G_TYPE_STRING: return gst::text(g_value_get_string(value));
    default: return std::nullopt;
  }
}

// The reply is a structure of structures: each field holds one statistics object, and the field's
// name becomes its id. Fields of another type are skipped, and a null reply gives an empty report.
StatisticsReport readStatistics(const GstStructure* reply) {
  StatisticsReport report;
  if (!reply) return report;
  const int fields = gst_structure_n_fields(reply);
  for (int i = 0; i < fields; ++i) {
    const char* id = gst_structure_nth_field_name(reply, i);
    const GValue* value = gst_structure_get_value(reply, id);
    if (!value || G_VALUE_TYPE(value) != GST_TYPE_STRUCTURE) continue;
    const GstStructure* object = gst_value_get_structure(value);
    Statistics statistics;
    statistics.id = id;
    GstWebRTCStatsType type{};
    if (gst_structure_get(object, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) {
      // The enumeration's class has to stay referenced while its value is looked up. The nick,
      // such as "outbound-rtp", is copied before the reference goes; addOwnFigures() and
      // pollBandwidth() recognise objects by it.
      GEnumClass* types = static_cast<GEnumClass*>(g_type_class_ref(GST_TYPE_WEBRTC_STATS_TYPE));
      if (GEnumValue* named = g_enum_get_value(types, type)) statistics.type = named->value_nick;
      g_type_class_unref(types);
    }
    const int members = gst_structure_n_fields(object);
    for (int m = 0; m < members; ++m) {
      const char* name = gst_structure_nth_field_name(object, m);
      if (std::string_view(name) == "type" || std::string_view(name) == "id") continue;
      if (auto read = statValue(gst_structure_get_value(object, name))) statistics.values[w3cName(name)] = *read;
    }
    report.statistics.push_back(std::move(statistics));
  }
  return report;
}

// A missing member and one that holds text both read as 0, so a caller that must tell "no such
// object" from "nothing counted yet" has to track that itself, as pollBandwidth() does with -1.
double number(const Statistics& statistics, const std::string& key) {
  auto found = statistics.values.find(key);
  if (found == statistics.values.end()) return 0;
  if (const double* value = std::get_if<double>(&found->second)) return *value;
  return 0;
}

GstWebRTCRTPTransceiverDirection gstDirection(RtpTransceiverDirection direction) {
  switch (direction) {
    case RtpTransceiverDirection::sendRecv: return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
    case RtpTransceiverDirection::sendOnly: return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY;
    case RtpTransceiverDirection::recvOnly: return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY;
    case RtpTransceiverDirection::inactive:
    // GStreamer is given no separate direction for a stopped transceiver, so it is treated as
    // inactive.
    case RtpTransceiverDirection::stopped: return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE;
  }
  return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE;
}

RtpCapabilities videoCapabilities() {
  RtpCapabilities capabilities;
  // The order counts: a transceiver starts with this list as its preferences, and prepareOffer()
  // links the first media codec, here H.264. The entries rtx, red and ulpfec have no payload type
  // because they are never offered as codecs of their own; prepareOffer() reads their presence as
  // switches for retransmission and error correction.
  capabilities.codecs = {
      {std::string(kVideoCodecH264Name),
       90000,
       102,
       {{"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}, {"profile-level-id", "42e01f"}}},
      {std::string(kVideoCodecVp8Name), 90000, 96, {}},
      {"rtx", 90000, std::nullopt, {}},
      {"red", 90000, std::nullopt, {}},
      {"ulpfec", 90000, std::nullopt, {}},
  };
  // The extension starts out stopped, which keeps it out of the offer until
  // setHeaderExtensionsToNegotiate() gives it another direction.
  capabilities.headerExtensions = {
      {std::string(kPlayoutDelayUri), kPlayoutDelayExtensionId, RtpTransceiverDirection::stopped}};
  return capabilities;
}

// What webrtcbin offers for one codec: the RTP caps of the codec, its feedback and the active header extensions.
CapsPtr codecCaps(const RtpCodecCapability& codec, const std::vector<RtpHeaderExtensionCapability>& extensions,
                  guint ssrc) {
  GstStructure* structure = gst_structure_new("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                              G_TYPE_STRING, codec.name.c_str(), "clock-rate", G_TYPE_INT,
                                              codec.clockRate, "payload", G_TYPE_INT,
                                              codec.preferredPayloadType.value_or(96), "rtcp-fb-nack", G_TYPE_BOOLEAN,
                                              TRUE, "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-ccm-fir",
                                              G_TYPE_BOOLEAN, TRUE, "ssrc", G_TYPE_UINT, ssrc, nullptr);
  for (const auto& [name, value] : codec.parameters)
    gst_structure_set(structure, name.c_str(), G_TYPE_STRING, value.c_str(), nullptr);
  for (const auto& extension : extensions) {
    // A stopped extension, or one without an id, gets no extmap field and so is not offered.
    // link() applies the same test to the payloader, which keeps the packets in step with the
    // offer.
    if (extension.direction == RtpTransceiverDirection::stopped || !extension.preferredId) continue;
    const std::string field = "extmap-" + std::to_string(*extension.preferredId);
    gst_structure_set(structure, field.c_str(), G_TYPE_STRING, extension.uri.c_str(), nullptr);
  }
  GstCaps* caps = gst_caps_new_empty();
  // The caps take over the structure, so it must not be freed here.
  gst_caps_append_structure(caps, structure);
  return CapsPtr(caps);
}

class GstPeerConnection;

// One sending stream of a connection. The setters only store the wanted codecs and extensions;
// prepareOffer() hands them to webrtcbin and builds the sending chain, and negotiated() rebuilds
// that chain if the answer picks another codec. The object takes over the caller's references to
// the pad and to webrtcbin's transceiver, but merely borrows the pipeline, so no chain may be
// linked once the pipeline is gone.
class GstRtpTransceiver final : public RtpTransceiver {
 public:
  GstRtpTransceiver(GstElement* pipeline, GstPad* sinkPad, GstWebRTCRTPTransceiver* transceiver,
                    std::shared_ptr<GstRtpRedozo> redozo, RtpCapabilities capabilities)
      : pipeline_(pipeline),
        sinkPad_(sinkPad),
        transceiver_(transceiver),
        redozo_(std::move(redozo)),
        capabilities_(std::move(capabilities)),
        preferences_(capabilities_.codecs),
        extensions_(capabilities_.headerExtensions) {}

  ~GstRtpTransceiver() override {
    // This is the extra reference that link() took; the pipeline holds its own to the same bin.
    if (chain_) gst_object_unref(chain_);
    gst_object_unref(transceiver_);
    gst_object_unref(sinkPad_);
  }

  std::shared_ptr<RtpRedozo> redozo() const override { return redozo_; }
  const std::shared_ptr<GstRtpRedozo>& gstRedozo() const { return redozo_; }

  std::optional<RTCError> setCodecPreferences(const std::vector<RtpCodecCapability>& codecs) override {
    // Each codec must equal a capability in full, parameters included, so a caller can choose and
    // reorder but not alter. A list of nothing but "rtx" and "red" passes this test and is refused
    // by the next one, as there would be no picture to send. What is accepted takes effect at the
    // next offer.
    for (const auto& codec : codecs)
      if (std::find(capabilities_.codecs.begin(), capabilities_.codecs.end(), codec) == capabilities_.codecs.end())
        return RTCError{"codec " + codec.name + " is not among the capabilities"};
    if (!std::any_of(codecs.begin(), codecs.end(), isMediaCodec)) return RTCError{"no media codec in the preferences"};
    std::lock_guard lock(mutex_);
    preferences_ = codecs;
    return std::nullopt;
  }

  std::vector<RtpHeaderExtensionCapability> headerExtensionsToNegotiate() const override {
    std::lock_guard lock(mutex_);
    return extensions_;
  }

  std::optional<RTCError> setHeaderExtensionsToNegotiate(
      const std::vector<RtpHeaderExtensionCapability>& extensions) override {
    // The list must keep its length and its order, since entries are compared position by
    // position. The direction is the part a caller is free to change.
    if (extensions.size() != capabilities_.headerExtensions.size()) return RTCError{"the list of extensions changed"};
    for (std::size_t i = 0; i < extensions.size(); ++i)
      if (extensions[i].uri != capabilities_.headerExtensions[i].uri ||
          extensions[i].preferredId != capabilities_.headerExtensions[i].preferredId)
        return RTCError{"unknown extension " + extensions[i].uri};
    std::lock_guard lock(mutex_);
    extensions_ = extensions;
    return std::nullopt;
  }

  // Before an offer: what webrtcbin offers, and the chain of the first media codec.
  void prepareOffer() {
    // The settings are copied and the lock is released before link() is called, because link()
    // takes the same mutex and a std::mutex cannot be locked twice by one thread.
    std::vector<RtpCodecCapability> preferences;
    std::vector<RtpHeaderExtensionCapability> extensions;
    {
      std::lock_guard lock(mutex_);
      preferences = preferences_;
      extensions = extensions_;
    }
    CapsPtr caps(gst_caps_new_empty());
    // gst_caps_append() takes over the caps it is given, hence the release().
    for (const auto& codec : preferences)
      if (isMediaCodec(codec)) gst_caps_append(caps.get(), codecCaps(codec, extensions, ssrc_).release());
    // ULP error correction travels inside RED packets here, so it is turned on only when both are
    // among the preferences.
    const bool fec = contains(preferences, "red") && contains(preferences, "ulpfec");
    g_object_set(transceiver_, "codec-preferences", caps.get(), "do-nack", contains(preferences, "rtx") ? TRUE : FALSE,
                 "fec-type", fec ? GST_WEBRTC_FEC_TYPE_ULP_RED : GST_WEBRTC_FEC_TYPE_NONE, "fec-percentage", 0u,
                 nullptr);
    // One codec is encoded at a time, so only the first media codec gets a chain. It is a guess at
    // what the viewer will take, and negotiated() corrects it when needed.
    auto first = std::find_if(preferences.begin(), preferences.end(), isMediaCodec);
    if (first != preferences.end()) link(*first, extensions);
  }

  // After the answer: the chain follows the codec the viewer chose (it differs only when several were offered).
  void negotiated(const GstSDPMessage* answer) {
    guint mline = 0;
    g_object_get(transceiver_, "mlineindex", &mline, nullptr);
    // An index past the answer's last media section leaves the chain as it is.
    if (mline >= gst_sdp_message_medias_len(answer)) return;
    const GstSDPMedia* media = gst_sdp_message_get_media(answer, mline);
    if (gst_sdp_media_formats_len(media) == 0) return;
    // The first payload type of the answer's media section counts as the viewer's choice. If H.264
    // (102) and VP8 (96) were offered and the answer's list starts with 96, the chain linked for
    // 102 is replaced by a VP8 one; if it starts with 102, the test below returns and nothing is
    // rebuilt.
    const int payload = std::atoi(gst_sdp_media_get_format(media, 0));
    std::vector<RtpCodecCapability> preferences;
    std::vector<RtpHeaderExtensionCapability> extensions;
    {
      std::lock_guard lock(mutex_);
      if (linkedCodec_ && linkedCodec_->preferredPayloadType == payload) return;
      preferences = preferences_;
      extensions = extensions_;
    }
    for (const auto& codec : preferences)
      if (isMediaCodec(codec) && codec.preferredPayloadType == payload) link(codec, extensions);
  }

 private:
  // Builds the sending chain as one bin, puts it into the running pipeline and gives its appsrc to
  // the redozo. The mutex is held throughout, so two calls cannot build chains for the same pad at
  // once.
  void link(const RtpCodecCapability& codec, const std::vector<RtpHeaderExtensionCapability>& extensions) {
    std::lock_guard lock(mutex_);
    // A repeated offer with the same codec and extensions keeps the running chain, so the stream
    // is not interrupted.
    if (linkedCodec_ == codec && linkedExtensions_ == extensions) return;
    if (chain_) {
      // The order matters: an element has to be stopped before its last reference goes. Removing
      // the bin also unlinks it from sinkPad_, which frees that pad for the next chain, and the
      // unref then drops the reference kept in chain_.
      gst_element_set_state(chain_, GST_STATE_NULL);
      gst_bin_remove(GST_BIN(pipeline_), chain_);
      gst_object_unref(chain_);
      chain_ = nullptr;
    }
    const bool h264 = codec.name == kVideoCodecH264Name;
    GstElement* bin = gst_bin_new(nullptr);
    GstElement* source = gst_element_factory_make("appsrc", nullptr);
    GstElement* payloader = gst_element_factory_make(h264 ? "rtph264pay" : "rtpvp8pay", nullptr);
    if (!source || !payloader) {
      engineLog()->error("the RTP elements for {} are missing", codec.name);
      // Nothing has been added to the bin yet, so each element has to be released by itself; from
      // gst_bin_add_many() on, the bin owns them.
      if (source) gst_object_unref(source);
      if (payloader) gst_object_unref(payloader);
      gst_object_unref(bin);
      return;
    }
    // For H.264 each buffer has to hold one whole access unit with start codes, which is the form
    // these caps promise to the payloader.
    CapsPtr sourceCaps(gst_caps_from_string(h264 ? "video/x-h264,stream-format=byte-stream,alignment=au"
                                                 : "video/x-vp8"));
    // As a live source, appsrc stamps each buffer with the time of its arrival, so frames need no
    // timestamps of their own. The cast on 3 is needed because max-buffers is a 64-bit property
    // and the values pass through variable arguments, which do not convert.
    g_object_set(source, "caps", sourceCaps.get(), "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", TRUE,
                 "max-buffers", guint64(3), nullptr);
    // When three frames are waiting, the oldest is dropped for the new one. A stalled network
    // therefore costs frames and does not build up delay.
    gst_app_src_set_leaky_type(GST_APP_SRC(source), GST_APP_LEAKY_TYPE_DOWNSTREAM);
    // The offer names the stream's SSRC with its stream identifier, so the payloader must use that one.
    g_object_set(payloader, "pt", guint(codec.preferredPayloadType.value_or(96)), "mtu", kMtu, "ssrc", ssrc_, nullptr);
    // With an interval of 0 the payloader does not repeat the H.264 parameter sets by itself, so
    // the encoded stream has to carry them where a decoder may start. VP8 frames get a picture id
    // of 15 bits, which counts to 32767 before it wraps.
    if (h264)
      g_object_set(payloader, "config-interval", 0, nullptr);
    else
      gst_util_set_object_arg(G_OBJECT(payloader), "picture-id-mode", "15-bit");
    for (const auto& extension : extensions) {
      if (extension.direction == RtpTransceiverDirection::stopped || extension.uri != kPlayoutDelayUri ||
          !extension.preferredId)
        continue;
      // The payloader keeps its own reference to the extension, so the one made here is dropped
      // after the signal.
      GstRTPHeaderExtension* playout = makePlayoutDelayExtension(static_cast<unsigned>(*extension.preferredId));
      g_signal_emit_by_name(payloader, "add-extension", playout);
      gst_object_unref(playout);
    }
    gst_bin_add_many(GST_BIN(bin), source, payloader, nullptr);
    GstElement* last = payloader;
    bool linked = gst_element_link(source, payloader);
    auto level = codec.parameters.find("profile-level-id");
    if (h264 && level != codec.parameters.end()) {
      // The encoder writes the level of its picture size; the offer promised this one, and browsers decode either.
      GstElement* setter = gst_element_factory_make("capssetter", nullptr);
      // Without a capssetter the chain simply ends at the payloader, and the caps carry the level
      // found in the stream.
      if (setter) {
        CapsPtr levelCaps(gst_caps_new_simple("application/x-rtp", "profile-level-id", G_TYPE_STRING,
                                               level->second.c_str(), nullptr));
        g_object_set(setter, "caps", levelCaps.get(), nullptr);
        gst_bin_add(GST_BIN(bin), setter);
        linked = linked && gst_element_link(payloader, setter);
        last = setter;
      }
    }
    // A bin has no pads of its own. The ghost pad shows the last element's output on the bin's
    // edge, so the whole chain can be linked like a single element.
    ObjectPtr<GstPad> lastPad(gst_element_get_static_pad(last, "src"));
    gst_element_add_pad(bin, gst_ghost_pad_new("src", lastPad.get()));
    // A key-frame request of the viewer (PLI or FIR) arrives as an upstream force-key-unit event.
    ObjectPtr<GstPad> sourcePad(gst_element_get_static_pad(source, "src"));
    // The probe gets a weak pointer on the heap, so that the pad does not keep the redozo alive.
    // GStreamer calls the last function when the probe goes, and that frees the pointer.
    gst_pad_add_probe(sourcePad.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, onUpstreamEvent,
                      new std::weak_ptr<GstRtpRedozo>(redozo_),
                      [](gpointer weak) { delete static_cast<std::weak_ptr<GstRtpRedozo>*>(weak); });
    // The bin has to be in the pipeline before it is linked, since pads can be joined only when
    // their elements share a parent.
    gst_bin_add(GST_BIN(pipeline_), bin);
    ObjectPtr<GstPad> binPad(gst_element_get_static_pad(bin, "src"));
    linked = linked && gst_pad_link(binPad.get(), sinkPad_) == GST_PAD_LINK_OK;
    if (!linked) engineLog()->error("the {} sending chain could not be linked", codec.name);
    // The pipeline has been playing since start(), and a bin added later stays stopped until it is
    // told to follow.
    gst_element_sync_state_with_parent(bin);
    // Adding the bin to the pipeline took over its first reference. This second one keeps chain_
    // valid until link() or the destructor drops it.
    chain_ = GST_ELEMENT(gst_object_ref(bin));
    linkedCodec_ = codec;
    linkedExtensions_ = extensions;
    // The redozo receives the source last, after the chain has been put together and started.
    redozo_->attach(source, VideoCodecInfo{codec.name, codec.parameters});
  }

  // Runs on a GStreamer thread. The event is passed on in either case, and a request that comes
  // after the redozo has gone is ignored.
  static GstPadProbeReturn onUpstreamEvent(GstPad*, GstPadProbeInfo* info, gpointer data) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event && gst_video_event_is_force_key_unit(event))
      if (auto redozo = static_cast<std::weak_ptr<GstRtpRedozo>*>(data)->lock()) redozo->requestKeyFrame();
    return GST_PAD_PROBE_OK;
  }

  GstElement* pipeline_;
  GstPad* sinkPad_;
  GstWebRTCRTPTransceiver* transceiver_;
  const std::shared_ptr<GstRtpRedozo> redozo_;
  const RtpCapabilities capabilities_;
  // Drawn once per transceiver, so the offer and every chain built later name the same stream. The
  // upper bound is exclusive and the lower one keeps out 0.
  const guint ssrc_ = g_random_int_range(1, G_MAXINT32);

  // Guards the members below. It is separate from the connection's mutex, which is not held while
  // prepareOffer() or negotiated() runs.
  mutable std::mutex mutex_;
  std::vector<RtpCodecCapability> preferences_;
  std::vector<RtpHeaderExtensionCapability> extensions_;
  GstElement* chain_ = nullptr;
  std::optional<RtpCodecCapability> linkedCodec_;
  std::vector<RtpHeaderExtensionCapability> linkedExtensions_;
};

// Closes pipelines away from the caller: setting webrtcbin to NULL waits for its threads, which may be the caller's.
void tearDownLater(GstElement* pipeline) {
  // The asynchronous call holds its own reference to the pipeline until the function has run, so
  // the caller may drop its reference right away.
  gst_element_call_async(
      pipeline,
      [](GstElement* element, gpointer) {
        gst_element_set_state(element, GST_STATE_NULL);
        // Whatever the bus still holds refers to the pipeline's elements.
        ObjectPtr<GstBus> bus(gst_element_get_bus(element));
        gst_bus_set_flushing(bus.get(), TRUE);
      },
      nullptr, nullptr);
}

// One connection to a viewer. The usual path is addTransceiver(), offer(), setLocalDescription(),
// then setRemoteDescription() with the answer, while candidates flow both ways. Replies and
// signals arrive on GStreamer's threads and find the connection through weak pointers, so a late
// one does nothing. The mutex protects the shared state but is released before the delegate, a
// completion or a redozo's estimate is touched, except while a new transceiver is being set up,
// because such code may call back into the connection.
class GstPeerConnection final : public PeerConnection, public std::enable_shared_from_this<GstPeerConnection> {
 public:
  using Weak = std::weak_ptr<GstPeerConnection>;

  static std::shared_ptr<GstPeerConnection> create(std::shared_ptr<VideoEncoderFactory> encoderFactory,
                                                   const std::vector<std::string>& localAddresses,
                                                   std::weak_ptr<PeerConnectionDelegate> delegate) {
    // A shared pointer must own the object before start() runs, because weak_from_this() gives an
    // empty pointer until then and each signal handler would stay without its connection.
    auto connection = std::shared_ptr<GstPeerConnection>(new GstPeerConnection(std::move(encoderFactory)));
    if (!connection->start(localAddresses)) return nullptr;
    // The delegate is set after a successful start, so a connection that fails to start reports
    // nothing to it.
    connection->setDelegate(std::move(delegate));
    return connection;
  }

  ~GstPeerConnection() override { close(); }

  void setDelegate(std::weak_ptr<PeerConnectionDelegate> delegate) override {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
  }

  bool setBweBitrates(std::int64_t minBitrateBps, std::optional<std::int64_t> currentBitrateBps,
                      std::int64_t maxBitrateBps) override {
    std::int64_t estimate;
    std::vector<std::shared_ptr<GstRtpTransceiver>> transceivers;
    {
      std::lock_guard lock(mutex_);
      bandwidth_.setBounds(minBitrateBps, currentBitrateBps, maxBitrateBps);
      // The estimate and the list are copied under the lock and used after it, so the redozos are
      // not called with the mutex held.
      estimate = bandwidth_.estimate();
      transceivers = transceivers_;
    }
    for (const auto& transceiver : transceivers) transceiver->gstRedozo()->setBandwidthEstimate(estimate);
    return true;
  }

  std::shared_ptr<RtpTransceiver> addTransceiver(std::shared_ptr<VideoTrack> track,
                                                 const RtpTransceiverInit& init) override {
    if (!track) return nullptr;
    std::lock_guard lock(mutex_);
    if (closed_) return nullptr;
    // Requesting a sink pad makes webrtcbin create the transceiver that belongs to it, which is
    // then read back from the pad.
    GstPad* pad = gst_element_request_pad_simple(webrtc_, "sink_%u");
    if (!pad) return nullptr;
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(pad, "transceiver", &transceiver, nullptr);
    if (!transceiver) {
      // Releasing gives the pad back to webrtcbin, and the unref drops the reference that the
      // request returned. Both are needed.
      gst_element_release_request_pad(webrtc_, pad);
      gst_object_unref(pad);
      return nullptr;
    }
    g_object_set(transceiver, "direction", gstDirection(init.direction), nullptr);
    if (!init.streamIds.empty()) g_object_set(pad, "msid", init.streamIds.front().c_str(), nullptr);
    auto redozo = std::make_shared<GstRtpRedozo>(encoderFactory_, init.sendEncodings);
    redozo->setTrack(std::move(track));
    // The new stream starts from the connection's current estimate and does not have to wait for
    // the next poll.
    redozo->setBandwidthEstimate(bandwidth_.estimate());
    // The connection owns the transceiver and through it the redozo. A strong pointer in this
    // callback would close the circle, and none of them would ever be freed.
    redozo->setOnSecond([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->pollBandwidth();
    });
    auto added = std::make_shared<GstRtpTransceiver>(pipeline_, pad, transceiver, std::move(redozo),
                                                     videoCapabilities());
    transceivers_.push_back(added);
    return added;
  }

  std::vector<std::shared_ptr<RtpTransceiver>> transceivers() const override {
    std::lock_guard lock(mutex_);
    return {transceivers_.begin(), transceivers_.end()};
  }

  void offer(const MediaConstraints&, DescriptionCompletion completion) override {
    std::vector<std::shared_ptr<GstRtpTransceiver>> transceivers;
    {
      std::lock_guard lock(mutex_);
      // Once the connection is closed, the completion is dropped without being called, here and in
      // the reply below. A caller must not wait for it.
      if (closed_) return;
      transceivers = transceivers_;
    }
    // webrtcbin writes its offer from the codec preferences of its transceivers, so these have to
    // be in place before create-offer is emitted.
    for (const auto& transceiver : transceivers) transceiver->prepareOffer();
    // The context belongs to the promise, whose last function deletes it whether or not a
    // completion was called.
    auto* context = new Pending<DescriptionCompletion>{weak_from_this(), std::move(completion)};
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise* promise, gpointer data) {
          auto* pending = static_cast<Pending<DescriptionCompletion>*>(data);
          auto self = pending->connection.lock();
          if (!self || self->isClosed()) return;
          const GstStructure* reply = gst_promise_get_reply(promise);
          GstWebRTCSessionDescription* description = nullptr;
          GError* error = nullptr;
          // The reply carries either the offer or an error. Both are handed out as copies, so each
          // has to be freed here: the error through its handle, the description once its text has
          // been made.
          if (reply) gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
          if (reply && !description) gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
          gst::ErrorPtr owned(error);
          if (!description) {
            pending->completion(std::nullopt, error ? std::optional(RTCError{error->message}) : std::nullopt);
            return;
          }
          gst::GString text(gst_sdp_message_as_text(description->sdp));
          gst_webrtc_session_description_free(description);
          pending->completion(SessionDescription{SessionDescription::Type::offer, gst::text(text.get())},
                              std::nullopt);
        },
        context, [](gpointer data) { delete static_cast<Pending<DescriptionCompletion>*>(data); });
    g_signal_emit_by_name(webrtc_, "create-offer", nullptr, promise);
    gst_promise_unref(promise);
  }

  void setLocalDescription(const SessionDescription& description, Completion completion) override {
    setDescription("set-local-description", description, std::move(completion), true);
  }

  void setRemoteDescription(const SessionDescription& description, Completion completion) override {
    setDescription("set-remote-description", description, std::move(completion), false);
  }

  void addIceCandidate(const IceCandidate& candidate, Completion completion) override {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
    }
    std::string line = candidate.sdp;
    // Both "a=candidate:..." as it stands in SDP and "candidate:..." as browsers send it are
    // accepted.
    if (line.starts_with("a=")) line.erase(0, 2);
    if (line.empty()) {
      // The end of the viewer's candidates: nothing to add.
      completion(std::nullopt);
      return;
    }
    if (!line.starts_with("candidate:")) {
      completion(RTCError{"not a candidate line"});
      return;
    }
    // The index becomes unsigned, so a negative one is raised to 0; otherwise -1 would turn into a
    // huge section number. The success reported next means that the candidate was handed over, not
    // that it leads to a connection.
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", guint(std::max(candidate.sdpMLineIndex, 0)), line.c_str());
    completion(std::nullopt);
  }

  void statistics(StatisticsCompletion completion) override {
    // The layer's figures are added when the reply arrives and not when it is asked for, so they
    // are about as fresh as webrtcbin's own.
    requestStatistics([weak = weak_from_this(), completion = std::move(completion)](StatisticsReport report) {
      auto self = weak.lock();
      if (!self || self->isClosed()) return;
      self->addOwnFigures(report);
      completion(std::move(report));
    });
  }

  void close() override {
    std::vector<std::shared_ptr<GstRtpTransceiver>> transceivers;
    GstElement* pipeline = nullptr;
    {
      // All shared state is taken out under one lock. A second call, such as the destructor's
      // after an explicit close(), returns at once, so the pipeline is torn down once.
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      delegate_.reset();
      heldCandidates_.clear();
      transceivers = std::move(transceivers_);
      pipeline = std::exchange(pipeline_, nullptr);
    }
    if (!pipeline) return;
    // From here the order matters. Signals go first, while the local reference still keeps
    // webrtcbin alive; then the redozos stop, as their sources belong to the pipeline; then the
    // bus handler goes, which was given the bare pipeline pointer. Only after that is the pipeline
    // told to stop, on another thread.
    disconnectSignals();
    for (const auto& transceiver : transceivers) transceiver->gstRedozo()->stop();
    gst_bus_set_sync_handler(ObjectPtr<GstBus>(gst_element_get_bus(pipeline)).get(), nullptr, nullptr, nullptr);
    tearDownLater(pipeline);
    transceivers.clear();
    // This drops the connection's own reference. The pending teardown holds another, so the
    // pipeline is freed after it has stopped.
    gst_object_unref(pipeline);
  }

 private:
  template <class Callback>
  struct Pending {
    Weak connection;
    Callback completion;
  };

  explicit GstPeerConnection(std::shared_ptr<VideoEncoderFactory> encoderFactory)
      : encoderFactory_(std::move(encoderFactory)) {}

  bool start(const std::vector<std::string>& localAddresses) {
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipeline_ || !webrtc_) {
      engineLog()->error("webrtcbin is missing");
      if (webrtc_) gst_object_unref(webrtc_);
      if (pipeline_) gst_object_unref(std::exchange(pipeline_, nullptr));
      return false;
    }
    // A new pipeline has a floating reference. Sinking it makes the connection an owner, and
    // close() or a failed start gives that reference back.
    gst_object_ref_sink(pipeline_);
    gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
    // The pipeline now owns webrtcbin. webrtc_ holds no reference of its own and is valid for as
    // long as the pipeline is.
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    GObject* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    if (ice) {
      // No UPnP: the agent would otherwise look for a router on the LAN for every connection.
      if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
        GObject* agent = nullptr;
        g_object_get(ice, "agent", &agent, nullptr);
        if (agent && g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp"))
          g_object_set(agent, "upnp", FALSE, nullptr);
        if (agent) g_object_unref(agent);
      }
      // An empty list stands for every IPv4 address of this machine; a given list limits the
      // candidates to those addresses.
      for (const auto& address : localAddresses.empty() ? interfaceAddresses() : localAddresses) {
        gboolean added = FALSE;
        g_signal_emit_by_name(ice, "add-local-ip-address", address.c_str(), &added);
      }
      g_object_unref(ice);
    }
    // Errors and latency are handled where they are posted; the bus keeps its messages (dropping them in the sync
    // handler leaves references to the pipeline and webrtcbin behind, so neither is ever freed) and is drained once a
    // second and flushed when the pipeline stops.
    ObjectPtr<GstBus> bus(gst_element_get_bus(pipeline_));
    gst_bus_set_sync_handler(bus.get(), onBusMessage, pipeline_, nullptr);
    auto connect = [&](const char* signal, GCallback callback) {
      // Each handler gets its own weak pointer on the heap, which GLib deletes when the handler is
      // disconnected. The ids are kept for disconnectSignals().
      signalHandlers_.push_back(g_signal_connect_data(webrtc_, signal, callback, new Weak(weak_from_this()),
                                                      [](gpointer weak, GClosure*) { delete static_cast<Weak*>(weak); },
                                                      GConnectFlags(0)));
    };
    connect("on-ice-candidate", G_CALLBACK(onIceCandidate));
    connect("notify::connection-state", G_CALLBACK(onConnectionState));
    // The handlers are connected before the pipeline starts, so no candidate or state change can
    // slip by unseen.
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      engineLog()->error("the WebRTC pipeline does not start");
      disconnectSignals();
      gst_element_set_state(pipeline_, GST_STATE_NULL);
      // pipeline_ is left null, so the destructor's close() finds nothing to tear down a second
      // time.
      gst_object_unref(std::exchange(pipeline_, nullptr));
      return false;
    }
    return true;
  }

  void disconnectSignals() {
    for (gulong handler : signalHandlers_) g_signal_handler_disconnect(webrtc_, handler);
    signalHandlers_.clear();
  }

  bool isClosed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // Shared by the local and the remote side, which differ in the signal they emit and in what
  // follows success. The text is parsed first, so a malformed description is answered at once and
  // never reaches webrtcbin.
  void setDescription(const char* action, const SessionDescription& description, Completion completion, bool local) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
    }
    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(description.sdp.c_str(), &sdp) != GST_SDP_OK || !sdp) {
      if (sdp) gst_sdp_message_free(sdp);
      completion(RTCError{"the description is not SDP"});
      return;
    }
    GstWebRTCSDPType type = GST_WEBRTC_SDP_TYPE_OFFER;
    switch (description.type) {
      case SessionDescription::Type::offer: type = GST_WEBRTC_SDP_TYPE_OFFER; break;
      case SessionDescription::Type::prAnswer: type = GST_WEBRTC_SDP_TYPE_PRANSWER; break;
      case SessionDescription::Type::answer: type = GST_WEBRTC_SDP_TYPE_ANSWER; break;
      case SessionDescription::Type::rollback: type = GST_WEBRTC_SDP_TYPE_ROLLBACK; break;
    }
    // The session description takes over the parsed SDP. It is freed together with the context, so
    // it is still there when the reply handler reads it.
    GstWebRTCSessionDescription* gstDescription = gst_webrtc_session_description_new(type, sdp);
    struct Context {
      Weak connection;
      Completion completion;
      bool local;
      GstWebRTCSessionDescription* description;
    };
    auto* context = new Context{weak_from_this(), std::move(completion), local, gstDescription};
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise* promise, gpointer data) {
          auto* context = static_cast<Context*>(data);
          auto self = context->connection.lock();
          if (!self || self->isClosed()) return;
          const GstStructure* reply = gst_promise_get_reply(promise);
          GError* error = nullptr;
          if (reply) gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
          gst::ErrorPtr owned(error);
          // The promise is already settled when this function runs, so the wait returns at once.
          // It tells a real reply from an interrupted or expired promise, which carries no error
          // of its own.
          if (error || gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
            context->completion(RTCError{error ? error->message : "the description was not applied"});
            return;
          }
          // The order is deliberate. The mids are recorded or the chain is adapted before the
          // caller hears of success, and held candidates leave after the completion, so the caller
          // can send the offer before the candidates that refer to it.
          if (context->local) self->localDescriptionApplied(context->description->sdp);
          if (!context->local) self->remoteDescriptionApplied(context->description->sdp);
          context->completion(std::nullopt);
          if (context->local) self->releaseHeldCandidates();
        },
        context, [](gpointer data) {
          auto* context = static_cast<Context*>(data);
          gst_webrtc_session_description_free(context->description);
          delete context;
        });
    g_signal_emit_by_name(webrtc_, action, gstDescription, promise);
    gst_promise_unref(promise);
  }

  // Candidates name their media section by its mid as well.
  void localDescriptionApplied(const GstSDPMessage* description) {
    // The key is the position of the media section: if the first one has "a=mid:video0", mids_[0]
    // becomes "video0". A section without a mid is left out, and its candidates then carry the
    // index alone.
    std::lock_guard lock(mutex_);
    for (guint i = 0; i < gst_sdp_message_medias_len(description); ++i)
      if (const gchar* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(description, i), "mid"))
        mids_[i] = mid;
  }

  void remoteDescriptionApplied(const GstSDPMessage* answer) {
    std::vector<std::shared_ptr<GstRtpTransceiver>> transceivers;
    {
      std::lock_guard lock(mutex_);
      // The list is copied because negotiated() may rebuild a chain and change element states,
      // which is too much to do while holding the connection's mutex.
      transceivers = transceivers_;
    }
    for (const auto& transceiver : transceivers) transceiver->negotiated(answer);
  }

  void releaseHeldCandidates() {
    std::vector<IceCandidate> held;
    std::shared_ptr<PeerConnectionDelegate> delegate;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      // The flag is set and the held list taken under the same lock. A candidate that arrives
      // meanwhile is either in that list or sees the flag and goes out directly, so none is lost.
      localDescriptionSet_ = true;
      held = std::move(heldCandidates_);
      // A moved-from vector has no promised content, so it is emptied explicitly.
      heldCandidates_.clear();
      delegate = delegate_.lock();
    }
    if (delegate)
      for (const auto& candidate : held) delegate->didGenerateIceCandidate(*this, candidate);
  }

  static void onIceCandidate(GstElement*, guint mline, gchar* line, gpointer data) {
    auto self = static_cast<Weak*>(data)->lock();
    if (!self) return;
    IceCandidate candidate{gst::text(line), static_cast<int>(mline), std::nullopt};
    std::shared_ptr<PeerConnectionDelegate> delegate;
    {
      std::lock_guard lock(self->mutex_);
      if (self->closed_) return;
      if (auto mid = self->mids_.find(mline); mid != self->mids_.end()) candidate.sdpMid = mid->second;
      // Gathering can produce candidates before the local description counts as applied. They wait
      // in the list, since a viewer could not place them without the offer.
      if (!self->localDescriptionSet_) {
        self->heldCandidates_.push_back(std::move(candidate));
        return;
      }
      delegate = self->delegate_.lock();
    }
    if (delegate) delegate->didGenerateIceCandidate(*self, candidate);
  }

  static void onConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto self = static_cast<Weak*>(data)->lock();
    if (!self) return;
    GstWebRTCPeerConnectionState gstState = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    // The notification says that the property changed but not to what, so the current value is
    // read here.
    g_object_get(webrtc, "connection-state", &gstState, nullptr);
    // The cast holds only while PeerConnectionState numbers its states as GStreamer does.
    const auto state = static_cast<PeerConnectionState>(gstState);
    std::shared_ptr<PeerConnectionDelegate> delegate;
    std::vector<std::shared_ptr<GstRtpTransceiver>> transceivers;
    {
      std::lock_guard lock(self->mutex_);
      if (self->closed_) return;
      delegate = self->delegate_.lock();
      transceivers = self->transceivers_;
    }
    // Frames flow in the connected state alone; every other state, a passing disconnection
    // included, pauses sending. The redozos are switched before the delegate hears of the change.
    for (const auto& transceiver : transceivers)
      transceiver->gstRedozo()->setSending(state == PeerConnectionState::connected);
    if (delegate) delegate->didChangeConnectionState(*self, state);
  }

  // Called on whichever thread posts the message, often a streaming thread, so it must not block.
  // It logs errors and warnings, and passes the latency work to another thread.
  static GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer pipeline) {
    switch (GST_MESSAGE_TYPE(message)) {
      case GST_MESSAGE_ERROR:
      case GST_MESSAGE_WARNING: {
        GError* error = nullptr;
        gchar* debug = nullptr;
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
          gst_message_parse_error(message, &error, &debug);
        else
          gst_message_parse_warning(message, &error, &debug);
        engineLog()->warn("{}: {}", GST_OBJECT_NAME(GST_MESSAGE_SRC(message)), error ? error->message : "?");
        if (error) g_error_free(error);
        g_free(debug);
        break;
      }
      case GST_MESSAGE_LATENCY:
        // Sinks join the running pipeline late; without a new latency the RTP session cannot time its packets.
        gst_element_call_async(
            static_cast<GstElement*>(pipeline),
            [](GstElement* bin, gpointer) { gst_bin_recalculate_latency(GST_BIN(bin)); }, nullptr, nullptr);
        break;
      default: break;
    }
    // The message stays on the bus for drainBus() to remove.
    return GST_BUS_PASS;
  }

  // No main loop reads this bus, so its messages would pile up if nothing took them off.
  // gst_bus_pop() does not wait and returns null once the bus is empty.
  static void drainBus(GstElement* pipeline) {
    ObjectPtr<GstBus> bus(gst_element_get_bus(pipeline));
    while (GstMessage* message = gst_bus_pop(bus.get())) gst_message_unref(message);
  }

  // The function given here runs later, on the thread that settles the promise, and is not called
  // if the connection was closed before the request. A connection closed after that is for the
  // function itself to notice, as those in this class do.
  void requestStatistics(std::function<void(StatisticsReport)> done) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
    }
    using Done = std::function<void(StatisticsReport)>;
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise* promise, gpointer data) {
          (*static_cast<Done*>(data))(readStatistics(gst_promise_get_reply(promise)));
        },
        new Done(std::move(done)), [](gpointer data) { delete static_cast<Done*>(data); });
    g_signal_emit_by_name(webrtc_, "get-stats", nullptr, promise);
    gst_promise_unref(promise);
  }

  // The layer's own figures beside webrtcbin's: what the encoder did, and the bandwidth estimate.
  void addOwnFigures(StatisticsReport& report) {
    std::vector<std::shared_ptr<GstRtpTransceiver>> transceivers;
    std::int64_t estimate;
    {
      std::lock_guard lock(mutex_);
      transceivers = transceivers_;
      estimate = bandwidth_.estimate();
    }
    // Without a transceiver the report stays as webrtcbin made it, the bandwidth figure included.
    if (transceivers.empty()) return;
    const auto counters = transceivers.front()->gstRedozo()->counters();
    for (auto& statistics : report.statistics) {
      if (statistics.type == "outbound-rtp") {
        statistics.values["framesEncoded"] = static_cast<double>(counters.framesEncoded);
        statistics.values["keyFramesEncoded"] = static_cast<double>(counters.keyFramesEncoded);
        statistics.values["framesSent"] = static_cast<double>(counters.framesSent);
        statistics.values["targetBitrate"] = static_cast<double>(counters.targetBitrate);
        // While no frame size is known, both members are left out, so the report does not claim a
        // picture of 0 by 0.
        if (counters.frameWidth > 0) {
          statistics.values["frameWidth"] = static_cast<double>(counters.frameWidth);
          statistics.values["frameHeight"] = static_cast<double>(counters.frameHeight);
        }
        if (!counters.encoderImplementation.empty())
          statistics.values["encoderImplementation"] = counters.encoderImplementation;
        statistics.values["qualityLimitationReason"] = std::string(counters.bandwidthLimited ? "bandwidth" : "none");
      } else if (statistics.type == "candidate-pair") {
        statistics.values["availableOutgoingBitrate"] = static_cast<double>(estimate);
      }
    }
  }

  // About once a second while frames flow: the loss the viewer reports moves the bandwidth estimate.
  void pollBandwidth() {
    {
      // The bus is drained under the lock because close() takes pipeline_ away under the same
      // lock; while it is held and the connection is open, the pointer is valid.
      std::lock_guard lock(mutex_);
      if (closed_) return;
      drainBus(pipeline_);
    }
    requestStatistics([weak = weak_from_this()](StatisticsReport report) {
      auto self = weak.lock();
      if (!self) return;
      // -1 marks an object that is absent from the report. The viewer's side appears only after
      // its first receiver report, and until then there is no loss to judge.
      double sent = -1, lost = -1;
      for (const auto& statistics : report.statistics) {
        if (statistics.type == "outbound-rtp") sent = number(statistics, "packetsSent");
        if (statistics.type == "remote-inbound-rtp") lost = number(statistics, "packetsLost");
      }
      if (sent < 0 || lost < 0) return;
      std::int64_t estimate;
      std::vector<std::shared_ptr<GstRtpTransceiver>> transceivers;
      {
        std::lock_guard lock(self->mutex_);
        if (self->closed_) return;
        const auto now = std::chrono::steady_clock::now();
        // The counters are totals since the start, so loss is worked out from the difference to
        // the previous poll, and the first poll only sets the base. From 1000 sent and 10 lost to
        // 1190 sent and 20 lost gives 190 and 10, hence 10 / (190 + 10) = 0.05.
        if (self->lossSample_) {
          const double elapsed = std::chrono::duration<double>(now - self->lossSample_->time).count();
          const double sentNow = sent - self->lossSample_->packetsSent;
          // The viewer's loss total can go down, because late or repeated packets count against
          // it. A negative difference is taken as no loss.
          const double lostNow = std::max(0.0, lost - self->lossSample_->packetsLost);
          // Without new packets there is nothing to measure, and the division could be 0 by 0.
          if (sentNow > 0) self->bandwidth_.update(lostNow / (sentNow + lostNow), elapsed);
        }
        // The sample is stored even when no update was made, so the next interval always begins at
        // this poll.
        self->lossSample_ = LossSample{now, sent, lost};
        estimate = self->bandwidth_.estimate();
        transceivers = self->transceivers_;
      }
      for (const auto& transceiver : transceivers) transceiver->gstRedozo()->setBandwidthEstimate(estimate);
    });
  }

  struct LossSample {
    std::chrono::steady_clock::time_point time;
    double packetsSent = 0;
    double packetsLost = 0;
  };

  const std::shared_ptr<VideoEncoderFactory> encoderFactory_;
  // pipeline_ is an owned reference and becomes null once closed; webrtc_ is borrowed from it and
  // keeps its old value, so closed_ has to be tested before it is used.
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;

  mutable std::mutex mutex_;
  std::weak_ptr<PeerConnectionDelegate> delegate_;
  std::vector<std::shared_ptr<GstRtpTransceiver>> transceivers_;
  // Never goes back to false. Reply handlers test it again, because the connection may close while
  // webrtcbin is still working.
  bool closed_ = false;
  bool localDescriptionSet_ = false;
  std::vector<IceCandidate> heldCandidates_;
  LossBasedBitrate bandwidth_;
  // Empty until the first poll that finds both counters.
  std::optional<LossSample> lossSample_;
  std::vector<gulong> signalHandlers_;
  std::map<guint, std::string> mids_;
};

// Gives every connection the same encoder factory and the same local addresses. The configuration
// and the constraints passed to peerConnection() have no effect, and a null result means that the
// pipeline could not be started.
class GstPeerConnectionFactory final : public PeerConnectionFactory {
 public:
  GstPeerConnectionFactory(std::shared_ptr<VideoEncoderFactory> encoderFactory, PeerConnectionFactoryOptions options)
      : encoderFactory_(std::move(encoderFactory)), options_(std::move(options)) {}

  std::shared_ptr<PeerConnection> peerConnection(const RTCConfiguration&, const MediaConstraints&,
                                                 std::weak_ptr<PeerConnectionDelegate> delegate) override {
    return GstPeerConnection::create(encoderFactory_, options_.localAddresses, std::move(delegate));
  }

  RtpCapabilities redozoCapabilities(MediaKind kind) const override {
    // Any kind other than video gets empty capabilities, which tells the caller that it cannot be
    // sent.
    return kind == MediaKind::video ? videoCapabilities() : RtpCapabilities{};
  }

 private:
  const std::shared_ptr<VideoEncoderFactory> encoderFactory_;
  const PeerConnectionFactoryOptions options_;
};

}  // namespace

std::shared_ptr<PeerConnectionFactory> makePeerConnectionFactory(std::shared_ptr<VideoEncoderFactory> encoderFactory,
                                                                 PeerConnectionFactoryOptions options) {
  if (!encoderFactory) encoderFactory = std::make_shared<DefaultVideoEncoderFactory>();
  return std::make_shared<GstPeerConnectionFactory>(std::move(encoderFactory), std::move(options));
}

}  // namespace jx::rtc
