/*
 * Links two executors in both directions: shapes go from the watcher to the server, and the set of
 * cursor-hidden displays comes back to steer the captures and the watcher. Each crossing is
 * posted, and weak pointers are locked again on arrival, so queued work keeps neither side alive.
 */
#include "remote/PointerShapeRouting.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

namespace jx {

Task<void> connectPointerShapes(MainActor& mainActor, std::shared_ptr<StreamServer> server,
                                std::shared_ptr<PointerShapeWatcher> watcher,
                                std::function<void(const std::set<Uuid>&)> hideCursors) {
  JX_ASSERT_ON_MAIN_ACTOR(mainActor);
  std::weak_ptr<StreamServer> weakServer = server;
  if (watcher) watcher->onShape = [weakServer](const JXProtocol::PointerShape& shape) {
    auto server = weakServer.lock();
    if (!server) return;
    asio::post(server->executor(), [weakServer, shape] {
      if (auto server = weakServer.lock()) server->setPointerShape(shape);
    });
  };

  std::weak_ptr<PointerShapeWatcher> weakWatcher = watcher;
  auto handler = [&mainActor, weakWatcher, hideCursors = std::move(hideCursors)](const std::set<Uuid>& displays) {
    asio::post(mainActor.executor(), [weakWatcher, hideCursors, displays] {
      if (hideCursors) hideCursors(displays);
      if (auto watcher = weakWatcher.lock()) watcher->setRunning(!displays.empty());
    });
  };
  // The handler is set on the server's executor; the coroutine then returns to the one it started
  // on.
  auto home = co_await asio::this_coro::executor;
  co_await resumeOn(server->executor());
  server->setCursorHiddenHandler(std::move(handler));
  co_await resumeOn(home);
}

}  // namespace jx
