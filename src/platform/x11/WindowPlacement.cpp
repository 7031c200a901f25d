/*
 * Asks an X server whether a window manager or system tray runs, and whether a window sits
 * directly under its root. Presence is judged by traces on the server: a check window named by a
 * root property, or an owned per-screen selection. The answers are awaited one by one, so these
 * calls block, and a null or broken connection gives false.
 */
#include "platform/x11/WindowPlacement.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/x11/XcbHandles.h"

namespace jx::x11 {

namespace {

// An existing atom; none when nobody has named it yet (so no window can carry it either).
xcb_atom_t existingAtom(xcb_connection_t* c, const std::string& name) {
  // The 1 asks only for an atom that exists, so probing creates none on the server.
  auto reply = owned(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// The window a WINDOW property of `window` names; none when it has none or the window is gone. Errors come back
// here rather than as events, so a connection shared with a toolkit sees none of them.
std::optional<xcb_window_t> namedWindow(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property) {
  xcb_generic_error_t* error = nullptr;
  auto reply =
      owned(xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, XCB_ATOM_WINDOW, 0, 1), &error));
  // Freeing null is harmless, so success needs no branch.
  std::free(error);
  if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) return std::nullopt;
  xcb_window_t named = 0;
  std::memcpy(&named, xcb_get_property_value(reply.get()), sizeof named);
  return named;
}

bool supportsWindowManagerCheck(xcb_connection_t* c, xcb_window_t root, xcb_atom_t check) {
  if (check == XCB_ATOM_NONE) return false;
  const auto child = namedWindow(c, root, check);
  // The check window must name itself too. A root property left behind by an ended manager points
  // to a window that is gone, which yields none and so does not match.
  return child && namedWindow(c, *child, check) == child;
}

bool selectionOwned(xcb_connection_t* c, const std::string& name) {
  const auto selection = existingAtom(c, name);
  if (selection == XCB_ATOM_NONE) return false;
  auto reply = owned(xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr));
  return reply && reply->owner != XCB_NONE;
}

bool ownsManagerSelection(xcb_connection_t* c, int screenNumber) {
  // The selection is per screen: screen 0 gives "WM_S0".
  return selectionOwned(c, "WM_S" + std::to_string(screenNumber));
}

int screenCount(xcb_connection_t* c) {
  return xcb_setup_roots_length(xcb_get_setup(c));
}

}  // namespace

bool windowManagerRuns(xcb_connection_t* connection) {
  if (!connection || xcb_connection_has_error(connection)) return false;
  const auto check = existingAtom(connection, "_NET_SUPPORTING_WM_CHECK");
  int screenNumber = 0;
  // The number must advance together with the iterator, as it forms the selection's name for that
  // same screen.
  for (auto roots = xcb_setup_roots_iterator(xcb_get_setup(connection)); roots.rem;
       xcb_screen_next(&roots), ++screenNumber)
    if (supportsWindowManagerCheck(connection, roots.data->root, check) ||
        ownsManagerSelection(connection, screenNumber))
      return true;
  return false;
}

bool systemTrayRuns(xcb_connection_t* connection) {
  if (!connection || xcb_connection_has_error(connection)) return false;
  for (int screenNumber = 0; screenNumber < screenCount(connection); ++screenNumber)
    if (selectionOwned(connection, "_NET_SYSTEM_TRAY_S" + std::to_string(screenNumber))) return true;
  return false;
}

bool isChildOfRoot(xcb_connection_t* connection, std::uint32_t window) {
  if (!connection || xcb_connection_has_error(connection)) return false;
  xcb_generic_error_t* error = nullptr;
  auto tree = owned(xcb_query_tree_reply(connection, xcb_query_tree(connection, window), &error));
  std::free(error);
  // A window that was reparented into a frame gives false, and so do a window that is gone and the
  // root itself, which has no parent.
  return tree && tree->parent == tree->root;
}

}  // namespace jx::x11
