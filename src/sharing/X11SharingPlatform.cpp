/*
 * Opens the cursor source, the input poster and the clipboard of an X display one by one, and
 * gathers them with the display, bridge and capture members into the bundle the sharing controller
 * uses. Each open stands alone: a failure is logged, leaves that member null and does not stop the
 * others. `services` then passes the null on, except for input, where it supplies a poster that
 * drops events.
 */
#include "sharing/X11SharingPlatform.h"

#include "core/Log.h"
#include "displays/ScreenSnapshots.h"
#include "displays/ThumbnailRounds.h"
#include "platform/x11/XShmScreenGrabber.h"
#include "server/AvahiPublishing.h"
#include "transfer/GeneralClipboard.h"

namespace jx {

X11SharingPlatform::X11SharingPlatform(MainActor& mainActor, const std::string& displayName)
    : displays_(mainActor, displayName), bridge_(mainActor, displays_), captureService_(mainActor, displays_, displayName) {
  auto log = log::logger("app");
  if (auto source = x11::XFixesCursorSource::open(displayName)) {
    cursorSource_ = std::move(*source);
  } else {
    log->info("the pointer's shape cannot be watched: {}", source.error());
  }
  if (auto opened = x11::XTestEventPoster::open(displayName, mainActor.executor())) {
    eventPoster_ = std::move(*opened);
  } else {
    log->info("remote control has no X display to post input to: {}", opened.error());
  }
  if (auto opened = x11::X11Clipboard::open(displayName)) {
    clipboard_ = std::make_shared<GeneralClipboard>(std::shared_ptr<x11::X11Clipboard>(std::move(*opened)));
  } else {
    log->info("the clipboard cannot be kept in step: {}", opened.error());
  }
}

SharingPlatform X11SharingPlatform::services() {
  SharingPlatform platform{displays_, bridge_, captureService_, captureAccess_};
  platform.cursorSource = cursorSource_.get();
  platform.clipboard = clipboard_;
  platform.makeServicePublisher = []() -> std::shared_ptr<ServicePublisher> { return makeAvahiServicePublisher(); };
  if (eventPoster_) {
    platform.eventPoster = EventPoster::live(eventPoster_);
    // Holds the poster by shared pointer, so the location can be asked for as long as the bundle
    // exists. Without a poster this function stays unset.
    platform.pointerLocation = [xtest = eventPoster_] { return xtest->pointerLocation(); };
  } else {
    // Without an X display nothing can be posted: the permission reads as missing.
    platform.eventPoster = {.hasAccess = [] { return false; }, .requestAccess = [] {}, .post = [](const SystemEvent&) {}};
  }
  return platform;
}

std::shared_ptr<ThumbnailRounds> X11SharingPlatform::makeThumbnails(Environment& env) {
  auto grabber = x11::XShmScreenGrabber::open();
  if (!grabber) {
    log::logger("app")->info("no thumbnails of virtual displays: {}", grabber.error().message);
    // Null means no thumbnails, and callers must check for it; the other services do not depend on
    // this grabber.
    return nullptr;
  }
  return ThumbnailRounds::create(env,
                                 std::make_shared<ScreenSnapshots>(env, displays_, std::move(*grabber), captureAccess_));
}

}  // namespace jx
