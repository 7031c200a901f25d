/*
 * Keeps the serial of the pointer's current shape up to date from XFixes notices and fetches the
 * picture on request. open() subscribes to the notices, shownSerial() takes in those that have
 * arrived without asking the server, and currentCursor() makes a round trip and sets the serial to
 * that of its picture. Both share serial_ without a lock, so they must stay on one thread.
 */
#include "platform/x11/XFixesCursorSource.h"

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include "platform/x11/XFixesConnection.h"
#include "platform/x11/XcbHandles.h"

namespace jx::x11 {

class XFixesCursorSource::Impl {
 public:
  Impl(Connection connection, std::uint8_t cursorEvent)
      : connection_(std::move(connection)), cursorEvent_(cursorEvent) {}

  std::optional<std::uint32_t> shownSerial() {
    xcb_connection_t* c = connection_.get();
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) take(event);
    // A lost connection gives no serial, even if one was known before.
    if (xcb_connection_has_error(c)) return std::nullopt;
    return serial_;
  }

  std::optional<SystemCursor> currentCursor() {
    xcb_connection_t* c = connection_.get();
    if (xcb_connection_has_error(c)) return std::nullopt;
    Reply<xcb_xfixes_get_cursor_image_reply_t> image(
        xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
    // Notices that came before the reply are older than the picture: read them first, so that none of them
    // replaces the picture's serial afterwards.
    while (xcb_generic_event_t* event = xcb_poll_for_queued_event(c)) take(event);
    if (!image) return std::nullopt;
    const std::size_t count = static_cast<std::size_t>(image->width) * image->height;
    const int length = xcb_xfixes_get_cursor_image_cursor_image_length(image.get());
    // The copy below reads width times height words, so a shorter reply is refused: a 24 by 24
    // picture needs 576.
    if (length < 0 || static_cast<std::size_t>(length) < count) return std::nullopt;
    const std::uint32_t* words = xcb_xfixes_get_cursor_image_cursor_image(image.get());
    serial_ = image->cursor_serial;
    return SystemCursor{image->cursor_serial,
                        CursorImage{image->width, image->height, image->xhot, image->yhot, {words, words + count}}};
  }

 private:
  // Takes ownership of the event and frees it, whatever its type; only cursor notices change the
  // serial.
  void take(xcb_generic_event_t* event) {
    if ((event->response_type & 0x7F) == cursorEvent_)
      serial_ = reinterpret_cast<const xcb_xfixes_cursor_notify_event_t*>(event)->cursor_serial;
    std::free(event);
  }

  Connection connection_;
  const std::uint8_t cursorEvent_;
  // Empty until the first notice or picture.
  std::optional<std::uint32_t> serial_;
};

Expected<std::unique_ptr<XFixesCursorSource>, std::string> XFixesCursorSource::open(std::string_view displayName) {
  auto opened = connectWithXFixes(displayName, 2);
  if (!opened) return Unexpected(opened.error());
  xcb_connection_t* c = opened->connection.get();
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_xfixes_select_cursor_input(c, root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
  // shownSerial() only polls and sends nothing, so the subscription has to leave the buffer here.
  xcb_flush(c);
  if (xcb_connection_has_error(c)) return Unexpected(std::string("The X server closed the connection."));
  const auto cursorEvent = static_cast<std::uint8_t>(opened->firstEvent + XCB_XFIXES_CURSOR_NOTIFY);
  return std::unique_ptr<XFixesCursorSource>(
      new XFixesCursorSource(std::make_unique<Impl>(std::move(opened->connection), cursorEvent)));
}

XFixesCursorSource::XFixesCursorSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
XFixesCursorSource::~XFixesCursorSource() = default;

std::optional<std::uint32_t> XFixesCursorSource::shownSerial() {
  return impl_->shownSerial();
}
std::optional<SystemCursor> XFixesCursorSource::currentCursor() {
  return impl_->currentCursor();
}

}  // namespace jx::x11
