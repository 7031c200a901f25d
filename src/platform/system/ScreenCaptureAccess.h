#pragma once
// Whether this process may read the screens' pictures. X11 has no such permission (every client of the
// server may read the root window), so X11ScreenCaptureAccess always answers granted; the callers keep
// their checks so a backend with a real permission fits in.

namespace jx {

class ScreenCaptureAccess {
 public:
  virtual ~ScreenCaptureAccess() = default;
  // Never asks the user.
  virtual bool preflight() = 0;
  // May ask the user; whether access is granted afterwards.
  virtual bool request() = 0;
};

class X11ScreenCaptureAccess final : public ScreenCaptureAccess {
 public:
  bool preflight() override { return true; }
  bool request() override { return true; }
};

}  // namespace jx
