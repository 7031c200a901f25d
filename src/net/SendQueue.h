#pragma once
// Messages waiting for a connection's one writer, in order, holding a bounded number of bytes: a peer that
// does not read is ended rather than buffered for without end.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace jx {

// Bytes of memory queued or being written beyond which a connection's peer counts as not reading.
inline constexpr std::size_t kMaxPendingSendBytes = 16 << 20;
// Bytes of memory held by answers queued or being written past which a connection reads nothing more from its peer
// until the writer has caught up: a peer cannot make the server queue answers faster than it takes them.
inline constexpr std::size_t kReadPauseSendBytes = 1 << 20;

// `Item` has memoryBytes(): the memory it holds while it waits, bookkeeping included; and pausesReading(): whether it
// answers the peer, so that its memory counts towards the read pause (a message the owner sends on its own, paced
// by the owner, does not). Thread-safe; each call holds the lock for one short step.
template <class Item>
class SendQueue {
 public:
  // What items taken from the queue held, handed back with written() once they are out.
  struct Held {
    std::size_t bytes = 0;
    std::size_t pausingBytes = 0;  // of the items that pause reading
    void add(const Item& item) {
      const std::size_t size = item.memoryBytes();
      bytes += size;
      if (item.pausesReading()) pausingBytes += size;
    }
  };

  enum class Push {
    queued,       // a writer is running or writing is not open yet
    startWriter,  // the caller starts the writer, which takes items with next() until it gets none
    overflow,     // nothing queued: the bound would be passed
    refused,      // nothing queued: the queue has ended or took its last item
  };

  explicit SendQueue(std::size_t maxPendingBytes = kMaxPendingSendBytes, bool writable = true)
      : maxPendingBytes_(maxPendingBytes), writable_(writable) {}

  // `last`: nothing is taken after this item (a close message).
  Push push(Item item, bool last = false) {
    std::lock_guard lock(mutex_);
    return pushLocked(std::move(item), last);
  }

  // Queues `item` as the last (see push), first dropping what waits that `droppable` accepts; the item the writer
  // has taken goes out whole.
  template <class Droppable>
  Push pushLastDropping(Item item, Droppable droppable) {
    std::deque<Item> dropped;  // let go once the lock is
    std::lock_guard lock(mutex_);
    if (sealed_) return Push::refused;
    std::deque<Item> kept;
    for (auto& waiting : items_) {
      if (!droppable(waiting)) {
        kept.push_back(std::move(waiting));
        continue;
      }
      pendingBytes_ -= std::min(pendingBytes_, waiting.memoryBytes());
      if (waiting.pausesReading()) pausingBytes_ -= std::min(pausingBytes_, waiting.memoryBytes());
      dropped.push_back(std::move(waiting));
    }
    items_.swap(kept);
    return pushLocked(std::move(item), true);
  }

  // Lets the writer run from now on; true when items wait and the caller starts it.
  bool open() {
    std::lock_guard lock(mutex_);
    writable_ = true;
    if (items_.empty() || writing_) return false;
    return writing_ = true;
  }

  // For the writer: the next item, or nothing, and then the writer stops (a later push starts it again).
  std::optional<Item> next() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) {
      writing_ = false;
      return std::nullopt;
    }
    std::optional<Item> item(std::move(items_.front()));
    items_.pop_front();
    return item;
  }

  // For the writer, after next(): the following item when `takes` accepts it, else nothing (the writer goes on
  // with what it has and calls next() again).
  template <class Takes>
  std::optional<Item> nextIf(Takes takes) {
    std::lock_guard lock(mutex_);
    if (items_.empty() || !takes(items_.front())) return std::nullopt;
    std::optional<Item> item(std::move(items_.front()));
    items_.pop_front();
    return item;
  }

  // The writer is done with items taken with next() or nextIf(), measured (Held::add) as they were taken.
  void written(const Held& held) {
    std::lock_guard lock(mutex_);
    pendingBytes_ -= std::min(pendingBytes_, held.bytes);
    pausingBytes_ -= std::min(pausingBytes_, held.pausingBytes);
  }

  // The connection has ended: what waits is dropped and nothing more is taken.
  void end() {
    std::deque<Item> dropped;
    std::lock_guard lock(mutex_);
    sealed_ = true;
    dropped.swap(items_);
    pendingBytes_ = 0;
    pausingBytes_ = 0;
  }

  // Ended, or took its last item.
  bool sealed() const {
    std::lock_guard lock(mutex_);
    return sealed_;
  }
  std::size_t pendingBytes() const {
    std::lock_guard lock(mutex_);
    return pendingBytes_;
  }
  // Of pendingBytes(), what answers to the peer hold.
  std::size_t pausingBytes() const {
    std::lock_guard lock(mutex_);
    return pausingBytes_;
  }
  std::size_t maxPendingBytes() const { return maxPendingBytes_; }

 private:
  Push pushLocked(Item item, bool last) {
    if (sealed_) return Push::refused;
    const std::size_t size = item.memoryBytes();
    if (size > maxPendingBytes_ - pendingBytes_) return Push::overflow;
    pendingBytes_ += size;
    if (item.pausesReading()) pausingBytes_ += size;
    items_.push_back(std::move(item));
    if (last) sealed_ = true;
    if (writable_ && !writing_) return writing_ = true, Push::startWriter;
    return Push::queued;
  }

  const std::size_t maxPendingBytes_;
  mutable std::mutex mutex_;
  std::deque<Item> items_;
  std::size_t pendingBytes_ = 0;
  std::size_t pausingBytes_ = 0;
  bool writable_;
  bool writing_ = false;
  bool sealed_ = false;
};

}  // namespace jx
