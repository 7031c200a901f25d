/*
 * Builds a snapshot of the X server's RandR state by sending requests in batches, keeping their
 * cookies and collecting the answers in the same order. The screen resources come first, because
 * they list the modes, CRTCs and outputs that the later steps ask about. CRTCs enter the state
 * before outputs, since an output takes its bounds and current mode from its CRTC. Names of
 * virtual displays come last, as their atoms are known only once the output properties are read. A
 * CRTC or output that gives no answer is left out; only a failure in the first batch yields no
 * state.
 */
#include "platform/x11/RandrState.h"

#include <array>
#include <cstring>
#include <utility>

namespace jx::x11 {

// Waits for the server to process the request. The cookie must come from a checked request, or the
// error would arrive as an event instead.
int check(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  Reply<xcb_generic_error_t> error(xcb_request_check(c, cookie));
  if (error) return error->error_code;
  // A null error means success or a broken connection, so the connection itself is asked to tell
  // the two apart.
  return xcb_connection_has_error(c) ? kConnectionLost : 0;
}

DisplayMode modeFrom(const xcb_randr_mode_info_t& info, std::string name) {
  DisplayMode mode;
  mode.id = info.id;
  mode.name = std::move(name);
  // Logical and pixel sizes are equal: no scale factor is applied to an X mode.
  mode.width = mode.pixelWidth = info.width;
  mode.height = mode.pixelHeight = info.height;
  mode.refreshRate = refreshRateOf(info.dot_clock, info.htotal, info.vtotal);
  return mode;
}

namespace {

using ScreenResources = Reply<xcb_randr_get_screen_resources_current_reply_t>;
using PropertyAnswer = Answer<xcb_randr_get_output_property_reply_t>;

// The output properties read with every state, in the order they are asked for.
enum class Property { ownerPid, name, vendor, product, serial, edid, widthMm, heightMm, count };
// `count` must stay the last enumerator, as its value is the number of real properties before it.
constexpr std::size_t kPropertyCount = static_cast<std::size_t>(Property::count);

// The order must match Property, because answers are looked up by the enumerator's value: `edid`
// is 5 there and its atom is at index 5 here. A new property goes into both lists at the same
// place.
std::array<xcb_atom_t, kPropertyCount> propertyAtoms(const Atoms& atoms) {
  return {atoms.ownerPid, atoms.name, atoms.vendor, atoms.product,
          atoms.serial,   atoms.edid, atoms.widthMm, atoms.heightMm};
}

// The screen's resources, with the configuration time, the primary output and the root window's size put in
// `state`; none when the server does not answer.
ScreenResources readScreen(xcb_connection_t* c, xcb_window_t root, ServerState& state) {
  auto resourcesCookie = xcb_randr_get_screen_resources_current(c, root);
  auto primaryCookie = xcb_randr_get_output_primary(c, root);
  auto geometryCookie = xcb_get_geometry(c, root);
  auto resources = await(c, xcb_randr_get_screen_resources_current_reply, resourcesCookie);
  auto primary = await(c, xcb_randr_get_output_primary_reply, primaryCookie);
  auto geometry = await(c, xcb_get_geometry_reply, geometryCookie);
  // Tested only after all three answers are taken, so none is left waiting on the connection;
  // `state` is still untouched when this fails.
  if (!resources.reply || !primary.reply || !geometry.reply) return nullptr;
  state.configTimestamp = resources.reply->config_timestamp;
  state.primary = primary.reply->output;
  state.screenWidth = geometry.reply->width;
  state.screenHeight = geometry.reply->height;
  // The reply is a member of `resources`, not a local of its own, so it would not be moved
  // implicitly.
  return std::move(resources.reply);
}

// Every mode of the screen by id; `state` learns them by name.
std::map<xcb_randr_mode_t, DisplayMode> readModes(const xcb_randr_get_screen_resources_current_reply_t& resources,
                                                  ServerState& state) {
  std::map<xcb_randr_mode_t, DisplayMode> modeById;
  auto* infos = xcb_randr_get_screen_resources_current_modes(&resources);
  const int count = xcb_randr_get_screen_resources_current_modes_length(&resources);
  // The names lie end to end without terminators, and only each mode's name_len separates them:
  // "1024x768800x600" with lengths 8 and 7 gives "1024x768" and "800x600". The pointer must
  // therefore advance for each mode, in list order.
  const char* names = reinterpret_cast<const char*>(xcb_randr_get_screen_resources_current_names(&resources));
  for (int i = 0; i < count; ++i) {
    std::string name(names, infos[i].name_len);
    names += infos[i].name_len;
    modeById[infos[i].id] = modeFrom(infos[i], name);
    // When two modes share a name, the later one replaces the earlier here, while `modeById` keeps
    // both.
    state.modesByName[name] = infos[i];
  }
  return modeById;
}

// The two lists run in parallel: cookies[i] is the request for ids[i].
struct AskedCrtcs {
  std::vector<xcb_randr_crtc_t> ids;
  std::vector<xcb_randr_get_crtc_info_cookie_t> cookies;
};

AskedCrtcs askCrtcs(xcb_connection_t* c, const xcb_randr_get_screen_resources_current_reply_t& resources,
                    xcb_timestamp_t configTimestamp) {
  AskedCrtcs asked;
  auto* ids = xcb_randr_get_screen_resources_current_crtcs(&resources);
  asked.ids.assign(ids, ids + xcb_randr_get_screen_resources_current_crtcs_length(&resources));
  for (auto id : asked.ids) asked.cookies.push_back(xcb_randr_get_crtc_info(c, id, configTimestamp));
  return asked;
}

void readCrtcs(xcb_connection_t* c, const AskedCrtcs& asked, ServerState& state) {
  for (std::size_t i = 0; i < asked.ids.size(); ++i) {
    auto info = await(c, xcb_randr_get_crtc_info_reply, asked.cookies[i]);
    // A CRTC without an answer is missing from the map, so an output that refers to it keeps its
    // default bounds and mode.
    if (!info.reply) continue;
    CrtcState crtc;
    crtc.id = asked.ids[i];
    crtc.bounds = {info.reply->x, info.reply->y, info.reply->width, info.reply->height};
    crtc.mode = info.reply->mode;
    crtc.rotation = info.reply->rotation;
    auto* outputs = xcb_randr_get_crtc_info_outputs(info.reply.get());
    crtc.outputs.assign(outputs, outputs + xcb_randr_get_crtc_info_outputs_length(info.reply.get()));
    state.crtcs[crtc.id] = std::move(crtc);
  }
}

struct AskedOutputs {
  std::vector<xcb_randr_output_t> ids;
  std::vector<xcb_randr_get_output_info_cookie_t> info;
  // kPropertyCount per output, in Property order.
  std::vector<xcb_randr_get_output_property_cookie_t> properties;
};

AskedOutputs askOutputs(xcb_connection_t* c, const xcb_randr_get_screen_resources_current_reply_t& resources,
                        xcb_timestamp_t configTimestamp, const Atoms& atoms) {
  AskedOutputs asked;
  auto* ids = xcb_randr_get_screen_resources_current_outputs(&resources);
  asked.ids.assign(ids, ids + xcb_randr_get_screen_resources_current_outputs_length(&resources));
  for (auto id : asked.ids) {
    asked.info.push_back(xcb_randr_get_output_info(c, id, configTimestamp));
    // The length is counted in 32-bit units, so up to 4096 bytes of each value are returned. Any
    // type is accepted here; the format is checked when the value is read.
    for (xcb_atom_t atom : propertyAtoms(atoms))
      asked.properties.push_back(xcb_randr_get_output_property(c, id, atom, XCB_ATOM_ANY, 0, 1024, 0, 0));
  }
  return asked;
}

// The answers to one output's property requests, read by what they hold.
class OutputProperties {
 public:
  // `cookies` points at the first of kPropertyCount consecutive cookies, all belonging to one
  // output and in Property order.
  OutputProperties(xcb_connection_t* c, const xcb_randr_get_output_property_cookie_t* cookies) {
    for (std::size_t p = 0; p < kPropertyCount; ++p)
      answers_[p] = await(c, xcb_randr_get_output_property_reply, cookies[p]);
  }
  std::vector<std::uint8_t> bytes(Property property) const {
    const auto& reply = answers_[index(property)].reply;
    // An absent property is still answered, with type None, so a reply alone does not prove there
    // is a value.
    if (!reply || reply->type == XCB_ATOM_NONE || reply->format != 8) return {};
    auto* data = xcb_randr_get_output_property_data(reply.get());
    return {data, data + xcb_randr_get_output_property_data_length(reply.get())};
  }
  // Reads only the first item. None means absent or of another format, which callers keep apart
  // from a stored 0.
  std::optional<std::uint32_t> number(Property property) const {
    const auto& reply = answers_[index(property)].reply;
    if (!reply || reply->type == XCB_ATOM_NONE || reply->format != 32 || reply->num_items < 1) return std::nullopt;
    std::uint32_t value;
    // Copied bytewise, so the read relies on neither the alignment nor the type of the reply's
    // buffer.
    std::memcpy(&value, xcb_randr_get_output_property_data(reply.get()), sizeof value);
    return value;
  }

 private:
  static std::size_t index(Property property) { return static_cast<std::size_t>(property); }
  std::array<PropertyAnswer, kPropertyCount> answers_;
};

// One output's record and details from its answers. A virtual display's name is an atom, looked up later.
std::pair<OutputRecord, OutputDetails> describeOutput(xcb_randr_output_t id,
                                                      const xcb_randr_get_output_info_reply_t& info,
                                                      const OutputProperties& properties,
                                                      const std::map<xcb_randr_mode_t, DisplayMode>& modes,
                                                      const ServerState& state) {
  OutputRecord record;
  OutputDetails details;
  record.id = id;
  record.outputName.assign(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(&info)),
                           xcb_randr_get_output_info_name_length(&info));
  details.crtc = info.crtc;
  details.connected = info.connection == XCB_RANDR_CONNECTION_CONNECTED;
  auto* possible = xcb_randr_get_output_info_crtcs(&info);
  details.possibleCrtcs.assign(possible, possible + xcb_randr_get_output_info_crtcs_length(&info));
  auto* modeIds = xcb_randr_get_output_info_modes(&info);
  // Mode ids that the screen's list did not contain are skipped.
  for (int m = 0; m < xcb_randr_get_output_info_modes_length(&info); ++m)
    if (auto it = modes.find(modeIds[m]); it != modes.end()) record.modes.push_back(it->second);
  // An output that is off has CRTC 0, which is not in the map, and a CRTC without a mode shows
  // nothing; in both cases the record keeps its defaults.
  if (auto crtc = state.crtcs.find(details.crtc); crtc != state.crtcs.end() && crtc->second.mode != 0) {
    record.rootBounds = crtc->second.bounds;
    record.currentModeId = crtc->second.mode;
  }
  // The cast restores the sign before widening: 0xFFFFFFFF becomes -1, not 4294967295.
  if (auto pid = properties.number(Property::ownerPid)) details.ownerPid = static_cast<std::int32_t>(*pid);
  // The owner property alone makes an output virtual; whether that process still runs is not
  // considered here.
  record.isVirtual = details.ownerPid.has_value();
  record.edid = properties.bytes(Property::edid);
  if (record.isVirtual) {
    // A virtual display's identity comes from the properties written at its claim, with 0 for a
    // missing number; the EDID serves only the other outputs.
    record.identity = {properties.number(Property::vendor).value_or(0),
                       properties.number(Property::product).value_or(0),
                       properties.number(Property::serial).value_or(0)};
  } else {
    record.identity = identityFromEdid(record.edid);
  }
  details.widthMm = properties.number(Property::widthMm);
  details.heightMm = properties.number(Property::heightMm);
  return {std::move(record), std::move(details)};
}

// Index in state.outputs, and the atom that names that virtual display.
using NameAtoms = std::vector<std::pair<std::size_t, xcb_atom_t>>;

// Outputs that answer are appended in the order they were asked for. Those that don't leave no
// gap, so an index in state.outputs can be lower than `i`; the properties are still found by `i`:
// the output at 2 starts at cookie 16.
NameAtoms readOutputs(xcb_connection_t* c, const AskedOutputs& asked,
                      const std::map<xcb_randr_mode_t, DisplayMode>& modes, ServerState& state) {
  NameAtoms nameAtoms;
  for (std::size_t i = 0; i < asked.ids.size(); ++i) {
    auto info = await(c, xcb_randr_get_output_info_reply, asked.info[i]);
    // Every answer is taken off the connection, even for an output that is gone.
    const OutputProperties properties(c, &asked.properties[i * kPropertyCount]);
    if (!info.reply) continue;
    auto [record, details] = describeOutput(asked.ids[i], *info.reply, properties, modes, state);
    // The size before the push below is the index this record is about to get, so this must stay
    // ahead of the push.
    if (auto name = properties.number(Property::name); record.isVirtual && name)
      nameAtoms.emplace_back(state.outputs.size(), *name);
    state.details[record.id] = std::move(details);
    state.outputs.push_back(std::move(record));
  }
  return nameAtoms;
}

// Relies on state.outputs keeping its order and size since the indexes were noted. A name that
// cannot be fetched leaves the record's name as it was.
void readVirtualNames(xcb_connection_t* c, const NameAtoms& nameAtoms, ServerState& state) {
  std::vector<xcb_get_atom_name_cookie_t> cookies;
  for (const auto& [index, atom] : nameAtoms) cookies.push_back(xcb_get_atom_name(c, atom));
  for (std::size_t i = 0; i < nameAtoms.size(); ++i) {
    auto name = await(c, xcb_get_atom_name_reply, cookies[i]);
    if (name.reply)
      state.outputs[nameAtoms[i].first].name.assign(xcb_get_atom_name_name(name.reply.get()),
                                                    xcb_get_atom_name_name_length(name.reply.get()));
  }
}

}  // namespace

// Waits in up to three waves: the screen, then CRTCs and outputs, then atom names if there are
// virtual displays. The server can change between waves unless the caller holds a ServerGrab.
std::optional<ServerState> readServerState(xcb_connection_t* c, xcb_window_t root, const Atoms& atoms) {
  ServerState state;
  auto resources = readScreen(c, root, state);
  if (!resources) return std::nullopt;
  const auto modes = readModes(*resources, state);
  // Every request goes out before the first answer is awaited: one round trip for the lot.
  const auto crtcs = askCrtcs(c, *resources, state.configTimestamp);
  const auto outputs = askOutputs(c, *resources, state.configTimestamp, atoms);
  readCrtcs(c, crtcs, state);
  const auto nameAtoms = readOutputs(c, outputs, modes, state);
  readVirtualNames(c, nameAtoms, state);
  return state;
}

}  // namespace jx::x11
