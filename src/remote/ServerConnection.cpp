/*
 * Posts the control's input handler to the server's executor, then its state and pointer mode, at
 * connection and again on each state change.
 */
#include "remote/ServerConnection.h"

#include <boost/asio/post.hpp>

namespace jx {

namespace {

void pushState(const RemoteControl& control, const std::weak_ptr<StreamServer>& weak) {
  auto server = weak.lock();
  if (!server) return;
  // Both values are read before posting, so the server's executor gets copies and never touches
  // the control.
  asio::post(server->executor(), [weak, state = control.controlState(), mode = control.pointerMode()] {
    if (auto live = weak.lock()) {
      live->setControlState(state);
      live->setPointerMode(mode);
    }
  });
}

}  // namespace

void connectToServer(RemoteControl& control, const std::shared_ptr<StreamServer>& server) {
  std::weak_ptr<StreamServer> weak = server;
  asio::post(server->executor(), [weak, handler = control.inputHandler()] {
    if (auto live = weak.lock()) live->setInputHandler(handler);
  });
  pushState(control, weak);
  control.setOnStateChange([&control, weak] { pushState(control, weak); });
}

}  // namespace jx
