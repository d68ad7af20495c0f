// The change log of one graph: a bounded ring of change events, its epoch and positions, and the
// cursors that address positions in it.
//
// A graph holds at most one log, through a shared handle: snapshots of the graph share it, and
// each commit of a capturing graph publishes its events into it. The log lives in memory only;
// saving a graph keeps just the position at which it ended (the hand-off record).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/datatypes/value.h"
#include "engine/formats/records/column_records.h"
#include "engine/util/fork_safety.h"

namespace tovlex::cdc {

enum class EnrichmentMode : std::uint8_t { Off, Full };
std::string_view enrichment_name(EnrichmentMode mode) noexcept;

enum class ChangeOperation : std::uint8_t { Create, Update, Delete };
std::string_view operation_name(ChangeOperation op) noexcept;

using ImageProperties = std::vector<std::pair<std::string, Value>>;

struct NodeImage {
  Value title;
  std::vector<std::string> labels;
  ImageProperties properties;
};

struct RelationshipImage {
  ImageProperties properties;
};

struct NodeChange {
  std::string node_type;
  Value node_id;
  std::optional<NodeImage> before;
  std::optional<NodeImage> after;
};

struct RelationshipChange {
  std::string relationship_type;
  std::string src_type;
  std::string tgt_type;
  Value src_id;
  Value tgt_id;
  std::optional<RelationshipImage> before;
  std::optional<RelationshipImage> after;
};

struct ChangeEvent {
  std::uint64_t seq = 0;
  ChangeOperation operation = ChangeOperation::Create;
  std::variant<NodeChange, RelationshipChange> element;
  // Whether the element's state before the change was captured (the log recorded before-images
  // when the change committed). An event without one cannot say which properties changed.
  bool before_captured = false;

  bool is_node() const noexcept { return element.index() == 0; }
};

inline constexpr std::uint64_t kDefaultCdcCapacity = 65536;
inline constexpr std::uint64_t kMaxCdcCapacity = 10'000'000;

// A snapshot of a log's positions and settings.
struct CdcStatus {
  std::uint64_t epoch = 0;
  std::uint64_t capacity = 0;
  std::uint64_t buffered = 0;
  std::uint64_t earliest = 0;
  std::uint64_t current = 0;
  EnrichmentMode enrichment = EnrichmentMode::Off;
};

class CdcLog {
 public:
  // A new, empty log with the next epoch of the process.
  CdcLog(std::uint64_t capacity, EnrichmentMode enrichment);
  // A log of the same epoch holding copies of every retained event.
  std::shared_ptr<CdcLog> clone() const;

  CdcStatus status() const;
  // New capacity and enrichment; the oldest events are evicted down to the capacity. The epoch,
  // the next sequence number and the remaining events stay.
  CdcStatus reconfigure(std::uint64_t capacity, EnrichmentMode enrichment);
  // Numbers the events in order, appends them and evicts the oldest beyond the capacity.
  void publish(std::vector<ChangeEvent> events);
  EnrichmentMode enrichment() const;
  // Runs `fn` on the ring (oldest first) under the log's lock and returns what it returns.
  template <class Fn>
  auto with_ring(Fn&& fn) const {
    std::lock_guard<std::mutex> hold(mutex_);
    return fn(static_cast<const std::deque<ChangeEvent>&>(ring_));
  }

 private:
  CdcLog(const CdcLog&) = default;
  CdcStatus status_locked() const;

  // A std::mutex is not poisoned by a holder that threw: the next holder sees the log as the
  // failed holder left it, which every step keeps consistent.
  mutable ForkSafeMutex<fork_safety::Rank::GraphCaches> mutex_;
  std::deque<ChangeEvent> ring_;
  std::uint64_t epoch_ = 0;
  std::uint64_t next_seq_ = 1;
  std::uint64_t capacity_ = kDefaultCdcCapacity;
  EnrichmentMode enrichment_ = EnrichmentMode::Off;
};

// The next epoch of the process-wide counter (the first is 1).
std::uint64_t take_cdc_epoch() noexcept;

// "cdc:" + epoch + ":" + seq, each as 16 lower-case hexadecimal digits.
std::string format_cdc_cursor(std::uint64_t epoch, std::uint64_t seq);

// The sequence number of a cursor of the running log described by `status`, or the message that
// refuses it.
struct CursorParse {
  std::optional<std::uint64_t> seq;
  std::string error;
};
CursorParse parse_cdc_cursor(std::string_view text, const CdcStatus& status,
                             const std::optional<CdcHandoff>& handoff);

// The shared handle through which a graph holds its log.
using CdcLogHandle = std::shared_ptr<CdcLog>;

}  // namespace tovlex::cdc
