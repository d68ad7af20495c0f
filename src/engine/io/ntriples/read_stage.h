// The first stage of an N-Triples load: the reader thread, which cuts the decompressed input
// into lines and hands the lines of item subjects on in batches, and the channel between it and
// the parse workers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "engine/io/ntriples/label_journal.h"
#include "engine/io/ntriples/parser.h"
#include "engine/util/compressed_input.h"
#include "engine/util/thread_start.h"

namespace tovlex::ntriples::load_stages {

// The size of the reader's batches. They are a few MiB: large enough that channel traffic is
// nothing beside the parse, small enough that the batches in flight between the threads stay a
// small part of a load's memory. A graph that keeps its records and columns in files holds
// little else during phase 1, so there the dozen batches in flight (raw bytes, line starts and
// parsed lines each) would be most of the load's peak: it takes batches a quarter the size.
struct BatchShape {
  std::size_t bytes = 4 * 1024 * 1024;
  std::size_t lines = 50000;
  // A batch goes out when less than this is left of its buffer, so reads never grow it.
  std::size_t slack = 256 * 1024;
};
constexpr BatchShape kFileBackedBatches{1024 * 1024, 12500, 64 * 1024};
// Batches waiting for the parse workers. Phase 1 is the slower side, so a few batches in flight
// keep it busy; more would only hold input in memory.
constexpr std::size_t kChannelCapacity = 4;

// ---- the reader thread and its channel ----

// A growable byte buffer whose spare room is not initialised (a read fills it).
class ByteBuffer {
 public:
  char* data() noexcept { return data_.get(); }
  const char* data() const noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return cap_; }
  void clear() noexcept { size_ = 0; }
  void resize(std::size_t n) noexcept { size_ = n; }  // n <= capacity()
  void reserve(std::size_t n) {
    if (n <= cap_) return;
    std::unique_ptr<char[]> bigger(new char[n]);
    if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    cap_ = n;
  }
  void append(const char* p, std::size_t n) {
    reserve(size_ + n);
    if (n > 0) std::memcpy(data_.get() + size_, p, n);
    size_ += n;
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

struct EntityLineBatch {
  ByteBuffer bytes;
  std::vector<std::uint32_t> line_starts;

  void reserve(const BatchShape& shape) {
    bytes.reserve(shape.bytes);
    line_starts.reserve(shape.lines);
  }
  bool empty() const noexcept { return line_starts.empty(); }
  std::string_view line(std::size_t i) const noexcept {
    const std::size_t b = line_starts[i];
    const std::size_t e = i + 1 < line_starts.size() ? line_starts[i + 1] : bytes.size();
    return std::string_view(bytes.data() + b, e - b);
  }
};

struct ReaderMessage {
  EntityLineBatch batch;
  std::optional<LoadFailure> error;
};

// A bounded channel from the one reader to the one consumer.
class LineChannel {
 public:
  explicit LineChannel(BatchShape shape) : shape_(shape) {}
  const BatchShape& shape() const noexcept { return shape_; }
  // False when the consumer has stopped listening.
  bool send(ReaderMessage message) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return queue_.size() < kChannelCapacity || receiver_gone_; });
    if (receiver_gone_) return false;
    queue_.push_back(std::move(message));
    not_empty_.notify_one();
    return true;
  }
  // None once the reader has finished and every message was taken.
  std::optional<ReaderMessage> recv() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return !queue_.empty() || sender_done_ || receiver_gone_; });
    if (queue_.empty() || receiver_gone_) return std::nullopt;
    ReaderMessage m = std::move(queue_.front());
    queue_.pop_front();
    not_full_.notify_one();
    return m;
  }
  void close_sender() {
    std::lock_guard lock(mu_);
    sender_done_ = true;
    not_empty_.notify_all();
  }
  void drop_receiver() {
    std::lock_guard lock(mu_);
    receiver_gone_ = true;
    queue_.clear();
    not_full_.notify_all();
    not_empty_.notify_all();
  }
  bool receiver_gone() const {
    std::lock_guard lock(mu_);
    return receiver_gone_;
  }
  // Parsed batches go back to the reader, which refills their buffers instead of touching new
  // pages for every batch.
  void recycle(EntityLineBatch batch) {
    std::lock_guard lock(mu_);
    if (free_.size() < 2) free_.push_back(std::move(batch));
  }
  EntityLineBatch fresh_batch() {
    EntityLineBatch b;
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        b = std::move(free_.back());
        free_.pop_back();
      }
    }
    b.bytes.clear();
    b.line_starts.clear();
    b.reserve(shape_);
    return b;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<ReaderMessage> queue_;
  std::vector<EntityLineBatch> free_;
  bool sender_done_ = false;
  bool receiver_gone_ = false;
  const BatchShape shape_;
};

// Whether the line is one of an item subject's.
bool accepted_line(const char* p, std::size_t n) noexcept;
// The reader thread's body: the decompressed input, cut into lines; only the lines of item
// subjects go on, in batches.
void read_entity_lines(ByteSource& input, LineChannel& channel);

// The reader thread, joined on every path: dropping the receiver makes it stop at its next send
// (or its next read), so a load that ends early never leaves a thread behind.
class ReaderThread {
 public:
  ReaderThread(std::unique_ptr<ByteSource> input, BatchShape shape = {})
      : input_(std::move(input)), channel_(std::make_shared<LineChannel>(shape)) {
    thread_ = start_thread("the N-Triples reader", [this] {
      try {
        read_entity_lines(*input_, *channel_);
      } catch (const std::bad_alloc&) {
        panic_ = reader_out_of_memory();
      } catch (const std::exception& e) {
        panic_ = panic(e.what());
      } catch (...) {
        panic_ = panic("unknown panic");
      }
      channel_->close_sender();
    });
  }
  ~ReaderThread() { stop(); }

  LineChannel& channel() { return *channel_; }
  // Joins the thread; an unexpected failure of the thread, if any.
  std::optional<LoadFailure> join() {
    if (thread_.joinable()) thread_.join();
    return panic_;
  }
  void stop() {
    channel_->drop_receiver();
    if (thread_.joinable()) thread_.join();
  }

 private:
  // The text of an unexpected failure, made on the reader's thread: when even that runs short of
  // memory, the failure is one of memory (an exception leaving the thread would end the process).
  static LoadFailure panic(const char* what) noexcept {
    try {
      return LoadFailure{fmt::format("N-Triples reader thread panicked: {}", what)};
    } catch (...) {
      return reader_out_of_memory();
    }
  }

  std::unique_ptr<ByteSource> input_;
  std::shared_ptr<LineChannel> channel_;
  std::optional<LoadFailure> panic_;
  std::thread thread_;
};

}  // namespace tovlex::ntriples::load_stages
