#pragma once
// The pointer's shape on its way to viewers, as the sharing controller connects it when sharing starts. The
// server names the displays whose viewers draw the pointer themselves: their captures leave the pointer out
// (`hideCursors`, the capture registry's setCursorHidden) and the watcher runs exactly while there is one.
// Every shape the watcher reports goes to the server, which sends it to those viewers.

#include <functional>
#include <memory>
#include <set>

#include "core/Executors.h"
#include "core/MainActor.h"
#include "core/Uuid.h"
#include "remote/PointerShapeWatcher.h"
#include "server/StreamServer.h"

namespace jx {

// Awaited on the main actor; installs the server's cursor-hidden handler on its strand and the watcher's
// onShape. Both sides are held weakly. `hideCursors` is called on the main actor. Without a watcher (no
// pointer to watch) only the captures follow.
Task<void> connectPointerShapes(MainActor& mainActor, std::shared_ptr<StreamServer> server,
                                std::shared_ptr<PointerShapeWatcher> watcher,
                                std::function<void(const std::set<Uuid>&)> hideCursors);

}  // namespace jx
