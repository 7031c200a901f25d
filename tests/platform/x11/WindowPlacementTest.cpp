// Who places windows, asked of the private Xorg: a window manager that says so either way (EWMH or ICCCM), one
// that ended and left its mark behind, Debian's openbox starting and ending; an XEmbed tray while it runs; and
// windows on the root window or embedded in another one, as an XEmbed tray embeds an icon. Each case runs in its
// own process with its own server.

#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <cstring>
#include <string>

#include "platform/x11/WindowPlacement.h"
#include "platform/x11/XcbHandles.h"
#include "support/TestSupport.h"
#include "support/XorgServer.h"

namespace jx::x11 {
namespace {

using namespace std::chrono_literals;

// A client of the private server with the windows and properties a window manager or a tray would make.
class Client {
 public:
  explicit Client(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
    EXPECT_EQ(xcb_connection_has_error(c()), 0) << "no connection to " << display;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c())).data->root;
  }
  xcb_connection_t* c() const { return connection_.get(); }
  xcb_window_t root() const { return root_; }

  xcb_window_t window(xcb_window_t parent) {
    const xcb_window_t id = xcb_generate_id(c());
    xcb_create_window(c(), XCB_COPY_FROM_PARENT, id, parent, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    sync();
    return id;
  }
  xcb_atom_t atom(const std::string& name) {
    auto reply = owned(xcb_intern_atom_reply(
        c(), xcb_intern_atom(c(), 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }
  // Sets the EWMH check property of `on` to name `named`.
  void nameInCheck(xcb_window_t on, xcb_window_t named) {
    xcb_change_property(c(), XCB_PROP_MODE_REPLACE, on, atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 32, 1,
                        &named);
    sync();
  }
  void sync() { std::free(xcb_get_input_focus_reply(c(), xcb_get_input_focus(c()), nullptr)); }

 private:
  Connection connection_;
  xcb_window_t root_ = 0;
};

class WindowPlacementTest : public ::testing::Test {
 protected:
  test::XorgServer& server = test::XorgServer::shared();
  // The connection the questions go over, as the application's toolkit would own it.
  Client asking{server.display()};
};

TEST_F(WindowPlacementTest, AManagerRunsOnlyWhileItsCheckWindowNamesItselfOrItOwnsTheSelection) {
  EXPECT_FALSE(windowManagerRuns(asking.c())) << "a bare server has no window manager";

  // EWMH: the root names a check window that names itself.
  {
    Client manager(server.display());
    const auto check = manager.window(manager.root());
    manager.nameInCheck(manager.root(), check);
    EXPECT_FALSE(windowManagerRuns(asking.c())) << "the check window does not name itself yet";
    manager.nameInCheck(check, check);
    EXPECT_TRUE(windowManagerRuns(asking.c()));
    // A check window that names another is no proof either.
    manager.nameInCheck(check, manager.root());
    EXPECT_FALSE(windowManagerRuns(asking.c()));
    manager.nameInCheck(check, check);
    EXPECT_TRUE(windowManagerRuns(asking.c()));
  }
  // The manager's connection closed: its check window went with it, the root's property stays behind.
  EXPECT_TRUE(test::eventually([&] { return !windowManagerRuns(asking.c()); })) << "a manager that ended is still seen";
  EXPECT_EQ(owned(xcb_poll_for_event(asking.c())), nullptr) << "an error reached the connection's events";

  // ICCCM: the owner of WM_S0, for as long as it owns it.
  {
    Client manager(server.display());
    const auto owner = manager.window(manager.root());
    xcb_set_selection_owner(manager.c(), owner, manager.atom("WM_S0"), XCB_CURRENT_TIME);
    manager.sync();
    EXPECT_TRUE(windowManagerRuns(asking.c()));
  }
  EXPECT_TRUE(test::eventually([&] { return !windowManagerRuns(asking.c()); }));
}

TEST_F(WindowPlacementTest, DebiansOpenboxIsSeenWhileItRuns) {
  ASSERT_EQ(test::runCommand("command -v openbox").exitCode, 0) << "openbox is missing: run scripts/install-deps";
  const auto started = server.run("openbox --sm-disable >/dev/null 2>&1 & echo $!");
  const int openbox = std::stoi(started.output);
  EXPECT_TRUE(test::eventually([&] { return windowManagerRuns(asking.c()); }, 15s)) << "openbox was not seen";
  ::kill(openbox, SIGTERM);
  EXPECT_TRUE(test::eventually([&] { return !windowManagerRuns(asking.c()); }, 15s)) << "openbox ended but is seen";
}

TEST_F(WindowPlacementTest, ATrayRunsWhileItOwnsItsSelectionAndDebiansTrayerIsSeenUntilItEnds) {
  EXPECT_FALSE(systemTrayRuns(asking.c())) << "a bare server has no tray";
  {
    Client tray(server.display());
    const auto owner = tray.window(tray.root());
    // A window manager's selection is no tray.
    xcb_set_selection_owner(tray.c(), owner, tray.atom("WM_S0"), XCB_CURRENT_TIME);
    tray.sync();
    EXPECT_FALSE(systemTrayRuns(asking.c()));
    xcb_set_selection_owner(tray.c(), owner, tray.atom("_NET_SYSTEM_TRAY_S0"), XCB_CURRENT_TIME);
    tray.sync();
    EXPECT_TRUE(systemTrayRuns(asking.c()));
  }
  // Its connection closed: the selection went with its window.
  EXPECT_TRUE(test::eventually([&] { return !systemTrayRuns(asking.c()); })) << "a tray that ended is still seen";

  ASSERT_EQ(test::runCommand("command -v trayer").exitCode, 0) << "trayer is missing: run scripts/install-deps";
  const int trayer = std::stoi(server.run("trayer --edge top >/dev/null 2>&1 & echo $!").output);
  EXPECT_TRUE(test::eventually([&] { return systemTrayRuns(asking.c()); }, 15s)) << "trayer was not seen";
  ::kill(trayer, SIGTERM);
  EXPECT_TRUE(test::eventually([&] { return !systemTrayRuns(asking.c()); }, 15s)) << "trayer ended but is seen";
  EXPECT_EQ(owned(xcb_poll_for_event(asking.c())), nullptr) << "an error reached the connection's events";
}

TEST_F(WindowPlacementTest, AWindowEmbeddedInAnotherIsNotOnTheRootWindow) {
  Client tray(server.display());
  const auto slot = tray.window(tray.root());
  const auto icon = asking.window(asking.root());
  EXPECT_TRUE(isChildOfRoot(asking.c(), icon));
  EXPECT_TRUE(isChildOfRoot(asking.c(), slot));

  // The tray takes the icon into its slot, as an XEmbed tray does, and gives it back.
  xcb_reparent_window(tray.c(), icon, slot, 0, 0);
  tray.sync();
  EXPECT_FALSE(isChildOfRoot(asking.c(), icon));
  xcb_reparent_window(tray.c(), icon, tray.root(), 0, 0);
  tray.sync();
  EXPECT_TRUE(isChildOfRoot(asking.c(), icon));

  // A window that is gone (or never was) is on no window; asking about it leaves the connection usable.
  xcb_destroy_window(asking.c(), icon);
  asking.sync();
  EXPECT_FALSE(isChildOfRoot(asking.c(), icon));
  EXPECT_FALSE(isChildOfRoot(asking.c(), 0));
  EXPECT_EQ(xcb_connection_has_error(asking.c()), 0);
  EXPECT_TRUE(isChildOfRoot(asking.c(), slot));
  EXPECT_EQ(owned(xcb_poll_for_event(asking.c())), nullptr) << "an error reached the connection's events";
}

}  // namespace
}  // namespace jx::x11
