#include "platform/x11/XScreenCaptureService.h"

#include <xcb/damage.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <optional>

#include "core/Log.h"
#include "platform/x11/FrameComposition.h"
#include "platform/x11/XShmScreenGrabber.h"
#include "platform/x11/XcbHandles.h"

namespace jx::x11 {

namespace {

using SteadyClock = std::chrono::steady_clock;
using FailureKind = ScreenCaptureFailure::Kind;

ScreenCaptureFailure failure(FailureKind kind, std::string message) {
  return ScreenCaptureFailure{kind, std::move(message)};
}

ScreenCaptureFailure notAvailable() {
  return failure(FailureKind::displayNotFound, "The display isn't available.");
}

ScreenCaptureFailure disconnected() {
  return failure(FailureKind::displayNotFound, "The display was disconnected.");
}

bool intersects(const DisplayRect& a, const DisplayRect& b) {
  return !a.isEmpty() && !b.isEmpty() && a.x < b.maxX() && b.x < a.maxX() && a.y < b.maxY() && b.y < a.maxY();
}

std::optional<ScreenCaptureFailure> checkConfiguration(const ScreenStreamConfiguration& configuration) {
  const bool sizeFits = configuration.width >= 1 && configuration.height >= 1 &&
                        configuration.width <= media::PixelBuffer::maximumDimension &&
                        configuration.height <= media::PixelBuffer::maximumDimension;
  if (!sizeFits)
    return failure(FailureKind::unsupported, fmt::format("Frames of {}x{} pixels cannot be captured.",
                                                         configuration.width, configuration.height));
  if (configuration.pixelFormat != media::PixelFormat::bgra && configuration.pixelFormat != media::PixelFormat::nv12)
    return failure(FailureKind::unsupported, "The pixel format cannot be captured.");
  return std::nullopt;
}

// The second connection of a stream, beside the grabber's: damage reports of the root window and the pointer.
struct EventConnection {
  Connection connection;
  xcb_window_t root = 0;
  std::uint8_t damageEvent = 0;  // 0: the server has no XDamage, so every tick counts as a change
  std::uint8_t cursorEvent = 0;  // 0: the server has no XFixes 2, so the pointer cannot be drawn
  xcb_damage_damage_t damage = 0;
  // With XFixes 2, the damage is reported once it is no longer empty; the grabber's connection then moves it into
  // regions the server keeps (or, where the grabber cannot, it is moved into this region and read): one event a
  // frame, however many drawing requests made the change. Without, every drawing request's rectangle is an event
  // of its own.
  xcb_xfixes_region_t parts = 0;

  static Expected<EventConnection, ScreenCaptureFailure> open(const std::string& displayName) {
    EventConnection events;
    events.connection.reset(xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), nullptr));
    xcb_connection_t* c = events.connection.get();
    if (xcb_connection_has_error(c))
      return Unexpected(
          failure(FailureKind::failed,
                  "No X server answers at " + (displayName.empty() ? std::string("$DISPLAY") : displayName) + "."));
    events.root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (fixes && fixes->present) {
      Reply<xcb_xfixes_query_version_reply_t> version(
          xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
      if (version && version->major_version >= 2) {
        events.cursorEvent = fixes->first_event + XCB_XFIXES_CURSOR_NOTIFY;
        xcb_xfixes_select_cursor_input(c, events.root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
      }
    }
    const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c, &xcb_damage_id);
    if (damage && damage->present) {
      Reply<xcb_damage_query_version_reply_t> version(
          xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
      if (version) {
        events.damageEvent = damage->first_event + XCB_DAMAGE_NOTIFY;
        events.damage = xcb_generate_id(c);
        if (events.cursorEvent) {
          events.parts = xcb_generate_id(c);
          xcb_xfixes_create_region(c, events.parts, 0, nullptr);
          xcb_damage_create(c, events.damage, events.root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        } else {
          // Raw rectangles need no acknowledgement, so no report is lost between two ticks.
          xcb_damage_create(c, events.damage, events.root, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
        }
      }
    }
    // A round trip, so that the damage exists before the grabber's connection uses it.
    Reply<xcb_get_input_focus_reply_t> synced(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (!synced || xcb_connection_has_error(c))
      return Unexpected(failure(FailureKind::failed, "The X server closed the connection."));
    return events;
  }
};

}  // namespace

struct XScreenCaptureService::Shared {
  struct Core;

  Shared(MainActor& mainActor, DisplayServices& displays, std::string displayName)
      : mainActor(mainActor), displays(displays), displayName(std::move(displayName)) {}

  // On the main actor: reads the active displays again and tells every stream where its display is now.
  void refresh();
  std::optional<DisplayInfo> lookup(DisplayId display) {
    std::lock_guard lock(mutex);
    const DisplayInfo* info = findDisplay(active, display);
    return info ? std::optional<DisplayInfo>(*info) : std::nullopt;
  }
  std::vector<DisplayInfo> activeDisplays() {
    std::lock_guard lock(mutex);
    return active;
  }
  void add(const std::shared_ptr<Core>& core) {
    std::lock_guard lock(mutex);
    std::erase_if(streams, [](const auto& weak) { return weak.expired(); });
    streams.push_back(core);
  }

  MainActor& mainActor;
  DisplayServices& displays;
  const std::string displayName;
  Subscription changes;

  std::mutex mutex;
  std::vector<DisplayInfo> active;
  std::vector<std::weak_ptr<Core>> streams;
};

// One stream's state. Everything but the geometry lives on the stream's queue.
struct XScreenCaptureService::Shared::Core : std::enable_shared_from_this<Core> {
  Core(std::shared_ptr<Shared> service, DisplayId display, const ScreenStreamConfiguration& configuration,
       Executor queue, std::weak_ptr<ScreenStreamOutput> output)
      : service(std::move(service)),
        display(display),
        configuration(configuration),
        queue(queue),
        output(std::move(output)),
        timer(queue),
        log(log::logger("capture")) {}

  struct Geometry {
    DisplayRect rootRect;
    double refreshRate = 0;
    bool gone = false;
    bool moved = false;
  };

  // What a frame buffer of the pool holds: the frame number whose picture it is (1 for the first frame, 0 for
  // nothing known), and where that frame's pointer was drawn into it.
  struct Held {
    std::uint64_t frame = 0;
    std::optional<DisplayRect> cursor;
  };
  // What a tick's grab gave: the frame's buffer written in place (`direct`), or the pixels to compose it from.
  struct Grab {
    bool direct = false;
    Held held;  // what the frame's buffer held before the grab
    std::optional<media::BgraView> pixels;
    std::optional<GrabFailure> failure;
  };

  // Main actor: the display's new place, or none when it went away.
  void displayChanged(const DisplayInfo* info) {
    bool ended = false;
    {
      std::lock_guard lock(geometryMutex);
      if (!info) {
        ended = !geometry.gone;
        geometry.gone = true;
      } else {
        if (geometry.rootRect != info->rootBounds) geometry.moved = true;
        geometry.rootRect = info->rootBounds;
        geometry.refreshRate = info->mode.refreshRate;
      }
    }
    // At once rather than at the next tick, which may be a second away.
    if (ended)
      asio::post(queue, [self = shared_from_this()] {
        if (self->running) self->end(disconnected());
      });
  }

  Expected<void, ScreenCaptureFailure> start() {
    if (running) return {};
    if (auto refused = checkConfiguration(configuration)) return Unexpected(*refused);
    // Registered before the first look so that no change between the two is missed.
    service->add(shared_from_this());
    auto info = service->lookup(display);
    if (!info) return Unexpected(notAvailable());
    {
      std::lock_guard lock(geometryMutex);
      geometry = Geometry{info->rootBounds, info->mode.refreshRate, false, false};
    }
    // The display may have changed its size since the configuration was made for it.
    auto size = frameSizeFor(info->rootBounds);
    if (!size) return Unexpected(size.error());
    auto opened = XShmScreenGrabber::open(service->displayName);
    if (!opened) return Unexpected(failure(FailureKind::failed, opened.error().message));
    auto events = EventConnection::open(service->displayName);
    if (!events) return Unexpected(events.error());
    grabber = std::move(*opened);
    this->events = std::move(*events);
    pool.reset();
    takeFrameSize(info->rootBounds, *size);
    running = true;
    changed = true;
    wholeChange = true;
    damageReported = false;
    recordsDamage = this->events.damageEvent && this->events.parts && grabber->recordDamage(this->events.damage);
    newestFrame = 0;
    lastWholeFrame = 0;
    buffers.clear();
    cursorStale = true;
    cursorDrawn.reset();
    grabFailing = false;
    // The first frame at once, the next one an interval later.
    nextTick = SteadyClock::now();
    wait();
    return {};
  }

  // The size the output wants the frames in for a display of `rootRect`'s size; the configured one when the output
  // is gone (the stream stops at its next frame then).
  Expected<ScreenFrameSize, ScreenCaptureFailure> frameSizeFor(const DisplayRect& rootRect) {
    ScreenStreamConfiguration sized = configuration;
    if (auto receiver = output.lock()) {
      const ScreenFrameSize size = receiver->frameSizeFor(rootRect.width, rootRect.height);
      sized.width = size.width;
      sized.height = size.height;
    }
    if (auto refused = checkConfiguration(sized)) return Unexpected(*refused);
    return ScreenFrameSize{sized.width, sized.height};
  }

  // Frames of `size` from now on, for a display of `rootRect`'s size. Another size gets a pool of its own: the
  // frames out keep their pictures, and the next frame is grabbed whole.
  void takeFrameSize(const DisplayRect& rootRect, const ScreenFrameSize& size) {
    displayWidth = rootRect.width;
    displayHeight = rootRect.height;
    if (pool && size == ScreenFrameSize{configuration.width, configuration.height}) return;
    configuration.width = size.width;
    configuration.height = size.height;
    // BGRA frames live in memory the server can grab into directly.
    auto storage = configuration.pixelFormat == media::PixelFormat::bgra ? grabber->frameStorage() : nullptr;
    pool = std::make_unique<media::PixelBufferPool>(
        configuration.pixelFormat, configuration.width, configuration.height,
        static_cast<std::size_t>(std::max(configuration.queueDepth, 1)), std::move(storage));
    buffers.clear();
    changed = true;
    wholeChange = true;
  }

  // A display whose size changed (its mode did) gets frames of the size the output chooses for it; false when the
  // stream ended because no frame can take that size.
  bool followDisplaySize(const DisplayRect& rootRect) {
    if (rootRect.width == displayWidth && rootRect.height == displayHeight) return true;
    auto size = frameSizeFor(rootRect);
    if (!size) {
      end(size.error());
      return false;
    }
    log->info("capture of display {} follows its new size {}x{}: frames of {}x{}", display, rootRect.width,
              rootRect.height, size->width, size->height);
    takeFrameSize(rootRect, *size);
    return true;
  }

  void setShowsCursor(bool shows) {
    if (configuration.showsCursor == shows) return;
    configuration.showsCursor = shows;
    cursorStale = true;
    changed = true;
  }

  // Ends without telling the output (it asked, or it is gone).
  void stop() {
    running = false;
    timer.cancel();
    grabber.reset();
    events = EventConnection{};
    pool.reset();
    buffers.clear();
  }

  void end(const ScreenCaptureFailure& error) {
    log->info("capture of display {} ended: {}", display, error.message);
    stop();
    if (auto receiver = output.lock()) receiver->streamDidStop(error);
  }

  void schedule() {
    const double displayRate = [&] {
      std::lock_guard lock(geometryMutex);
      return geometry.refreshRate;
    }();
    double rate = static_cast<double>(std::max<std::int64_t>(configuration.frameRate, 1));
    if (displayRate > 0) rate = std::min(rate, displayRate);
    const auto interval = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(1.0 / rate));
    const auto now = SteadyClock::now();
    nextTick += interval;
    // Behind by more than a frame (a busy pool, a slow grab): start the cadence again from now.
    if (nextTick + interval < now) nextTick = now;
    wait();
  }

  void wait() {
    timer.expires_at(nextTick);
    timer.async_wait([self = shared_from_this()](boost::system::error_code error) {
      if (!error && self->running) self->tick();
    });
  }

  void tick() {
    const Geometry now = takeGeometry();
    if (now.gone) return end(disconnected());
    if (now.moved) {
      changed = true;
      wholeChange = true;
    }
    if (!followDisplaySize(now.rootRect)) return;
    if (!readEvents(now.rootRect)) return end(failure(FailureKind::failed, "The connection to the X server was lost."));
    const bool drawsCursor = configuration.showsCursor && events.cursorEvent != 0;
    if (drawsCursor) followCursor(now.rootRect);
    if (!changed && !damageReported) return schedule();

    auto frame = freeFrame();
    if (!frame) return;
    const auto captured = SteadyClock::now();
    const std::optional<DisplayPoint> cursorAt =
        drawsCursor ? std::optional(DisplayPoint{pointer.x - now.rootRect.x, pointer.y - now.rootRect.y})
                    : std::nullopt;
    const media::BgraView target{frame->plane(0), frame->width(), frame->height(), frame->bytesPerRow(0)};
    const Grab grabbed = grab(now.rootRect, target);
    if (grabbed.failure) return grabFailed(*grabbed.failure);
    grabFailing = false;
    if (!changed) {
      // The damage lay elsewhere on the root: no frame. The buffer may now hold newer pixels than it is known to,
      // which costs a later grab no more than what it renews anyway.
      if (grabbed.direct) buffers[target.data] = grabbed.held;
      return schedule();
    }
    if (!finishFrame(*frame, target, grabbed, cursorAt)) return schedule();
    frame->setPresentationTime(captured);
    changed = false;
    auto receiver = output.lock();
    if (!receiver) return stop();
    receiver->streamDidOutput(std::move(frame));
    if (running) schedule();
  }

  // The display's place as the main actor last set it; a move is taken once.
  Geometry takeGeometry() {
    std::lock_guard lock(geometryMutex);
    Geometry now = geometry;
    geometry.moved = false;
    return now;
  }

  // A frame no consumer holds. None when consumers hold every one (the change stays pending for the next tick) or
  // there is no memory for one (the capture ends).
  std::shared_ptr<media::PixelBuffer> freeFrame() {
    std::shared_ptr<media::PixelBuffer> frame;
    try {
      frame = pool->makeBuffer();
    } catch (const std::exception& error) {
      end(failure(FailureKind::failed, std::string("No memory for frames: ") + error.what()));
      return nullptr;
    }
    if (!frame) {
      log->debug("capture of display {}: all {} frames are in use, skipping", display, configuration.queueDepth);
      schedule();
    }
    return frame;
  }

  Grab grab(const DisplayRect& rootRect, const media::BgraView& target) {
    Grab result;
    result.direct = configuration.pixelFormat == media::PixelFormat::bgra && target.width == rootRect.width &&
                    target.height == rootRect.height && grabber->canGrabDirectlyInto(target);
    // The damage reported is collected on the grabber's connection; whether it lay on this display is known once the
    // grab has waited for the server.
    const bool collecting = damageReported && recordsDamage;
    if (collecting) grabber->collectDamage(rootRect);
    // What this frame's buffer holds is forgotten until the grab succeeds.
    result.held = std::exchange(buffers[target.data], Held{});
    if (result.direct) {
      if (auto grabbed = grabInPlace(rootRect, target, result.held); !grabbed) result.failure = grabbed.error();
    } else if (auto grabbed = grabber->grabPixels(rootRect); !grabbed) {
      result.failure = grabbed.error();
    } else {
      result.pixels = *grabbed;
    }
    if (collecting && !result.failure) {
      damageReported = false;
      if (auto met = grabber->collectedChange(); !met)
        result.failure = met.error();
      else if (*met)
        changed = true;
    }
    return result;
  }

  // The server writes into the frame itself, only where the frame's buffer is out of date: no copy at all.
  Expected<void, GrabFailure> grabInPlace(const DisplayRect& rootRect, const media::BgraView& target,
                                          const Held& held) {
    const bool whole = !recordsDamage || wholeChange || held.frame == 0 || held.frame < lastWholeFrame ||
                       held.frame + XShmScreenGrabber::kRememberedFrames < newestFrame;
    std::vector<DisplayRect> extra;
    if (held.cursor) extra.push_back(*held.cursor);
    return whole ? grabber->grabInto(rootRect, target)
                 : grabber->grabChangedSince(rootRect, target, held.frame, newestFrame, extra);
  }

  void grabFailed(const GrabFailure& grabFailure) {
    if (grabFailure.kind == GrabFailure::Kind::noDisplay) return end(failure(FailureKind::failed, grabFailure.message));
    // Most likely the screen is being reconfigured and the new place is not known yet.
    if (!grabFailing) log->warn("capture of display {}: {}", display, grabFailure.message);
    grabFailing = true;
    schedule();
  }

  // Draws the pointer where `cursorAt` says (nowhere without it) and fills the frame from what was grabbed; the
  // change since the last frame becomes this frame's. False when the grabbed pixels do not make a frame.
  bool finishFrame(media::PixelBuffer& frame, const media::BgraView& target, const Grab& grabbed,
                   const std::optional<DisplayPoint>& cursorAt) {
    if (cursorAt) drawCursor(grabbed.direct ? target : *grabbed.pixels, cursor, cursorAt->x, cursorAt->y);
    if (!grabbed.direct && !composeFrame(*grabbed.pixels, frame, scratch)) return false;
    if (cursorAt)
      cursorDrawn = pointer;
    else
      cursorDrawn.reset();
    // Its buffer now holds this frame (and its pointer).
    ++newestFrame;
    if (recordsDamage) grabber->closeFrame(newestFrame);
    if (wholeChange) lastWholeFrame = newestFrame;
    wholeChange = false;
    if (grabbed.direct) {
      auto& holds = buffers[target.data];
      holds.frame = newestFrame;
      if (cursorAt) holds.cursor = clippedCursorBounds(cursor, *cursorAt, target);
    }
    return true;
  }

  // Reads every pending event; false when the connection is lost.
  bool readEvents(const DisplayRect& rootRect) {
    xcb_connection_t* c = events.connection.get();
    bool damaged = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      const std::uint8_t type = event->response_type & 0x7F;
      if (events.damageEvent && type == events.damageEvent) {
        const auto* notify = reinterpret_cast<const xcb_damage_notify_event_t*>(event);
        damaged = true;
        if (!events.parts) addDamage(rootRect, notify->area);
      } else if (events.cursorEvent && type == events.cursorEvent) {
        cursorStale = true;
      }
      std::free(event);
    }
    if (xcb_connection_has_error(c)) return false;
    if (!events.damageEvent) {
      changed = true;
      wholeChange = true;
    }
    if (!damaged) return true;
    if (recordsDamage) {
      damageReported = true;
      return true;
    }
    if (!events.parts) {
      // The server keeps adding reports to the damage region; emptying it now and then keeps that cheap.
      xcb_damage_subtract(c, events.damage, XCB_NONE, XCB_NONE);
      xcb_flush(c);
      return true;
    }
    // Emptying the damage re-arms its report; what changes after this reports again.
    xcb_damage_subtract(c, events.damage, XCB_NONE, events.parts);
    Reply<xcb_xfixes_fetch_region_reply_t> region(
        xcb_xfixes_fetch_region_reply(c, xcb_xfixes_fetch_region(c, events.parts), nullptr));
    if (!region) return !xcb_connection_has_error(c);
    const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(region.get());
    const int count = xcb_xfixes_fetch_region_rectangles_length(region.get());
    for (int i = 0; i < count; ++i) addDamage(rootRect, rects[i]);
    return true;
  }

  // A damaged rectangle of the root, where the grabber keeps no changes: a change of the whole frame when it meets
  // the display.
  void addDamage(const DisplayRect& rootRect, const xcb_rectangle_t& rect) {
    if (!intersects(rootRect, DisplayRect{rect.x, rect.y, rect.width, rect.height})) return;
    changed = true;
    wholeChange = true;
  }

  // Where the pointer is now and how it looks; a move or new shape over the display is a change.
  void followCursor(const DisplayRect& rootRect) {
    xcb_connection_t* c = events.connection.get();
    DisplayPoint at = pointer;
    bool newShape = false;
    if (cursorStale) {
      Reply<xcb_xfixes_get_cursor_image_reply_t> image(
          xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
      if (!image) return;
      const std::uint32_t* words = xcb_xfixes_get_cursor_image_cursor_image(image.get());
      const int length = xcb_xfixes_get_cursor_image_cursor_image_length(image.get());
      const std::size_t count = static_cast<std::size_t>(image->width) * image->height;
      cursor = CursorImage{image->width, image->height, image->xhot, image->yhot, {}};
      if (length >= 0 && static_cast<std::size_t>(length) >= count) cursor.pixels.assign(words, words + count);
      at = DisplayPoint{image->x, image->y};
      cursorStale = false;
      newShape = true;
    } else {
      Reply<xcb_query_pointer_reply_t> query(xcb_query_pointer_reply(c, xcb_query_pointer(c, events.root), nullptr));
      if (!query) return;
      at = DisplayPoint{query->root_x, query->root_y};
    }
    const bool movedOrChanged = newShape || !cursorDrawn || *cursorDrawn != at;
    pointer = at;
    if (!movedOrChanged) return;
    const bool wasOver = cursorDrawn && intersects(rootRect, cursorBounds(cursor, cursorDrawn->x, cursorDrawn->y));
    if (wasOver || intersects(rootRect, cursorBounds(cursor, at.x, at.y)) || newShape) changed = true;
  }

  // The pointer's rectangle in the target, clipped to it.
  static DisplayRect clippedCursorBounds(const CursorImage& cursor, const DisplayPoint& at,
                                         const media::BgraView& target) {
    const DisplayRect bounds = cursorBounds(cursor, at.x, at.y);
    const std::int64_t left = std::max<std::int64_t>(bounds.x, 0);
    const std::int64_t top = std::max<std::int64_t>(bounds.y, 0);
    return DisplayRect{left, top, std::min<std::int64_t>(bounds.maxX(), target.width) - left,
                       std::min<std::int64_t>(bounds.maxY(), target.height) - top};
  }

  const std::shared_ptr<Shared> service;
  const DisplayId display;
  ScreenStreamConfiguration configuration;
  const Executor queue;
  const std::weak_ptr<ScreenStreamOutput> output;
  asio::steady_timer timer;
  log::LoggerPtr log;

  std::mutex geometryMutex;
  Geometry geometry;

  bool running = false;
  bool changed = true;
  bool grabFailing = false;
  SteadyClock::time_point nextTick;
  std::unique_ptr<XShmScreenGrabber> grabber;
  EventConnection events;
  std::unique_ptr<media::PixelBufferPool> pool;
  // The display's size in root pixels that the frames' size was chosen for.
  std::int64_t displayWidth = 0;
  std::int64_t displayHeight = 0;
  std::vector<std::uint8_t> scratch;
  CursorImage cursor;
  bool cursorStale = true;
  DisplayPoint pointer;
  std::optional<DisplayPoint> cursorDrawn;  // where the last frame shows the pointer, if it shows it
  // The grabber keeps what changed in each frame (else every change is grabbed whole); a damage report waits to be
  // collected; the next frame changes everywhere (the first, a moved display); frames are numbered from 1.
  bool recordsDamage = false;
  bool damageReported = false;
  bool wholeChange = true;
  std::uint64_t newestFrame = 0;
  std::uint64_t lastWholeFrame = 0;
  std::map<const std::uint8_t*, Held> buffers;
};

void XScreenCaptureService::Shared::refresh() {
  auto list = displays.activeDisplays();
  std::vector<std::shared_ptr<Core>> live;
  {
    std::lock_guard lock(mutex);
    active = list;
    std::erase_if(streams, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : streams)
      if (auto core = weak.lock()) live.push_back(std::move(core));
  }
  for (const auto& core : live) core->displayChanged(findDisplay(list, core->display));
}

class XScreenCaptureService::Stream final : public ScreenStream {
 public:
  explicit Stream(std::shared_ptr<Shared::Core> core) : core_(std::move(core)) {}
  ~Stream() override {
    asio::post(core_->queue, [core = core_] { core->stop(); });
  }

  Task<Expected<void, ScreenCaptureFailure>> startCapture() override {
    co_return co_await onQueue([](Shared::Core& core) { return core.start(); });
  }
  Task<Expected<void, ScreenCaptureFailure>> updateShowsCursor(bool showsCursor) override {
    co_return co_await onQueue([showsCursor](Shared::Core& core) -> Expected<void, ScreenCaptureFailure> {
      core.setShowsCursor(showsCursor);
      return {};
    });
  }
  Task<Expected<void, ScreenCaptureFailure>> stopCapture() override {
    co_return co_await onQueue([](Shared::Core& core) -> Expected<void, ScreenCaptureFailure> {
      core.stop();
      return {};
    });
  }

 private:
  // Runs `step` on the stream's queue and comes back to the caller's executor.
  template <class Step>
  Task<Expected<void, ScreenCaptureFailure>> onQueue(Step step) {
    auto core = core_;
    auto home = co_await asio::this_coro::executor;
    co_await resumeOn(core->queue);
    auto result = step(*core);
    co_await resumeOn(home);
    co_return result;
  }

  std::shared_ptr<Shared::Core> core_;
};

XScreenCaptureService::XScreenCaptureService(MainActor& mainActor, DisplayServices& displays, std::string displayName)
    : shared_(std::make_shared<Shared>(mainActor, displays, std::move(displayName))) {
  std::weak_ptr<Shared> weak = shared_;
  shared_->changes = displays.observeChanges([weak] {
    if (auto shared = weak.lock()) shared->refresh();
  });
  shared_->refresh();
}

XScreenCaptureService::~XScreenCaptureService() {
  shared_->changes.reset();
}

Task<Expected<std::vector<ShareableDisplay>, ScreenCaptureFailure>> XScreenCaptureService::shareableDisplays() {
  auto shared = shared_;
  auto home = co_await asio::this_coro::executor;
  co_await resumeOn(shared->mainActor.executor());
  shared->refresh();
  std::vector<DisplayInfo> active = shared->activeDisplays();
  co_await resumeOn(home);
  std::vector<ShareableDisplay> result;
  result.reserve(active.size());
  for (const auto& display : active)
    result.push_back({display.id, display.rootBounds.width, display.rootBounds.height, display.mode.refreshRate});
  co_return result;
}

Expected<std::shared_ptr<ScreenStream>, ScreenCaptureFailure> XScreenCaptureService::makeStream(
    DisplayId display, const ScreenStreamConfiguration& configuration, Executor queue,
    std::weak_ptr<ScreenStreamOutput> output) {
  if (auto refused = checkConfiguration(configuration)) return Unexpected(*refused);
  auto core = std::make_shared<Shared::Core>(shared_, display, configuration, std::move(queue), std::move(output));
  return std::shared_ptr<ScreenStream>(std::make_shared<Stream>(std::move(core)));
}

Task<Expected<media::PixelBufferRef, ScreenCaptureFailure>> XScreenCaptureService::captureImage(DisplayId display,
                                                                                                int width, int height) {
  ScreenStreamConfiguration size;
  size.width = width;
  size.height = height;
  if (auto refused = checkConfiguration(size)) co_return Unexpected(*refused);
  auto info = shared_->lookup(display);
  if (!info) co_return Unexpected(notAvailable());
  auto grabber = XShmScreenGrabber::open(shared_->displayName);
  if (!grabber) co_return Unexpected(failure(FailureKind::failed, grabber.error().message));
  auto pixels = (*grabber)->grabPixels(info->rootBounds);
  if (!pixels) co_return Unexpected(failure(FailureKind::failed, pixels.error().message));
  auto image = media::PixelBuffer::create(media::PixelFormat::bgra, width, height);
  std::vector<std::uint8_t> scratch;
  composeFrame(*pixels, *image, scratch);
  image->setPresentationTime(SteadyClock::now());
  co_return media::PixelBufferRef(std::move(image));
}

}  // namespace jx::x11
