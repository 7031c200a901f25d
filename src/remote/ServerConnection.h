#pragma once
// Connects the remote control to the viewer server: the server's input endpoint feeds the control's queue,
// and the server's control state and pointer mode follow the control's settings and permission.

#include <memory>

#include "remote/RemoteControl.h"
#include "server/StreamServer.h"

namespace jx {

// On the main actor. Installs the control's state-change handler; the server is held weakly.
void connectToServer(RemoteControl& control, const std::shared_ptr<StreamServer>& server);

}  // namespace jx
