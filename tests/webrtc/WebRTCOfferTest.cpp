// The offers our peer makes on the real engine: the chosen codec and its repair formats only, send-only, stream "jx",
// the playout-delay extension exactly when lowest latency is on, and candidates only after the offer.

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "support/Chromium.h"
#include "support/TestSupport.h"
#include "webrtc/WebRTCRedozo.h"

namespace jx {
namespace {

using namespace std::chrono_literals;

// Shared with the send function: the engine's threads may still be handing over a candidate when the test ends.
struct Signals : std::enable_shared_from_this<Signals> {
  // Guards received, which the send function fills and waitFor reads, possibly on different
  // threads.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<WebRTCSignal> received;

  // The returned function holds a shared_ptr to this object, so a late signal still finds a live
  // mutex and vector. shared_from_this needs the object to be owned by a shared_ptr already, hence
  // make_shared in the test; on a plain local it would throw.
  WebRTCRedozo::Send send() {
    return [self = shared_from_this()](const WebRTCSignal& signal) {
      std::lock_guard lock(self->mutex);
      self->received.push_back(signal);
      self->changed.notify_all();
    };
  }
  // The first `count` signals, once they are there.
  std::optional<std::vector<WebRTCSignal>> waitFor(std::size_t count) {
    std::unique_lock lock(mutex);
    // The predicate is checked before sleeping too, so signals that came before this call count.
    // After 20 seconds without enough of them the result is nullopt.
    if (!changed.wait_for(lock, 20s, [&] { return received.size() >= count; })) return std::nullopt;
    // Copied while the lock is held. The copy can hold more than count signals, as later ones may
    // already have arrived.
    return received;
  }
};

// The strings in present and absent are plain substrings of the SDP, not whole lines.
struct OfferCase {
  WebRTCCodec codec;
  bool lowestLatency;
  std::vector<std::string> present;
  std::vector<std::string> absent;
  friend void PrintTo(const OfferCase& c, std::ostream* os) {
    *os << rawValue(c.codec) << (c.lowestLatency ? ", lowest latency" : "");
  }
};

class WebRTCOfferTest : public ::testing::TestWithParam<OfferCase> {};

TEST_P(WebRTCOfferTest, OffersTheChosenCodecAndTheExtensionAsSet) {
  // A result here means the body has already run in another process, so this one only passes on
  // the verdict and output.
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  const OfferCase& offerCase = GetParam();
  test::TestEnvironment environment;
  WebRTCRedozoSettings settings;
  settings.codec = offerCase.codec;
  settings.lowestLatency = offerCase.lowestLatency;
  auto redozo = WebRTCRedozo::create(environment.env(), settings);
  auto signals = std::make_shared<Signals>();
  const Uuid client = Uuid::random(environment.env().random);
  redozo->offer(client, Uuid::random(environment.env().random), std::nullopt, signals->send());
  // The offer, then at least the loopback candidate.
  const auto received = signals->waitFor(2);
  // Stopped before the first assertion, because a failed ASSERT returns at once and would skip it.
  redozo->stopAll();
  ASSERT_TRUE(received) << "no offer and candidate from the engine";
  const auto* offer = std::get_if<WebRTCSignal::Offer>(&received->front().value);
  ASSERT_TRUE(offer) << "the first signal is not the offer";
  for (const auto& text : offerCase.present) EXPECT_NE(offer->sdp.find(text), std::string::npos) << text << "\n" << offer->sdp;
  for (const auto& text : offerCase.absent) EXPECT_EQ(offer->sdp.find(text), std::string::npos) << text << "\n" << offer->sdp;
  // Starts at 1 because the offer is at 0. Whatever else arrived must be a candidate, so a second
  // offer would fail here.
  for (std::size_t i = 1; i < received->size(); ++i) {
    const auto* candidate = std::get_if<WebRTCSignal::Candidate>(&(*received)[i].value);
    ASSERT_TRUE(candidate);
    EXPECT_TRUE(candidate->candidate.candidate.starts_with("candidate:")) << candidate->candidate.candidate;
    EXPECT_EQ(candidate->candidate.sdpMLineIndex, 0);
    EXPECT_EQ(candidate->candidate.sdpMid, "video0");
  }
}

const std::string kPlayoutDelay = "a=extmap:6 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
// The space after "jx" ends the stream id, so an id that merely starts with "jx" does not match.
const std::vector<std::string> kCommon = {"a=sendonly", "msid:jx ", "rtx/90000", "red/90000", "ulpfec/90000"};

std::vector<std::string> with(std::vector<std::string> items) {
  items.insert(items.end(), kCommon.begin(), kCommon.end());
  return items;
}

// Two codecs, with the latency setting on and off. Where it is off, the bare "playout-delay" must
// be missing, which rules the extension out under any number.
INSTANTIATE_TEST_SUITE_P(
    Offers, WebRTCOfferTest,
    ::testing::Values(
        OfferCase{WebRTCCodec::h264, true,
                  with({"a=rtpmap:102 H264/90000", "profile-level-id=42e01f", "packetization-mode=1", kPlayoutDelay}),
                  {"VP8/90000"}},
        OfferCase{WebRTCCodec::h264, false, with({"a=rtpmap:102 H264/90000", "profile-level-id=42e01f"}),
                  {"VP8/90000", "playout-delay"}},
        OfferCase{WebRTCCodec::vp8, true, with({"a=rtpmap:96 VP8/90000", kPlayoutDelay}), {"H264/90000"}},
        OfferCase{WebRTCCodec::vp8, false, with({"a=rtpmap:96 VP8/90000"}), {"H264/90000", "playout-delay"}}),
    [](const auto& info) {
      // GoogleTest needs these names to be unique and made of letters, digits and underscores, so
      // the suffix is needed to tell the two cases of a codec apart.
      return std::string(rawValue(info.param.codec)) + (info.param.lowestLatency ? "LowestLatency" : "Default");
    });

}  // namespace
}  // namespace jx
