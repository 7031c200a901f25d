#pragma once
// The one writer of a connection taken over from the HTTP listener: whole messages in order, a bound on
// what waits, and shared bodies (video frames) written without a copy.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "core/Clock.h"
#include "core/UniqueFunction.h"
#include "net/ClientTransport.h"
#include "net/SendQueue.h"
#include "platform/net/TcpConnection.h"

namespace jx {

// One message: bytes of its own around a shared body.
struct OutgoingBytes {
  std::string head;
  SharedBytes body;
  std::size_t bodyOffset = 0;  // the body goes out from here on
  std::string tail;
  // Called on the connection's queue once the write has been processed, with its error; not called for a
  // message dropped because the connection ended.
  UniqueFunction<void(std::error_code)> sent;
  // Sent on the owner's own and paced by it (a video frame within the viewer's window, a file chunk within the
  // transfer's): while it waits the peer's messages are still read. Everything else answers the peer.
  bool pacedByOwner = false;

  std::span<const std::uint8_t> bodyBytes() const;
  std::size_t size() const { return head.size() + bodyBytes().size() + tail.size(); }
  // What the message really holds while it waits: its own storage, the whole shared body it keeps alive and
  // the allocations around it. An empty pong costs this, not its two bytes.
  std::size_t memoryBytes() const;
  bool pausesReading() const { return !pacedByOwner; }
};

class ConnectionSender {
 public:
  using Push = SendQueue<OutgoingBytes>::Push;

  // Nothing is written before open(). `clock` times the writes (writingSince).
  ConnectionSender(std::shared_ptr<net::TcpConnection> connection, Clock& clock, std::size_t maxPendingBytes);

  void open();
  // `last`: nothing is taken after it. On overflow nothing is queued and the owner ends the connection.
  Push send(OutgoingBytes message, bool last = false);
  // Sends `message` as the last one in place of what waits: every waiting message that nobody waits to hear of
  // (no `sent`) is dropped; the one being written goes out whole first.
  Push sendLastInPlaceOfWaiting(OutgoingBytes message);
  // Drops what waits; nothing more is taken.
  void end();
  // Memory held by what waits or is being written (memoryBytes of each message).
  std::size_t pendingBytes() const;
  // Of pendingBytes(), what the messages that pause reading hold.
  std::size_t pausingBytes() const;
  // Returns once the messages that pause reading hold less than `bytes`, or the sender has ended. On the
  // connection's executor, one waiter.
  Task<void> waitUntilPausingBelow(std::size_t bytes);
  std::size_t maxPendingBytes() const;
  // When the write under way began; none while nothing is being written. A peer that stops reading shows here
  // as a write that never ends.
  std::optional<Clock::TimePoint> writingSince() const;

 private:
  struct State;
  static Task<void> write(std::shared_ptr<State> state);
  static Task<void> waitUntilPausingBelow(std::shared_ptr<State> state, std::size_t bytes);
  void startWriter();
  std::shared_ptr<State> state_;
};

}  // namespace jx
