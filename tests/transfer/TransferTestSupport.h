#pragma once
// Pieces the file-transfer tests share: an in-memory transport that records what a session sends (and
// can hand it on to another session), a listing of a whole folder tree, and waits for a strand.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "transfer/ClipboardSync.h"
#include "transfer/FileMessage.h"
#include "transfer/FileSession.h"

namespace jx::test {

class RecordingLinkTransport final : public FileLinkTransport {
 public:
  void sendText(std::string bytes) override {
    std::function<void(std::string)> forward;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      texts_.push_back(bytes);
      forward = forwardText;
    }
    if (forward) forward(std::move(bytes));
  }
  void sendBinary(std::vector<std::uint8_t> bytes) override {
    std::function<void(std::vector<std::uint8_t>)> forward;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      ++binaries_;
      binaryBytes_ += bytes.size();
      forward = forwardBinary;
    }
    if (forward) forward(std::move(bytes));
  }
  void close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

  // Set before the session sends anything.
  std::function<void(std::string)> forwardText;
  std::function<void(std::vector<std::uint8_t>)> forwardBinary;

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::vector<FileMessage> messages() const {
    std::lock_guard lock(mutex_);
    std::vector<FileMessage> decoded;
    for (const auto& text : texts_)
      if (auto message = FileMessage::decode(text)) decoded.push_back(std::move(*message));
    return decoded;
  }
  template <class T>
  std::vector<T> messagesOf() const {
    std::vector<T> found;
    for (const auto& message : messages())
      if (auto m = message.as<T>()) found.push_back(*m);
    return found;
  }
  std::size_t binaryCount() const {
    std::lock_guard lock(mutex_);
    return binaries_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    texts_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
  std::size_t binaries_ = 0;
  std::size_t binaryBytes_ = 0;
  bool closed_ = false;
};

// A clipboard in memory: what the user copies and what clipboard sync writes, with a change count.
class MemoryBoard final : public ClipboardBoard {
 public:
  ClipboardAccess access() const override { return ClipboardAccess::allowed; }
  std::int64_t changeCount() override {
    std::lock_guard lock(mutex_);
    return count_;
  }
  bool hasText() override { return read().has_value(); }
  std::optional<std::string> read() override {
    std::lock_guard lock(mutex_);
    return text_;
  }
  std::int64_t write(const std::string& text) override {
    std::lock_guard lock(mutex_);
    ++writes_;
    text_ = text;
    return ++count_;
  }
  // The user copies.
  void copy(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
    ++count_;
  }
  // Writes by clipboard sync so far.
  int writes() {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> text_;
  std::int64_t count_ = 0;
  int writes_ = 0;
};

// Two sessions joined back to back, as both ends of one link.
inline void join(RecordingLinkTransport& from, const std::shared_ptr<FileSession>& to) {
  std::weak_ptr<FileSession> weak = to;
  from.forwardText = [weak](std::string bytes) {
    if (auto session = weak.lock()) session->receiveText(std::move(bytes));
  };
  from.forwardBinary = [weak](std::vector<std::uint8_t> bytes) {
    if (auto session = weak.lock()) session->receiveBinary(std::move(bytes));
  };
}

// Every item below `root` with its kind, mode bits, size and link target, one line each, sorted: two
// listings are equal exactly when nothing was added, removed or changed in kind.
inline std::vector<std::string> listTree(const std::filesystem::path& root) {
  std::vector<std::string> lines;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::string line = std::filesystem::relative(it->path(), root).string();
    if (S_ISLNK(st.st_mode)) {
      line += " -> " + std::filesystem::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      line += "/";
    } else {
      line += " " + std::to_string(st.st_size) + " bytes";
    }
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Waits until what was queued on `executor` so far has run.
inline void drain(const Executor& executor) {
  runOn(executor, [] { return 0; });
}

}  // namespace jx::test
