#pragma once
// Owning XCB handles: a connection that disconnects, and a reply, error or event that is freed, when they go.

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace jx::x11 {

struct XcbDisconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

struct XcbFree {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, XcbFree>;

template <class T>
Reply<T> owned(T* reply) {
  return Reply<T>(reply);
}

}  // namespace jx::x11
