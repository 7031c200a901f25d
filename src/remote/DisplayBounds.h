#pragma once
// Where a watched display is now, for the remote control: the display is found as capture finds it (an active
// virtual display of the manager, else a screen of the directory) and its rectangle read in root-window pixels,
// where XTest places the pointer.

#include "displays/ScreenDirectory.h"
#include "displays/VirtualDisplayManager.h"
#include "platform/x11/DisplayServices.h"
#include "remote/RemoteControl.h"

namespace jx {

// The manager, the directory (none: screens are not shared) and the display services must outlive the
// lookup; it runs on the main actor.
RemoteControl::Bounds displayBounds(const VirtualDisplayManager& manager, const ScreenDirectory* screens,
                                    DisplayServices& displays);

}  // namespace jx
