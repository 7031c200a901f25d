/*
 * Grabs rectangles of the X root window into shared memory and can renew just the parts of a frame
 * that changed. A caller's target is first looked up among the memfd segments attached to the
 * server. If it lies in one, the server composites the screen into it with Render, or writes it
 * with MIT-SHM GetImage where Render is lacking or was refused; other targets go through the base
 * class. For partial grabs, damage is collected into a pending region, closed under a frame number
 * and later joined with the regions of newer frames to form a clip. Damage recording must be
 * turned on first, and frames are expected to be closed in rising order. The segment table is
 * shared under a mutex with the frame storage, which can outlive the grabber.
 */
#include "platform/x11/XShmScreenGrabber.h"

#include <sys/mman.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/render.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <fmt/format.h>
#include <libyuv/planar_functions.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "core/Log.h"
#include "platform/x11/DisplayLayout.h"
#include "platform/x11/XcbHandles.h"

namespace jx::x11 {

namespace {

GrabFailure failure(GrabFailure::Kind kind, std::string message) {
  return GrabFailure{kind, std::move(message)};
}

// True when pixels of the root window's depth are 32-bit words with red, green and blue in the low three
// bytes, least significant byte first: B, G, R, x in memory.
bool rootIsBgrx(const xcb_setup_t* setup, const xcb_screen_t* screen) {
  // The masks below describe a pixel's value, not its bytes, so the byte order decides too:
  // 0x00112233 lies in memory as 33 22 11 00 only with the least significant byte first.
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
  // Depth is not storage size: a depth-24 root may use 24 or 32 bits per pixel, and the rest of
  // the code counts four bytes for each. Stays false if the server lists no format of the root's
  // depth.
  bool thirtyTwoBits = false;
  for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem; xcb_format_next(&formats))
    if (formats.data->depth == screen->root_depth) thirtyTwoBits = formats.data->bits_per_pixel == 32;
  if (!thirtyTwoBits) return false;
  // Only the root's own visual counts, as other visuals of the same depth may order their colours
  // differently.
  for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem; xcb_depth_next(&depths))
    for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem; xcb_visualtype_next(&visuals))
      if (visuals.data->visual_id == screen->root_visual)
        return visuals.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR && visuals.data->red_mask == 0xFF0000 &&
               visuals.data->green_mask == 0x00FF00 && visuals.data->blue_mask == 0x0000FF;
  return false;
}

struct RenderFormats {
  xcb_render_pictformat_t root = 0;  // of the root window's visual
  xcb_render_pictformat_t argb = 0;  // 32-bit A, R, G, B
};

// What compositing the screen into shared-memory pixmaps needs: MIT-SHM pixmaps in Z format and the Render
// formats of the root window and of 32-bit ARGB. None when the server lacks any of it.
std::optional<RenderFormats> renderFormats(xcb_connection_t* c, const xcb_screen_t* screen,
                                           const xcb_shm_query_version_reply_t& shm) {
  // Compositing targets are pixmaps laid over the shared segments, so a server that attaches
  // segments but does not share pixmaps is left to GetImage.
  if (!shm.shared_pixmaps || shm.pixmap_format != XCB_IMAGE_FORMAT_Z_PIXMAP) return std::nullopt;
  const xcb_query_extension_reply_t* render = xcb_get_extension_data(c, &xcb_render_id);
  if (!render || !render->present) return std::nullopt;
  // Render expects a client to state its version before other requests; the formats are asked for
  // only afterwards.
  Reply<xcb_render_query_version_reply_t> version(
      xcb_render_query_version_reply(c, xcb_render_query_version(c, 0, 11), nullptr));
  Reply<xcb_render_query_pict_formats_reply_t> formats(
      xcb_render_query_pict_formats_reply(c, xcb_render_query_pict_formats(c), nullptr));
  if (!version || !formats) return std::nullopt;
  RenderFormats found;
  const xcb_render_pictforminfo_t* infos = xcb_render_query_pict_formats_formats(formats.get());
  for (int i = 0; i < xcb_render_query_pict_formats_formats_length(formats.get()); ++i) {
    const auto& info = infos[i];
    const auto& direct = info.direct;
    // Matches A in the top byte down to B in the lowest, the same layout as the frames. The masks
    // apply after the shift, hence 0xFF for each channel.
    if (info.type == XCB_RENDER_PICT_TYPE_DIRECT && info.depth == 32 && direct.alpha_shift == 24 &&
        direct.alpha_mask == 0xFF && direct.red_shift == 16 && direct.red_mask == 0xFF && direct.green_shift == 8 &&
        direct.green_mask == 0xFF && direct.blue_shift == 0 && direct.blue_mask == 0xFF)
      found.argb = info.id;
  }
  // The root's format is found through its visual, since several formats can share a depth. The
  // loops go through screens, then depths, then visuals.
  for (auto screens = xcb_render_query_pict_formats_screens_iterator(formats.get()); screens.rem;
       xcb_render_pictscreen_next(&screens))
    for (auto depths = xcb_render_pictscreen_depths_iterator(screens.data); depths.rem;
         xcb_render_pictdepth_next(&depths))
      for (auto visuals = xcb_render_pictdepth_visuals_iterator(depths.data); visuals.rem;
           xcb_render_pictvisual_next(&visuals))
        if (visuals.data->visual == screen->root_visual) found.root = visuals.data->format;
  // An id of 0 means not found; compositing needs both the source and the target format.
  if (!found.root || !found.argb) return std::nullopt;
  return found;
}

}  // namespace

// Frame memory the server writes into directly: memfd segments attached to the grabber's connection, found again
// by address when a grab targets them.
struct SharedSegments {
  struct Segment {
    xcb_shm_seg_t id = 0;
    // The size mapped, rounded up to whole pages, so it can exceed what was asked for. `release`
    // unmaps by it and `placeOf` checks bounds against it.
    std::size_t bytes = 0;
    // A picture of the segment the server composites the screen into (none until the first grab into it).
    xcb_pixmap_t pixmap = 0;
    xcb_render_picture_t picture = 0;
    bool clipped = false;  // the picture has a clip of changed rectangles
    // Offset, width and height describe the existing picture; a target that differs in one of them
    // gets a new picture.
    std::uint32_t offset = 0;
    int width = 0;
    int height = 0;
  };
  // Guards the connection pointer and the table, which the grabber and its storage objects both
  // use.
  std::mutex mutex;
  xcb_connection_t* connection = nullptr;  // none once the grabber is gone; the server then dropped the segments
  // Ordered by start address, which lets `placeOf` find the segment around a pointer into its
  // middle.
  std::map<const std::uint8_t*, Segment> segments;
};

// The caller holds the lock. Clearing the ids makes a second call do nothing and tells
// `pictureFor` to build a new picture.
void freePicture(xcb_connection_t* c, SharedSegments::Segment& segment) {
  if (segment.picture) xcb_render_free_picture(c, segment.picture);
  if (segment.pixmap) xcb_free_pixmap(c, segment.pixmap);
  segment.picture = 0;
  segment.pixmap = 0;
}

// Hands out frame memory that the server can write into while the grabber lives. It shares the
// segment table rather than pointing at the grabber, so frames can still be released after the
// grabber is gone.
class SegmentStorage final : public media::PixelStorage {
 public:
  explicit SegmentStorage(std::shared_ptr<SharedSegments> shared) : shared_(std::move(shared)) {}

  std::uint8_t* allocate(std::size_t bytes) override {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: with 4096-byte pages, a 1366x768 frame of 4196352 bytes needs
    // 1024.5 pages and gets 1025, or 4198400 bytes. Zero bytes stay zero, which mmap refuses, so
    // the result is null.
    const std::size_t size = (bytes + page - 1) / page * page;
    int fd = ::memfd_create("jx-capture-frame", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    void* memory = ::ftruncate(fd, static_cast<off_t>(size)) == 0
                       ? ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                       : MAP_FAILED;
    // Covers a failed ftruncate as well, which the expression above turns into MAP_FAILED.
    if (memory == MAP_FAILED) {
      ::close(fd);
      return nullptr;
    }
    auto* pixels = static_cast<std::uint8_t*>(memory);
    // Held through the attach, so the grabber's destructor, which takes the same lock to clear the
    // connection, cannot close it in the middle.
    std::lock_guard lock(shared_->mutex);
    SharedSegments::Segment segment{0, size};
    if (xcb_connection_t* c = shared_->connection) {
      segment.id = xcb_generate_id(c);
      // The request takes the descriptor and closes it once sent.
      Reply<xcb_generic_error_t> error(
          xcb_request_check(c, xcb_shm_attach_fd_checked(c, segment.id, fd, 0)));
      // A refused attach does not fail the allocation. The memory stays usable by this process,
      // and id 0 makes `placeOf` turn it down as a direct target.
      if (error) segment.id = 0;
    } else {
      ::close(fd);
    }
    // Entered even when not attached, because `release` looks up the mapped size here.
    shared_->segments[pixels] = segment;
    return pixels;
  }

  void release(std::uint8_t* memory, std::size_t) noexcept override {
    std::size_t size = 0;
    {
      std::lock_guard lock(shared_->mutex);
      auto found = shared_->segments.find(memory);
      // Memory that is not in the table is left alone.
      if (found == shared_->segments.end()) return;
      size = found->second.bytes;
      // With no connection there is nothing to tell the server; the entry and the mapping still
      // go.
      if (xcb_connection_t* c = shared_->connection; c && found->second.id) {
        freePicture(c, found->second);
        xcb_shm_detach(c, found->second.id);
        // No reply is awaited here, so without the flush the requests could sit in the client's
        // buffer and the server would keep the memory mapped.
        xcb_flush(c);
      }
      shared_->segments.erase(found);
    }
    ::munmap(memory, size);
  }

 private:
  std::shared_ptr<SharedSegments> shared_;
};

// What changed, as regions of a grabber's connection (root coordinates).
struct RecordedChanges {
  // Handed in through `recordDamage`. It is emptied here at each collect, but neither created nor
  // destroyed.
  xcb_damage_damage_t damage = 0;
  xcb_xfixes_region_t collected = 0;  // the last collect's change within its rectangle
  xcb_xfixes_region_t area = 0;       // the rectangle of the last collect
  xcb_xfixes_region_t pending = 0;    // changed since the last frame closed
  xcb_xfixes_region_t stale = 0;      // what a grab renews
  xcb_xfixes_region_t extra = 0;      // the caller's rectangles of a grab
  // Frame n's change, at n % kRememberedFrames.
  std::array<xcb_xfixes_region_t, XShmScreenGrabber::kRememberedFrames> frames{};
  std::optional<xcb_xfixes_fetch_region_cookie_t> fetch;  // of `collected`, not read yet
};

// Owns the connection and does the work behind the public methods. Two kinds of memory are in
// play: one private segment, reused for grabs that return a view, and the shared table of frame
// segments that callers grab into.
class XShmScreenGrabber::Impl {
 public:
  Impl(Connection connection, xcb_window_t root, std::optional<RenderFormats> render)
      : connection_(std::move(connection)), root_(root), render_(render), shared_(std::make_shared<SharedSegments>()) {
    shared_->connection = connection_.get();
  }
  ~Impl() {
    {
      // Waits for an allocate or release under way on the storage, then makes later ones skip the
      // server. It must come before the connection closes, which happens when the members are
      // destroyed after this body.
      std::lock_guard lock(shared_->mutex);
      shared_->connection = nullptr;
    }
    releaseSegment();
  }

  // The view points into the private segment: the next such grab overwrites it, and a larger one
  // unmaps it. With `opaque` false the fourth byte of each pixel stays as the server left it.
  Expected<media::BgraView, GrabFailure> grab(const DisplayRect& rect, bool opaque) {
    if (auto refused = check(rect)) return Unexpected(*refused);
    const int width = static_cast<int>(rect.width);
    const int height = static_cast<int>(rect.height);
    // Widened before multiplying, so the product is not computed in int.
    const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    if (auto grown = ensureSegment(bytes); !grown) return Unexpected(grown.error());
    auto* pixels = static_cast<std::uint8_t*>(memory_);
    if (auto fetched = fetch(rect, segment_, 0); !fetched) return Unexpected(fetched.error());
    media::BgraView view{pixels, width, height, width * 4};
    if (opaque) makeOpaque(view);
    return view;
  }

  std::shared_ptr<media::PixelStorage> storage() { return std::make_shared<SegmentStorage>(shared_); }

  struct Place {
    const std::uint8_t* base = nullptr;  // the segment's memory
    xcb_shm_seg_t segment = 0;
    std::uint32_t offset = 0;
  };
  // Where `target` lies when it is in one of the shared segments with rows of exactly its width, which is how
  // the server writes into them.
  std::optional<Place> placeOf(const media::BgraView& target) {
    // Rows must be packed because the server gets only a width and an offset, no stride. A
    // 100-pixel-wide target must therefore have 400 bytes per row.
    if (!target.data || target.width < 1 || target.height < 1 || target.bytesPerRow != target.width * 4)
      return std::nullopt;
    std::lock_guard lock(shared_->mutex);
    // Finds the first segment starting after the target; the one before it is the only one that
    // can contain the target. If there is none before it, the target lies below all segments.
    auto found = shared_->segments.upper_bound(target.data);
    if (found == shared_->segments.begin()) return std::nullopt;
    --found;
    const std::size_t offset = static_cast<std::size_t>(target.data - found->first);
    const std::size_t extent = static_cast<std::size_t>(target.bytesPerRow) * static_cast<std::size_t>(target.height);
    // A 100x50 target at offset 4096 ends at 4096 + 20000 = 24096, so it fits a segment of 24576
    // bytes. The last test keeps the offset within the 32 bits the protocol has for it.
    if (!found->second.id || offset + extent > found->second.bytes || offset > UINT32_MAX) return std::nullopt;
    return Place{found->first, found->second.id, static_cast<std::uint32_t>(offset)};
  }

  // `clip`: a region (root coordinates) of what to renew; none renews all of the target.
  Expected<void, GrabFailure> grabDirectly(const DisplayRect& rect, const Place& place, const media::BgraView& target,
                                           xcb_xfixes_region_t clip = XCB_NONE) {
    if (auto refused = check(rect)) return Unexpected(*refused);
    if (render_) {
      // The server composites the screen into the frame: one pass on its side, opaque alpha included, and
      // none on ours; clipped to what changed, its work follows the changed area.
      if (xcb_render_picture_t picture = pictureFor(place, target, rect, clip))
        if (auto composited = composite(rect, picture); composited || render_) return composited;
    }
    // This path ignores `clip` and renews the whole rectangle, which costs more but leaves the
    // target just as current.
    if (auto fetched = fetch(rect, place.segment, place.offset); !fetched) return Unexpected(fetched.error());
    makeOpaque(target);
    return {};
  }

  // Prepares the regions for partial grabs and returns false when the server lacks something
  // needed. Render is required because the clip takes effect only when compositing.
  bool recordDamage(xcb_damage_damage_t damage) {
    xcb_connection_t* c = connection_.get();
    const xcb_query_extension_reply_t* fixesPresent = xcb_get_extension_data(c, &xcb_xfixes_id);
    const xcb_query_extension_reply_t* damagePresent = xcb_get_extension_data(c, &xcb_damage_id);
    if (!render_ || !fixesPresent || !fixesPresent->present || !damagePresent || !damagePresent->present) return false;
    // Each connection states the versions it speaks before using an extension.
    Reply<xcb_xfixes_query_version_reply_t> fixes(
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
    Reply<xcb_damage_query_version_reply_t> damaged(
        xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    // Regions came with version 2 of XFixes.
    if (!fixes || fixes->major_version < 2 || !damaged) return false;
    // Makes an empty region; zero rectangles is a valid start for the unions that follow.
    auto region = [c] {
      const xcb_xfixes_region_t id = xcb_generate_id(c);
      xcb_xfixes_create_region(c, id, 0, nullptr);
      return id;
    };
    changes_.emplace();
    changes_->damage = damage;
    changes_->collected = region();
    changes_->area = region();
    changes_->pending = region();
    changes_->stale = region();
    changes_->extra = region();
    for (auto& frame : changes_->frames) frame = region();
    return !xcb_connection_has_error(c);
  }

  // Moves the damage gathered so far into `pending` and asks for its rectangles without waiting.
  // `collectedChange` reads the answer later, so requests sent in between share the round trip.
  void collectDamage(const DisplayRect& rootRect) {
    if (!changes_ || check(rootRect)) return;
    xcb_connection_t* c = connection_.get();
    // Errors of requests nobody waits for would pile up in the queue; a collect whose answer was never asked for
    // (its grab failed) is dropped.
    while (xcb_generic_event_t* event = xcb_poll_for_queued_event(c)) std::free(event);
    if (changes_->fetch) xcb_discard_reply(c, changes_->fetch->sequence);
    const xcb_rectangle_t area = rectangle(rootRect);
    xcb_xfixes_set_region(c, changes_->area, 1, &area);
    // Emptying the damage re-arms its report: what changes after this reports again.
    xcb_damage_subtract(c, changes_->damage, XCB_NONE, changes_->collected);
    // Damage covers the whole window it was made for, while the stream shows one display; what
    // lies outside the rectangle is dropped here.
    xcb_xfixes_intersect_region(c, changes_->collected, changes_->area, changes_->collected);
    // Adds rather than replaces, so several collects before one `closeFrame` all count towards
    // that frame.
    xcb_xfixes_union_region(c, changes_->pending, changes_->collected, changes_->pending);
    changes_->fetch = xcb_xfixes_fetch_region(c, changes_->collected);
  }

  // Tells whether the last collect found a change in its rectangle, waiting for the server's
  // answer if need be. The answer can be read once: without a new collect, the next call returns
  // false.
  Expected<bool, GrabFailure> collectedChange() {
    if (!changes_ || !changes_->fetch) return false;
    xcb_connection_t* c = connection_.get();
    Reply<xcb_xfixes_fetch_region_reply_t> region(xcb_xfixes_fetch_region_reply(c, *changes_->fetch, nullptr));
    changes_->fetch.reset();
    if (!region) {
      if (xcb_connection_has_error(c))
        return Unexpected(failure(GrabFailure::Kind::noDisplay, "the X connection is lost"));
      return true;  // unknown: count it as a change
    }
    return xcb_xfixes_fetch_region_rectangles_length(region.get()) > 0;
  }

  // Files the pending change under `frame` and starts an empty one. The slots form a ring, so with
  // four of them frame 9 would go to slot 1 and replace frame 5.
  void closeFrame(std::uint64_t frame) {
    if (!changes_) return;
    xcb_connection_t* c = connection_.get();
    xcb_xfixes_copy_region(c, changes_->pending, changes_->frames[frame % changes_->frames.size()]);
    xcb_xfixes_set_region(c, changes_->pending, 0, nullptr);
  }

  // Brings a target that holds frame `since` up to date by renewing only what changed after it.
  // The content must really be that frame's, because pixels outside the clip are not touched.
  Expected<void, GrabFailure> grabChangedSince(const DisplayRect& rect, const Place& place,
                                               const media::BgraView& target, std::uint64_t since, std::uint64_t newest,
                                               const std::vector<DisplayRect>& extra) {
    // Beyond the ring's size, some of the needed slots have been overwritten, so the whole target
    // is renewed. The subtraction is unsigned: a `since` above `newest` wraps to a huge number and
    // ends here too.
    if (!changes_ || newest - since > changes_->frames.size()) return grabDirectly(rect, place, target);
    xcb_connection_t* c = connection_.get();
    const xcb_xfixes_region_t stale = changes_->stale;
    // Starts with the change not yet closed into a frame, as the grab shows the screen as it is
    // now.
    xcb_xfixes_copy_region(c, changes_->pending, stale);
    // With `since` 5 and `newest` 7 this adds frames 6 and 7. Frame 5 is left out because the
    // target already shows it; with both equal, only the pending change remains.
    for (std::uint64_t frame = since + 1; frame <= newest; ++frame)
      xcb_xfixes_union_region(c, stale, changes_->frames[frame % changes_->frames.size()], stale);
    // The caller's rectangles are relative to the grabbed rectangle, while regions use root
    // coordinates: x 10 in a display at 1920 becomes 1930.
    if (!extra.empty()) {
      clips_.clear();
      for (const auto& part : extra)
        clips_.push_back(rectangle(DisplayRect{part.x + rect.x, part.y + rect.y, part.width, part.height}));
      xcb_xfixes_set_region(c, changes_->extra, static_cast<std::uint32_t>(clips_.size()), clips_.data());
      xcb_xfixes_union_region(c, stale, changes_->extra, stale);
    }
    // Passing a region that happens to be empty is not the same as passing none: the clip then
    // lets nothing through and the target stays as it is.
    return grabDirectly(rect, place, target, stale);
  }

 private:
  // The picture of the segment at `place` with the size of `target`, made on first use, clipped to `clip` (a region
  // in root coordinates; `rect` is where the target's picture lies on the root).
  xcb_render_picture_t pictureFor(const Place& place, const media::BgraView& target, const DisplayRect& rect,
                                  xcb_xfixes_region_t clip) {
    xcb_connection_t* c = connection_.get();
    // One source picture of the root serves all targets, so it is made once per connection.
    if (!rootPicture_) {
      rootPicture_ = xcb_generate_id(c);
      // Windows above the root are part of the picture, as they are of a GetImage.
      const std::uint32_t includeInferiors = XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS;
      xcb_render_create_picture(c, rootPicture_, root_, render_->root, XCB_RENDER_CP_SUBWINDOW_MODE, &includeInferiors);
    }
    std::lock_guard lock(shared_->mutex);
    auto found = shared_->segments.find(place.base);
    // The segment can have been released since `placeOf` looked it up. Zero sends the caller to
    // GetImage.
    if (found == shared_->segments.end()) return 0;
    SharedSegments::Segment& segment = found->second;
    if (!segment.picture || segment.offset != place.offset || segment.width != target.width ||
        segment.height != target.height)
      makePicture(c, segment, place, target);
    if (clip) {
      // The clip's origin shifts root coordinates into the picture's: for a display at x 1920, a
      // change at x 2000 lands at 80.
      xcb_xfixes_set_picture_clip_region(c, segment.picture, clip, static_cast<std::int16_t>(-rect.x),
                                         static_cast<std::int16_t>(-rect.y));
      // A clip stays on the picture between grabs, so a later full grab has to know that there is
      // one to remove.
      segment.clipped = true;
    } else if (segment.clipped) {
      const std::uint32_t none = XCB_NONE;
      xcb_render_change_picture(c, segment.picture, XCB_RENDER_CP_CLIP_MASK, &none);
      segment.clipped = false;
    }
    return segment.picture;
  }

  static xcb_rectangle_t rectangle(const DisplayRect& rect) {
    return {static_cast<std::int16_t>(rect.x), static_cast<std::int16_t>(rect.y),
            static_cast<std::uint16_t>(rect.width), static_cast<std::uint16_t>(rect.height)};
  }

  // Replaces the segment's picture with one for this offset and size; the caller holds the lock.
  // None of the requests is checked, so if the server refuses one, that shows when `composite`
  // uses the picture.
  void makePicture(xcb_connection_t* c, SharedSegments::Segment& segment, const Place& place,
                   const media::BgraView& target) {
    freePicture(c, segment);
    segment.pixmap = xcb_generate_id(c);
    xcb_shm_create_pixmap(c, segment.pixmap, root_, static_cast<std::uint16_t>(target.width),
                          static_cast<std::uint16_t>(target.height), 32, segment.id, place.offset);
    segment.picture = xcb_generate_id(c);
    xcb_render_create_picture(c, segment.picture, segment.pixmap, render_->argb, 0, nullptr);
    segment.offset = place.offset;
    segment.width = target.width;
    segment.height = target.height;
    segment.clipped = false;
  }

  // Copies the rectangle of the screen into `picture` and waits until the server has done it. A refusal of the
  // pictures themselves turns the path off for good (the GetImage path takes over).
  Expected<void, GrabFailure> composite(const DisplayRect& rect, xcb_render_picture_t picture) {
    xcb_connection_t* c = connection_.get();
    const auto width = static_cast<std::uint16_t>(rect.width);
    const auto height = static_cast<std::uint16_t>(rect.height);
    // The checked request makes this wait for the server, so the pixels are in the frame on
    // return.
    Reply<xcb_generic_error_t> error(xcb_request_check(
        c, xcb_render_composite_checked(c, XCB_RENDER_PICT_OP_SRC, rootPicture_, XCB_NONE, picture,
                                        static_cast<std::int16_t>(rect.x), static_cast<std::int16_t>(rect.y), 0, 0, 0,
                                        0, width, height)));
    // Tested before `error`, because a lost connection yields no error object and would otherwise
    // pass for success.
    if (xcb_connection_has_error(c))
      return Unexpected(failure(GrabFailure::Kind::noDisplay, "the X connection is lost"));
    if (error) {
      log::logger("capture")->warn("the X server refused to composite the screen (error {}); grabbing with GetImage",
                                   error->error_code);
      // Later grabs then skip Render. Partial grabs keep working, but each renews the whole
      // rectangle.
      render_.reset();
      return Unexpected(
          failure(GrabFailure::Kind::refused,
                  fmt::format("the X server refused to composite the screen (error {})", error->error_code)));
    }
    return {};
  }

  // Returns the reason for refusing, or nothing when the grab may go ahead. The protocol carries
  // positions as signed 16-bit numbers, so the casts elsewhere would wrap a value outside this
  // range.
  std::optional<GrabFailure> check(const DisplayRect& rect) {
    if (xcb_connection_has_error(connection_.get()))
      return failure(GrabFailure::Kind::noDisplay, "the X connection is lost");
    if (rect.isEmpty() || rect.width > kMaxScreenSide || rect.height > kMaxScreenSide || rect.x < INT16_MIN ||
        rect.x > INT16_MAX || rect.y < INT16_MIN || rect.y > INT16_MAX)
      return failure(GrabFailure::Kind::badRectangle,
                     fmt::format("cannot grab {}x{} at {},{}", rect.width, rect.height, rect.x, rect.y));
    return std::nullopt;
  }

  // The server writes the rectangle into the segment at `offset`, rows of 4 × width bytes.
  Expected<void, GrabFailure> fetch(const DisplayRect& rect, xcb_shm_seg_t segment, std::uint32_t offset) {
    xcb_connection_t* c = connection_.get();
    const auto width = static_cast<std::uint16_t>(rect.width);
    const auto height = static_cast<std::uint16_t>(rect.height);
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
        c,
        xcb_shm_get_image(c, root_, static_cast<std::int16_t>(rect.x), static_cast<std::int16_t>(rect.y), width, height,
                          ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment, offset),
        &error));
    if (error) {
      int code = error->error_code;
      std::free(error);
      return Unexpected(failure(
          GrabFailure::Kind::refused,
          fmt::format("the X server refused to grab {}x{} at {},{} (error {})", width, height, rect.x, rect.y, code)));
    }
    // No reply and no error means that the connection broke.
    if (!reply) return Unexpected(failure(GrabFailure::Kind::noDisplay, "the X connection is lost"));
    // Each pixel must take four bytes, so 100x50 needs at least 20000; fewer would leave old bytes
    // at the end of the frame.
    if (reply->size < static_cast<std::size_t>(width) * height * 4)
      return Unexpected(failure(GrabFailure::Kind::unsupportedFormat, "the X server sent fewer pixels than asked"));
    return {};
  }

  // The fourth byte of a depth-24 pixel is padding the server may leave at anything; make it opaque.
  void makeOpaque(const media::BgraView& pixels) {
    // The row only grows, so grabs of the same or a smaller width reuse it.
    if (opaqueRow_.size() < static_cast<std::size_t>(pixels.width))
      opaqueRow_.assign(static_cast<std::size_t>(pixels.width), 0xFF);
    // A source stride of 0 applies the single row of 0xFF to each line of the frame.
    libyuv::ARGBCopyYToAlpha(opaqueRow_.data(), 0, pixels.data, pixels.bytesPerRow, pixels.width, pixels.height);
  }

  // Keeps one segment at least `bytes` large; a larger grab replaces it with a larger one.
  Expected<void, GrabFailure> ensureSegment(std::size_t bytes) {
    if (memory_ && size_ >= bytes) return {};
    // The old segment goes first, so a failure further down leaves none at all, and the next grab
    // tries again.
    releaseSegment();
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::size_t size = (bytes + page - 1) / page * page;
    int fd = ::memfd_create("jx-screen-grab", MFD_CLOEXEC);
    if (fd < 0) return Unexpected(failure(GrabFailure::Kind::noSharedMemory, std::strerror(errno)));
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      // Saved because close may change errno before the message is made.
      int saved = errno;
      ::close(fd);
      return Unexpected(failure(GrabFailure::Kind::noSharedMemory, std::strerror(saved)));
    }
    void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) {
      int saved = errno;
      ::close(fd);
      return Unexpected(failure(GrabFailure::Kind::noSharedMemory, std::strerror(saved)));
    }
    xcb_connection_t* c = connection_.get();
    xcb_shm_seg_t segment = xcb_generate_id(c);
    // The request takes the descriptor and closes it once sent.
    Reply<xcb_generic_error_t> error(
        xcb_request_check(c, xcb_shm_attach_fd_checked(c, segment, fd, 0)));
    // Unmapping is enough to clean up here, as the descriptor already belongs to the request.
    if (error || xcb_connection_has_error(c)) {
      ::munmap(memory, size);
      return Unexpected(failure(error ? GrabFailure::Kind::noSharedMemory : GrabFailure::Kind::noDisplay,
                                "the X server did not attach the shared memory"));
    }
    // Stored only after the attach succeeded, so a non-null `memory_` means that the server knows
    // the segment.
    memory_ = memory;
    size_ = size;
    segment_ = segment;
    return {};
  }

  // Does nothing without a segment. It uses the connection, which therefore has to be still open.
  void releaseSegment() {
    if (!memory_) return;
    xcb_shm_detach(connection_.get(), segment_);
    xcb_flush(connection_.get());
    ::munmap(memory_, size_);
    memory_ = nullptr;
    size_ = 0;
  }

  Connection connection_;
  xcb_window_t root_;
  xcb_shm_seg_t segment_ = 0;
  void* memory_ = nullptr;
  std::size_t size_ = 0;
  std::vector<std::uint8_t> opaqueRow_;
  std::optional<RenderFormats> render_;  // none: the server lacks what compositing needs, or refused it
  xcb_render_picture_t rootPicture_ = 0;
  // Scratch space for the extra rectangles, kept to reuse its memory between grabs.
  std::vector<xcb_rectangle_t> clips_;
  std::optional<RecordedChanges> changes_;  // none until recordDamage
  std::shared_ptr<SharedSegments> shared_;
};

// Connects and checks what the grabber cannot do without: the screen, MIT-SHM with descriptors,
// and BGRx pixels. A missing Render is no failure, as GetImage then does the work.
Expected<std::unique_ptr<XShmScreenGrabber>, GrabFailure> XShmScreenGrabber::open(const std::string& displayName) {
  int screenNumber = 0;
  Connection connection(xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber));
  // xcb_connect returns a connection object even when it fails, so the error state has to be asked
  // for.
  if (xcb_connection_has_error(connection.get()))
    return Unexpected(
        failure(GrabFailure::Kind::noDisplay,
                "no X server answers at " + (displayName.empty() ? std::string("$DISPLAY") : displayName)));
  xcb_connection_t* c = connection.get();
  const xcb_setup_t* setup = xcb_get_setup(c);
  auto roots = xcb_setup_roots_iterator(setup);
  // Steps to the screen named in the display string, so ":0.1" takes the second root. Running out
  // of roots means that there is no such screen.
  for (int i = 0; i < screenNumber && roots.rem; ++i) xcb_screen_next(&roots);
  if (!roots.rem) return Unexpected(failure(GrabFailure::Kind::noDisplay, "the X server has no such screen"));
  const xcb_screen_t* screen = roots.data;

  const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
  if (!shm || !shm->present)
    return Unexpected(failure(GrabFailure::Kind::noSharedMemory,
                              "the X server lacks the MIT-SHM extension, which screen capture needs"));
  Reply<xcb_shm_query_version_reply_t> version(
      xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
  if (!version || version->major_version < 1 || (version->major_version == 1 && version->minor_version < 2))
    return Unexpected(failure(GrabFailure::Kind::noSharedMemory,
                              "the X server's MIT-SHM is older than 1.2 and cannot take shared memory by descriptor"));
  const auto render = renderFormats(c, screen, *version);
  if (!rootIsBgrx(setup, screen))
    return Unexpected(
        failure(GrabFailure::Kind::unsupportedFormat,
                fmt::format("the root window's pixels (depth {}) are not 32-bit BGRx", screen->root_depth)));
  return std::unique_ptr<XShmScreenGrabber>(
      new XShmScreenGrabber(std::make_unique<Impl>(std::move(connection), screen->root, render)));
}

XShmScreenGrabber::XShmScreenGrabber(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as the unique_ptr needs that to delete it.
XShmScreenGrabber::~XShmScreenGrabber() = default;

Expected<media::ConstBgraView, GrabFailure> XShmScreenGrabber::grab(const DisplayRect& rootRect) {
  auto pixels = impl_->grab(rootRect, true);
  if (!pixels) return Unexpected(pixels.error());
  return media::ConstBgraView(*pixels);
}

Expected<media::BgraView, GrabFailure> XShmScreenGrabber::grabPixels(const DisplayRect& rootRect) {
  return impl_->grab(rootRect, false);
}

std::shared_ptr<media::PixelStorage> XShmScreenGrabber::frameStorage() {
  return impl_->storage();
}

// True when the target has packed rows inside an attached segment, so a grab needs no copy on this
// side.
bool XShmScreenGrabber::canGrabDirectlyInto(const media::BgraView& target) {
  return impl_->placeOf(target).has_value();
}

// The sizes must match exactly, as nothing here scales or crops.
Expected<void, GrabFailure> XShmScreenGrabber::grabInto(const DisplayRect& rootRect, const media::BgraView& target) {
  if (target.width != rootRect.width || target.height != rootRect.height)
    return Unexpected(GrabFailure{GrabFailure::Kind::badRectangle, "the target's size is not the rectangle's"});
  if (auto place = impl_->placeOf(target)) return impl_->grabDirectly(rootRect, *place, target);
  return ScreenGrabber::grabInto(rootRect, target);
}

bool XShmScreenGrabber::recordDamage(std::uint32_t damage) {
  return impl_->recordDamage(damage);
}

void XShmScreenGrabber::collectDamage(const DisplayRect& rootRect) {
  impl_->collectDamage(rootRect);
}

Expected<bool, GrabFailure> XShmScreenGrabber::collectedChange() {
  return impl_->collectedChange();
}

void XShmScreenGrabber::closeFrame(std::uint64_t frame) {
  impl_->closeFrame(frame);
}

Expected<void, GrabFailure> XShmScreenGrabber::grabChangedSince(const DisplayRect& rootRect,
                                                                const media::BgraView& target, std::uint64_t since,
                                                                std::uint64_t newest,
                                                                const std::vector<DisplayRect>& extra) {
  if (target.width != rootRect.width || target.height != rootRect.height)
    return Unexpected(GrabFailure{GrabFailure::Kind::badRectangle, "the target's size is not the rectangle's"});
  if (auto place = impl_->placeOf(target))
    return impl_->grabChangedSince(rootRect, *place, target, since, newest, extra);
  // Outside the attached segments there is no clipped path, so `since`, `newest` and `extra` are
  // ignored and the whole rectangle is grabbed.
  return ScreenGrabber::grabInto(rootRect, target);
}

}  // namespace jx::x11
