/*
 * Opens a connection and returns it only after the XFixes extension and its major version have
 * passed, together with the event base its users need to recognise notices; on each failure the
 * connection closes as its handle goes out of scope.
 */
#include "platform/x11/XFixesConnection.h"

#include <xcb/xfixes.h>

namespace jx::x11 {

Expected<XFixesConnection, std::string> connectWithXFixes(std::string_view displayName, std::uint32_t major) {
  // A string_view need not end in a zero, which xcb_connect() requires.
  const std::string name(displayName);
  Connection connection(xcb_connect(name.empty() ? nullptr : name.c_str(), nullptr));
  xcb_connection_t* c = connection.get();
  if (xcb_connection_has_error(c))
    return Unexpected("No X server answers at " + (name.empty() ? std::string("$DISPLAY") : name) + ".");
  const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (!fixes || !fixes->present) return Unexpected(std::string("The X server has no XFixes extension."));
  // The version this client speaks is the newest it knows; the server answers with what it has.
  Reply<xcb_xfixes_query_version_reply_t> version(
      xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
  if (!version || version->major_version < major)
    return Unexpected("The X server's XFixes is older than version " + std::to_string(major) + ".");
  return XFixesConnection{std::move(connection), fixes->first_event};
}

}  // namespace jx::x11
