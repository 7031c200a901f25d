#pragma once
// What the display streamers and the stream coordinator need of the viewer server: who watches a display in a
// feed, the delivery of one framed video message to those viewers, and word that a feed cannot start. The viewer
// server implements it; tests of the streaming side may put a double in its place.

#include <memory>
#include <vector>

#include "capture/StreamFeed.h"
#include "core/Executors.h"
#include "core/Uuid.h"
#include "protocol/FrameHeader.h"
#include "protocol/ProtocolTypes.h"

namespace jx {

// One framed video message (the header written into its room, then the payload), shared by every viewer it goes
// to and never copied per viewer.
using SharedFrame = std::shared_ptr<const FrameBuffer>;

// The operations run on the server's own serial executor; the awaiting caller resumes on its own executor. None
// fails.
class ViewerServerServices {
 public:
  virtual ~ViewerServerServices() = default;

  // The authenticated viewers watching `display` whose feeds include `feed`'s name; empty when none.
  virtual Task<std::vector<ClientSummary>> watchers(Uuid display, StreamFeed feed) = 0;

  // Sends `frame` (whose header is `header`) to every such viewer whose window of unacknowledged frames has room.
  // True when at least one viewer skipped this video frame and now waits for a key frame: the streamer then
  // encodes its next frame as a key frame. Called once per frame, in order, one frame at a time per streamer.
  virtual Task<bool> deliverFrame(SharedFrame frame, FrameHeader header, Uuid display, StreamFeed feed) = 0;

  // The display cannot be streamed in `feed`: its capture did not start. The viewers watching it in that feed are
  // told and stop watching, so none waits for a picture that will not come. Does nothing unless overridden.
  virtual Task<void> cannotStream(Uuid /*display*/, StreamFeed /*feed*/) { co_return; }
};

}  // namespace jx
