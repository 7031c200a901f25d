/*
 * One thread owns the X connection once setUp() has started it: it sleeps in poll() on the X
 * socket and an eventfd, runs the closures that callers queue through run(), and handles events as
 * they come. A caller of read() or write() queues a request and blocks on its future. A read moves
 * from the owner's target list to its text and, for a large text, to its pieces; a write first
 * waits for a server timestamp and then takes the selection. The queue of closures is shared under
 * a mutex and the change count is atomic, while the request queues, the owned text and the running
 * transfers belong to the thread alone.
 */
#include "platform/x11/X11Clipboard.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/x11/XFixesConnection.h"
#include "platform/x11/XcbHandles.h"

namespace jx::x11 {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Larger texts are served in pieces (INCR) rather than in one property.
constexpr std::size_t kLargestWhole = 256 * 1024;
constexpr std::size_t kIncrementBytes = 64 * 1024;

// Latin-1 bytes equal the first 256 Unicode code points, so each byte from 0x80 up becomes exactly
// two: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
std::string latin1ToUtf8(std::string_view latin1) {
  std::string utf8;
  utf8.reserve(latin1.size());
  // Unsigned, because a signed char above 0x7F would be negative and pass for ASCII below.
  for (unsigned char c : latin1) {
    if (c < 0x80) {
      utf8.push_back(static_cast<char>(c));
    } else {
      utf8.push_back(static_cast<char>(0xC0 | (c >> 6)));
      utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return utf8;
}

}  // namespace

// Public methods may run on any thread, since they only queue closures or load the atomic. Of the
// private ones, run() is called by the callers; the others run on the clipboard thread and touch
// its state without a lock.
class X11Clipboard::Impl {
 public:
  Impl(Connection connection, std::uint8_t fixesEvent) : connection_(std::move(connection)), fixesEvent_(fixesEvent) {}

  // Runs on the opener's thread while no other exists, so it fills the atoms and the window
  // without a lock. After a failure the object can only be destroyed: thread_ is not joinable and
  // wake_ is still -1.
  Expected<void, std::string> setUp() {
    xcb_connection_t* c = connection_.get();
    for (auto [atom, name] : {std::pair{&clipboard_, "CLIPBOARD"}, {&targets_, "TARGETS"}, {&timestamp_, "TIMESTAMP"},
                              {&utf8String_, "UTF8_STRING"}, {&text_, "TEXT"}, {&incr_, "INCR"},
                              {&plainUtf8_, "text/plain;charset=utf-8"}, {&targetsProperty_, "JX_CLIPBOARD_TARGETS"},
                              {&textProperty_, "JX_CLIPBOARD_TEXT"}, {&stampProperty_, "JX_CLIPBOARD_STAMP"}}) {
      // The 0 lets the server create a name it lacks, so a reply carries an atom even if no client
      // used the name before.
      Reply<xcb_intern_atom_reply_t> reply(
          xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
      if (!reply) return Unexpected(std::string("The X server named no atom for ") + name + ".");
      *atom = reply->atom;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    window_ = xcb_generate_id(c);
    // Property notices bring both the timestamp a write waits for and the pieces of a large text
    // being read; without this mask neither would arrive.
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    xcb_xfixes_select_selection_input(c, window_, clipboard_,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    xcb_flush(c);
    if (xcb_connection_has_error(c)) return Unexpected(std::string("The X server closed the connection."));
    // Non-blocking, so that the loop can drain it until it is empty without getting stuck.
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return Unexpected(std::string("No event descriptor for the clipboard thread."));
    // Last, because loop() uses the window, the atoms and wake_ without a lock.
    thread_ = std::thread([this] { loop(); });
    return {};
  }

  // The stop goes through the queue, so stopping_ is touched by the thread alone and work queued
  // earlier still runs. The descriptor is closed after the join, as the loop polls it until then.
  ~Impl() {
    run([this] { stopping_ = true; });
    if (thread_.joinable()) thread_.join();
    if (wake_ >= 0) ::close(wake_);
  }

  std::int64_t changeCount() const { return changeCount_.load(); }

  // Blocks until finishRead() fulfils the promise. `readText` is called on the clipboard thread,
  // so it must not call read() or write() of the same object: the thread would wait for itself.
  // The limit starts when the request reaches the front of the queue, not here.
  Contents read(std::function<bool(const std::vector<std::string>&)> readText, std::size_t maxBytes,
                std::chrono::milliseconds limit) {
    // Shared, because std::function needs a copyable closure and a promise can only be moved.
    auto request = std::make_shared<Read>();
    request->readText = std::move(readText);
    request->maxBytes = maxBytes;
    request->limit = limit;
    auto answer = request->done.get_future();
    run([this, request] {
      reads_.push_back(request);
      // Only one read runs at a time, since all of them use the same two properties of window_;
      // finishRead() starts the next.
      if (reads_.size() == 1) startRead();
    });
    return answer.get();
  }

  // Blocks until the timestamp notice has come back and own() has tried to take the selection with
  // it.
  std::int64_t write(std::string text) {
    auto request = std::make_shared<Write>();
    request->text = std::move(text);
    auto answer = request->done.get_future();
    run([this, request] {
      writes_.push_back(request);
      // A zero-length append comes back as a property notice carrying a server time to own the selection by.
      xcb_change_property(connection_.get(), XCB_PROP_MODE_APPEND, window_, stampProperty_, XCB_ATOM_STRING, 8, 0,
                          nullptr);
    });
    return answer.get();
  }

 private:
  struct Read {
    std::function<bool(const std::vector<std::string>&)> readText;
    std::size_t maxBytes = 0;
    std::chrono::milliseconds limit{0};
    std::promise<Contents> done;
    Contents contents;
    // What the read waits for: the target list, the converted text, or the next piece of an INCR
    // transfer.
    enum class Stage { targets, text, pieces } stage = Stage::targets;
    // Set by startRead(), so it means something only for the read at the front.
    SteadyClock::time_point deadline;
    // Also tells append() whether the bytes are Latin-1 and need converting.
    xcb_atom_t textTarget = XCB_ATOM_NONE;
  };
  struct Write {
    std::string text;
    std::promise<std::int64_t> done;
  };
  // A large text served to one requestor piece by piece.
  struct Serving {
    xcb_atom_t type = XCB_ATOM_NONE;
    // A copy of its own, so a later write or a lost selection does not change a text halfway
    // through its transfer.
    std::string data;
    std::size_t offset = 0;
  };

  // Queues before waking: the other way round, the thread could wake, find nothing and go back to
  // sleep. Several wake-ups may merge into one, which loses nothing, as the loop takes the whole
  // queue.
  void run(std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      work_.push_back(std::move(work));
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  void loop() {
    xcb_connection_t* c = connection_.get();
    const int fd = xcb_get_file_descriptor(c);
    while (!stopping_) {
      int timeout = 200;
      if (!reads_.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(reads_.front()->deadline -
                                                                                 SteadyClock::now());
        // With 2000 ms left the wait is 200, with 35 left it is 35, and past the deadline it is 0.
        timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 200));
      }
      pollfd fds[] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      ::poll(fds, 2, timeout);
      std::uint64_t drained;
      // Drained before the queue is taken: a closure added after the swap leaves the descriptor
      // readable, so the next poll returns at once.
      while (::read(wake_, &drained, sizeof drained) > 0) {
      }
      std::deque<std::function<void()>> work;
      {
        std::lock_guard lock(mutex_);
        // Taken out under the lock and run outside it, so callers can queue more meanwhile.
        work.swap(work_);
      }
      for (auto& step : work) step();
      while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
        handle(event);
        std::free(event);
      }
      // Checked after the events, so an answer that arrived in this same pass still counts.
      if (!reads_.empty() && SteadyClock::now() >= reads_.front()->deadline) finishRead();
      if (xcb_connection_has_error(c)) {
        // The display is gone: nothing can be read or owned any more.
        while (!reads_.empty()) finishRead();
        // No timestamp notice will come any more, so own() would never answer these callers.
        for (auto& write : writes_) write->done.set_value(changeCount_.load());
        writes_.clear();
      }
      // The steps and handlers above may only have buffered their requests; they must go out
      // before the next poll sleeps.
      xcb_flush(c);
    }
    while (!reads_.empty()) finishRead();
    for (auto& write : writes_) write->done.set_value(changeCount_.load());
  }

  void handle(const xcb_generic_event_t* event) {
    // The top bit marks events another client sent with SendEvent, as selection owners do with
    // their answers: 159 & 0x7F is 31, XCB_SELECTION_NOTIFY.
    const std::uint8_t type = event->response_type & 0x7F;
    // The server assigns this number at run time, so it cannot be a case of the switch.
    if (type == fixesEvent_) {
      // Our own ownership is no change of the clipboard's contents.
      auto notice = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event);
      // A selection whose owner vanished is reported with no owner window, which differs from
      // window_ and so counts as a change.
      if (notice->selection == clipboard_ && notice->owner != window_) ++changeCount_;
      return;
    }
    switch (type) {
      case XCB_SELECTION_NOTIFY:
        return selectionNotify(reinterpret_cast<const xcb_selection_notify_event_t*>(event));
      case XCB_SELECTION_REQUEST:
        return selectionRequest(reinterpret_cast<const xcb_selection_request_event_t*>(event));
      case XCB_SELECTION_CLEAR:
        // Without owned_, the next read asks the new owner and requests sent to us are refused;
        // transfers already in serving_ go on from their copies.
        if (reinterpret_cast<const xcb_selection_clear_event_t*>(event)->selection == clipboard_) owned_.reset();
        return;
      case XCB_PROPERTY_NOTIFY:
        return propertyNotify(reinterpret_cast<const xcb_property_notify_event_t*>(event));
      default:
        return;
    }
  }

  // Reading.

  void startRead() {
    auto& read = *reads_.front();
    read.deadline = SteadyClock::now() + read.limit;
    if (owned_) {
      // The same five targets that selectionRequest() offers to others; the two lists must stay in
      // step.
      read.contents.targets = {"TARGETS", "TIMESTAMP", "UTF8_STRING", "TEXT", "text/plain;charset=utf-8"};
      if (read.readText(read.contents.targets)) {
        read.contents.text = owned_->substr(0, read.maxBytes);
        read.contents.cut = owned_->size() > read.maxBytes;
      }
      return finishRead();
    }
    read.stage = Read::Stage::targets;
    // The answer arrives in selectionNotify(). When nobody owns the selection, the server itself
    // answers, naming no property.
    xcb_convert_selection(connection_.get(), window_, clipboard_, targets_, targetsProperty_, XCB_CURRENT_TIME);
  }

  // Each read ends here, whether complete, refused or timed out. The request leaves the queue, so
  // callers return at once and do not use their reference to it again. The text property is
  // removed so that no remains of it meet the next read.
  void finishRead() {
    auto read = reads_.front();
    reads_.pop_front();
    xcb_delete_property(connection_.get(), window_, textProperty_);
    read->done.set_value(std::move(read->contents));
    if (!reads_.empty()) startRead();
  }

  std::string atomName(xcb_atom_t atom) {
    xcb_connection_t* c = connection_.get();
    Reply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr));
    if (!reply) return {};
    // The name in the reply has no terminating zero, hence the explicit length.
    return std::string(xcb_get_atom_name_name(reply.get()),
                       static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
  }

  // Reads from the start of the property, with the length in units of four bytes. The 1 asks for
  // deletion, which the server does only when the reply reaches the end of the value; in an INCR
  // transfer that deletion tells the owner to go on.
  Reply<xcb_get_property_reply_t> takeProperty(xcb_atom_t property, std::uint32_t longLength) {
    xcb_connection_t* c = connection_.get();
    return Reply<xcb_get_property_reply_t>(xcb_get_property_reply(
        c, xcb_get_property(c, 1, window_, property, XCB_GET_PROPERTY_TYPE_ANY, 0, longLength), nullptr));
  }

  void selectionNotify(const xcb_selection_notify_event_t* notice) {
    // An answer may come after its read timed out; with no other read waiting it is dropped here.
    if (reads_.empty() || notice->requestor != window_) return;
    auto& read = *reads_.front();
    if (read.stage == Read::Stage::targets) {
      std::vector<xcb_atom_t> offered;
      if (notice->property != XCB_ATOM_NONE) {
        // Atoms are 32-bit items, so any other format is not a target list and counts as none.
        if (auto reply = takeProperty(targetsProperty_, 4096); reply && reply->format == 32) {
          auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
          // The length is in bytes: 20 bytes are 5 atoms.
          offered.assign(atoms, atoms + xcb_get_property_value_length(reply.get()) / 4);
        }
      }
      for (xcb_atom_t atom : offered) read.contents.targets.push_back(atomName(atom));
      // An owner without TARGETS may still give text.
      if (!offered.empty() && !read.readText(read.contents.targets)) return finishRead();
      // In order of preference: STRING comes last because it holds only Latin-1. With no list at
      // all, UTF8_STRING is tried unasked; with a list that has none of the three, the read ends
      // with the targets alone.
      for (xcb_atom_t wanted : {utf8String_, plainUtf8_, static_cast<xcb_atom_t>(XCB_ATOM_STRING)}) {
        if (offered.empty() || std::find(offered.begin(), offered.end(), wanted) != offered.end()) {
          read.textTarget = wanted;
          break;
        }
      }
      if (read.textTarget == XCB_ATOM_NONE) return finishRead();
      read.stage = Read::Stage::text;
      xcb_convert_selection(connection_.get(), window_, clipboard_, read.textTarget, textProperty_, XCB_CURRENT_TIME);
      return;
    }
    // In the pieces stage the data comes through propertyNotify() instead.
    if (read.stage != Read::Stage::text) return;
    if (notice->property == XCB_ATOM_NONE) return finishRead();
    // At least five bytes more than the limit, so that append() can tell a longer text: a limit of
    // 10 asks for 4 units, which is 16 bytes.
    auto reply = takeProperty(textProperty_, static_cast<std::uint32_t>(read.maxBytes / 4 + 2));
    if (!reply) return finishRead();
    if (reply->type == incr_) {
      // Deleting the property above asked for the first piece.
      read.stage = Read::Stage::pieces;
      read.contents.text.emplace();
      return;
    }
    // Set even when no bytes follow, so an empty text differs from no text.
    read.contents.text.emplace();
    append(read, reply.get());
    if (reply->bytes_after > 0) read.contents.cut = true;
    finishRead();
  }

  // Needs contents.text to be set. Latin-1 is converted before the limit applies, so the limit
  // counts UTF-8 bytes; converting piece by piece works because no Latin-1 character spans two
  // bytes.
  void append(Read& read, const xcb_get_property_reply_t* reply) {
    auto* bytes = static_cast<const char*>(xcb_get_property_value(reply));
    std::string piece(bytes, static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    if (read.textTarget == XCB_ATOM_STRING) piece = latin1ToUtf8(piece);
    std::string& text = *read.contents.text;
    // The min keeps the unsigned subtraction from wrapping. With a limit of 100 and 90 bytes held,
    // a piece of 30 adds 10 and sets `cut`.
    const std::size_t room = read.maxBytes - std::min(read.maxBytes, text.size());
    if (piece.size() > room) read.contents.cut = true;
    text.append(piece, 0, std::min(room, piece.size()));
  }

  void propertyNotify(const xcb_property_notify_event_t* notice) {
    if (notice->window == window_) {
      // Each queued write makes one append, in the same order, so the notice belongs to the write
      // at the front.
      if (notice->atom == stampProperty_ && notice->state == XCB_PROPERTY_NEW_VALUE && !writes_.empty())
        return own(notice->time);
      // The owner's INCR announcement also raises a new-value notice, but before the stage becomes
      // pieces, so it is not taken for data.
      if (notice->atom == textProperty_ && notice->state == XCB_PROPERTY_NEW_VALUE && !reads_.empty() &&
          reads_.front()->stage == Read::Stage::pieces) {
        auto& read = *reads_.front();
        // Pieces past the limit are still taken (deleting asks for the next), not kept.
        auto reply = takeProperty(textProperty_, static_cast<std::uint32_t>(kIncrementBytes / 4 + 1024));
        if (!reply) return finishRead();
        // An empty piece marks the end of the transfer.
        if (xcb_get_property_value_length(reply.get()) == 0) return finishRead();
        // Each piece renews the deadline, so the limit bounds the silence between pieces, not the
        // whole transfer.
        read.deadline = SteadyClock::now() + read.limit;
        append(read, reply.get());
      }
      return;
    }
    // A requestor took a piece of a large text: the next one, or the empty end.
    if (notice->state != XCB_PROPERTY_DELETE) return;
    auto it = serving_.find({notice->window, notice->atom});
    if (it == serving_.end()) return;
    Serving& serving = it->second;
    // A text of 300000 bytes goes out as four pieces of 65536 and one of 37856; the next deletion
    // finds n at 0, which writes the empty end and drops the entry.
    const std::size_t n = std::min(kIncrementBytes, serving.data.size() - serving.offset);
    xcb_change_property(connection_.get(), XCB_PROP_MODE_REPLACE, notice->window, notice->atom, serving.type, 8,
                        static_cast<std::uint32_t>(n), serving.data.data() + serving.offset);
    serving.offset += n;
    if (n == 0) serving_.erase(it);
  }

  // Writing and serving.

  void own(xcb_timestamp_t time) {
    xcb_connection_t* c = connection_.get();
    auto write = writes_.front();
    writes_.pop_front();
    xcb_set_selection_owner(c, window_, clipboard_, time);
    Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard_), nullptr));
    if (owner && owner->owner == window_) {
      owned_ = std::move(write->text);
      ownedSince_ = time;
    }
    write->done.set_value(changeCount_.load());
  }

  // Each request gets one notice, after the property is written, because the requestor reads it on
  // that notice. A refusal names no property.
  void selectionRequest(const xcb_selection_request_event_t* request) {
    xcb_connection_t* c = connection_.get();
    // An obsolete requestor names no property: the target stands in for it.
    const xcb_atom_t property = request->property == XCB_ATOM_NONE ? request->target : request->property;
    bool answered = false;
    if (owned_ && request->selection == clipboard_) {
      if (request->target == targets_) {
        const xcb_atom_t offered[] = {targets_, timestamp_, utf8String_, text_, plainUtf8_};
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, property, XCB_ATOM_ATOM, 32, 5, offered);
        answered = true;
      } else if (request->target == timestamp_) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, property, XCB_ATOM_INTEGER, 32, 1,
                           &ownedSince_);
        answered = true;
      } else if (request->target == utf8String_ || request->target == text_ || request->target == plainUtf8_) {
        // TEXT leaves the encoding to the owner, so the property's type must say which one was
        // used.
        const xcb_atom_t type = request->target == text_ ? utf8String_ : request->target;
        if (owned_->size() <= kLargestWhole) {
          xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, property, type, 8,
                              static_cast<std::uint32_t>(owned_->size()), owned_->data());
        } else {
          // In pieces: the requestor deletes the property for each next one.
          const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
          // Selected before the INCR property is written, so the requestor's first deletion cannot
          // be missed.
          xcb_change_window_attributes(c, request->requestor, XCB_CW_EVENT_MASK, &mask);
          const auto size = static_cast<std::uint32_t>(owned_->size());
          xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, property, incr_, 32, 1, &size);
          // Starts at offset 0 and replaces an unfinished transfer to the same window and
          // property.
          serving_[{request->requestor, property}] = Serving{type, *owned_, 0};
        }
        answered = true;
      }
    }
    xcb_selection_notify_event_t notice{};
    notice.response_type = XCB_SELECTION_NOTIFY;
    notice.time = request->time;
    notice.requestor = request->requestor;
    notice.selection = request->selection;
    notice.target = request->target;
    notice.property = answered ? property : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    xcb_send_event(c, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notice));
  }

  Connection connection_;
  const std::uint8_t fixesEvent_;
  xcb_window_t window_ = XCB_WINDOW_NONE;
  xcb_atom_t clipboard_ = XCB_ATOM_NONE, targets_ = XCB_ATOM_NONE, timestamp_ = XCB_ATOM_NONE,
             utf8String_ = XCB_ATOM_NONE, text_ = XCB_ATOM_NONE, incr_ = XCB_ATOM_NONE, plainUtf8_ = XCB_ATOM_NONE,
             targetsProperty_ = XCB_ATOM_NONE, textProperty_ = XCB_ATOM_NONE, stampProperty_ = XCB_ATOM_NONE;
  int wake_ = -1;
  std::thread thread_;
  std::atomic<std::int64_t> changeCount_{0};

  std::mutex mutex_;  // guards work_
  std::deque<std::function<void()>> work_;

  // The thread's own.
  bool stopping_ = false;
  // Optional because an empty string is a text we can own too.
  std::optional<std::string> owned_;
  xcb_timestamp_t ownedSince_ = XCB_CURRENT_TIME;
  // The front one is in progress; the others have not been started.
  std::deque<std::shared_ptr<Read>> reads_;
  std::deque<std::shared_ptr<Write>> writes_;
  // Keyed by requestor window and property, since one window may fetch into several properties.
  std::map<std::pair<xcb_window_t, xcb_atom_t>, Serving> serving_;
};

Expected<std::unique_ptr<X11Clipboard>, std::string> X11Clipboard::open(std::string_view displayName) {
  // Selection notices came with XFixes 1.
  auto opened = connectWithXFixes(displayName, 1);
  if (!opened) return Unexpected(opened.error());
  auto impl = std::make_unique<Impl>(std::move(opened->connection),
                                     static_cast<std::uint8_t>(opened->firstEvent + XCB_XFIXES_SELECTION_NOTIFY));
  if (auto ready = impl->setUp(); !ready) return Unexpected(ready.error());
  return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(impl)));
}

X11Clipboard::X11Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because Impl is a complete type only in this file.
X11Clipboard::~X11Clipboard() = default;

std::int64_t X11Clipboard::changeCount() const {
  return impl_->changeCount();
}

X11Clipboard::Contents X11Clipboard::read(const std::function<bool(const std::vector<std::string>&)>& readText,
                                          std::size_t maxBytes, std::chrono::milliseconds limit) {
  return impl_->read(readText, maxBytes, limit);
}

std::int64_t X11Clipboard::write(std::string text) {
  return impl_->write(std::move(text));
}

}  // namespace jx::x11
