#pragma once
// What the RandR layer (RandrDisplays) reads of the X server in one go: the screen, its CRTCs and outputs with the
// properties this system writes on them, and the modes; and the request helpers it uses. Only the layer's own sources
// include this.

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/x11/DisplayLayout.h"
#include "platform/x11/XcbHandles.h"

namespace jx::x11 {

// Stands for "the connection is gone" where an X error code would go.
constexpr int kConnectionLost = -1;

template <class T>
struct Answer {
  Reply<T> reply;
  int error = 0;
};

template <class T, class Cookie>
Answer<T> await(xcb_connection_t* c, T* (*fetch)(xcb_connection_t*, Cookie, xcb_generic_error_t**), Cookie cookie) {
  xcb_generic_error_t* error = nullptr;
  Answer<T> answer{Reply<T>(fetch(c, cookie, &error)), 0};
  if (error) {
    answer.error = error->error_code;
    std::free(error);
  } else if (!answer.reply) {
    answer.error = kConnectionLost;
  }
  return answer;
}

// A checked request's X error code; 0 when it succeeded.
int check(xcb_connection_t* c, xcb_void_cookie_t cookie);

// Holds the server for the duration of a read-modify-write, so two processes never claim one output.
class ServerGrab {
 public:
  explicit ServerGrab(xcb_connection_t* c) : c_(c) { xcb_grab_server(c_); }
  ~ServerGrab() {
    xcb_ungrab_server(c_);
    xcb_flush(c_);
  }
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;

 private:
  xcb_connection_t* c_;
};

struct Atoms {
  xcb_atom_t ownerPid = 0, name = 0, vendor = 0, product = 0, serial = 0;
  xcb_atom_t edid = 0, widthMm = 0, heightMm = 0;
};

struct CrtcState {
  xcb_randr_crtc_t id = 0;
  DisplayRect bounds;
  xcb_randr_mode_t mode = 0;
  std::uint16_t rotation = XCB_RANDR_ROTATION_ROTATE_0;
  std::vector<xcb_randr_output_t> outputs;
};

// What the layer knows of an output beyond its OutputRecord.
struct OutputDetails {
  xcb_randr_crtc_t crtc = 0;
  std::vector<xcb_randr_crtc_t> possibleCrtcs;
  std::optional<std::int64_t> ownerPid;
  std::optional<std::uint32_t> widthMm, heightMm;  // the dummy driver's size properties, when present
  // As the driver reports it. The dummy driver reports an output connected from its first mode on, for good: no
  // request of RandR takes that back.
  bool connected = false;
};

struct ServerState {
  xcb_timestamp_t configTimestamp = 0;
  std::int64_t screenWidth = 0;
  std::int64_t screenHeight = 0;
  DisplayId primary = 0;
  std::vector<OutputRecord> outputs;
  std::map<DisplayId, OutputDetails> details;
  std::map<xcb_randr_crtc_t, CrtcState> crtcs;
  std::map<std::string, xcb_randr_mode_info_t> modesByName;

  const OutputRecord* output(DisplayId id) const {
    for (const auto& record : outputs)
      if (record.id == id) return &record;
    return nullptr;
  }
};

DisplayMode modeFrom(const xcb_randr_mode_info_t& info, std::string name);

// The whole state in one round trip; none when the server does not answer.
std::optional<ServerState> readServerState(xcb_connection_t* c, xcb_window_t root, const Atoms& atoms);

}  // namespace jx::x11
