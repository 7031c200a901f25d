#pragma once
// Owning handles for the GStreamer and GLib objects of the WebRTC layer, so nothing leaks on an error path.
// Only the layer's own sources include this.

#include <gst/gst.h>

#include <memory>
#include <string>

namespace jx::rtc::gst {

struct ObjectUnref {
  void operator()(gpointer object) const {
    if (object) gst_object_unref(object);
  }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct CapsUnref {
  void operator()(GstCaps* caps) const {
    if (caps) gst_caps_unref(caps);
  }
};
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;

struct StructureFree {
  void operator()(GstStructure* structure) const {
    if (structure) gst_structure_free(structure);
  }
};
using StructurePtr = std::unique_ptr<GstStructure, StructureFree>;

struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GString = std::unique_ptr<gchar, GFree>;

struct ErrorFree {
  void operator()(GError* error) const {
    if (error) g_error_free(error);
  }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

inline std::string text(const gchar* value) {
  return value ? std::string(value) : std::string();
}

}  // namespace jx::rtc::gst
