#include "platform/x11/XShmScreenGrabber.h"

#include <sys/mman.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <fmt/format.h>
#include <libyuv/planar_functions.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/x11/DisplayLayout.h"

namespace jx::x11 {

namespace {

struct Disconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

struct Free {
  void operator()(void* p) const { std::free(p); }
};

GrabFailure failure(GrabFailure::Kind kind, std::string message) {
  return GrabFailure{kind, std::move(message)};
}

// True when pixels of the root window's depth are 32-bit words with red, green and blue in the low three
// bytes, least significant byte first: B, G, R, x in memory.
bool rootIsBgrx(const xcb_setup_t* setup, const xcb_screen_t* screen) {
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
  bool thirtyTwoBits = false;
  for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem; xcb_format_next(&formats))
    if (formats.data->depth == screen->root_depth) thirtyTwoBits = formats.data->bits_per_pixel == 32;
  if (!thirtyTwoBits) return false;
  for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem; xcb_depth_next(&depths))
    for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem; xcb_visualtype_next(&visuals))
      if (visuals.data->visual_id == screen->root_visual)
        return visuals.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR && visuals.data->red_mask == 0xFF0000 &&
               visuals.data->green_mask == 0x00FF00 && visuals.data->blue_mask == 0x0000FF;
  return false;
}

}  // namespace

class XShmScreenGrabber::Impl {
 public:
  Impl(Connection connection, xcb_window_t root) : connection_(std::move(connection)), root_(root) {}
  ~Impl() { releaseSegment(); }

  Expected<media::BgraView, GrabFailure> grab(const DisplayRect& rect, bool opaque) {
    xcb_connection_t* c = connection_.get();
    if (xcb_connection_has_error(c))
      return Unexpected(failure(GrabFailure::Kind::noDisplay, "the X connection is lost"));
    if (rect.isEmpty() || rect.width > kMaxScreenSide || rect.height > kMaxScreenSide || rect.x < INT16_MIN ||
        rect.x > INT16_MAX || rect.y < INT16_MIN || rect.y > INT16_MAX)
      return Unexpected(failure(GrabFailure::Kind::badRectangle,
                                fmt::format("cannot grab {}x{} at {},{}", rect.width, rect.height, rect.x, rect.y)));
    const int width = static_cast<int>(rect.width);
    const int height = static_cast<int>(rect.height);
    const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    if (auto grown = ensureSegment(bytes); !grown) return Unexpected(grown.error());

    xcb_generic_error_t* error = nullptr;
    std::unique_ptr<xcb_shm_get_image_reply_t, Free> reply(xcb_shm_get_image_reply(
        c,
        xcb_shm_get_image(c, root_, static_cast<std::int16_t>(rect.x), static_cast<std::int16_t>(rect.y),
                          static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0),
        &error));
    if (error) {
      int code = error->error_code;
      std::free(error);
      return Unexpected(failure(
          GrabFailure::Kind::refused,
          fmt::format("the X server refused to grab {}x{} at {},{} (error {})", width, height, rect.x, rect.y, code)));
    }
    if (!reply) return Unexpected(failure(GrabFailure::Kind::noDisplay, "the X connection is lost"));
    if (reply->size < bytes)
      return Unexpected(failure(GrabFailure::Kind::unsupportedFormat, "the X server sent fewer pixels than asked"));

    auto* pixels = static_cast<std::uint8_t*>(memory_);
    if (!opaque) return media::BgraView{pixels, width, height, width * 4};
    // The fourth byte of a depth-24 pixel is padding the server may leave at anything; make it opaque.
    if (opaqueRow_.size() < static_cast<std::size_t>(width)) opaqueRow_.assign(static_cast<std::size_t>(width), 0xFF);
    libyuv::ARGBCopyYToAlpha(opaqueRow_.data(), 0, pixels, width * 4, width, height);
    return media::BgraView{pixels, width, height, width * 4};
  }

 private:
  // Keeps one segment at least `bytes` large; a larger grab replaces it with a larger one.
  Expected<void, GrabFailure> ensureSegment(std::size_t bytes) {
    if (memory_ && size_ >= bytes) return {};
    releaseSegment();
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::size_t size = (bytes + page - 1) / page * page;
    int fd = ::memfd_create("jx-screen-grab", MFD_CLOEXEC);
    if (fd < 0) return Unexpected(failure(GrabFailure::Kind::noSharedMemory, std::strerror(errno)));
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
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
    std::unique_ptr<xcb_generic_error_t, Free> error(
        xcb_request_check(c, xcb_shm_attach_fd_checked(c, segment, fd, 0)));
    if (error || xcb_connection_has_error(c)) {
      ::munmap(memory, size);
      return Unexpected(failure(error ? GrabFailure::Kind::noSharedMemory : GrabFailure::Kind::noDisplay,
                                "the X server did not attach the shared memory"));
    }
    memory_ = memory;
    size_ = size;
    segment_ = segment;
    return {};
  }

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
};

Expected<std::unique_ptr<XShmScreenGrabber>, GrabFailure> XShmScreenGrabber::open(const std::string& displayName) {
  int screenNumber = 0;
  Connection connection(xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber));
  if (xcb_connection_has_error(connection.get()))
    return Unexpected(
        failure(GrabFailure::Kind::noDisplay,
                "no X server answers at " + (displayName.empty() ? std::string("$DISPLAY") : displayName)));
  xcb_connection_t* c = connection.get();
  const xcb_setup_t* setup = xcb_get_setup(c);
  auto roots = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screenNumber && roots.rem; ++i) xcb_screen_next(&roots);
  if (!roots.rem) return Unexpected(failure(GrabFailure::Kind::noDisplay, "the X server has no such screen"));
  const xcb_screen_t* screen = roots.data;

  const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
  if (!shm || !shm->present)
    return Unexpected(failure(GrabFailure::Kind::noSharedMemory,
                              "the X server lacks the MIT-SHM extension, which screen capture needs"));
  std::unique_ptr<xcb_shm_query_version_reply_t, Free> version(
      xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
  if (!version || version->major_version < 1 || (version->major_version == 1 && version->minor_version < 2))
    return Unexpected(failure(GrabFailure::Kind::noSharedMemory,
                              "the X server's MIT-SHM is older than 1.2 and cannot take shared memory by descriptor"));
  if (!rootIsBgrx(setup, screen))
    return Unexpected(
        failure(GrabFailure::Kind::unsupportedFormat,
                fmt::format("the root window's pixels (depth {}) are not 32-bit BGRx", screen->root_depth)));
  return std::unique_ptr<XShmScreenGrabber>(
      new XShmScreenGrabber(std::make_unique<Impl>(std::move(connection), screen->root)));
}

XShmScreenGrabber::XShmScreenGrabber(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
XShmScreenGrabber::~XShmScreenGrabber() = default;

Expected<media::ConstBgraView, GrabFailure> XShmScreenGrabber::grab(const DisplayRect& rootRect) {
  auto pixels = impl_->grab(rootRect, true);
  if (!pixels) return Unexpected(pixels.error());
  return media::ConstBgraView(*pixels);
}

Expected<media::BgraView, GrabFailure> XShmScreenGrabber::grabPixels(const DisplayRect& rootRect) {
  return impl_->grab(rootRect, false);
}

}  // namespace jx::x11
