// RecordingGraph: the capture wrapper around another backend.
//
// While it wraps a backend, every mutation that goes through GraphBackend first lets the wrapper
// record what it is about to change: node and edge change records (with a before-image the first
// time an element changes while change capture is on), removal records with the element's
// identity, node identities and, for a durable wrapper (the write-ahead log), the endpoints of
// changed edges. Reads walk straight through to the wrapped backend.
//
// The capture map remembers, per (kind, index), the record positions of the element's first and
// last capture, so that each element carries its before-image once per commit; an insertion that
// reuses an index forgets the old entry (and logs the removal so that a failed write can put it
// back).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/interned_key.h"
#include "engine/datatypes/value.h"
#include "engine/graph/storage/graph_backend.h"
#include "engine/graph/storage/node_record.h"
#include "engine/graph/storage/wal_record.h"

namespace tovlex {

struct BeforeImage {
  std::vector<KeyValue> properties;
  std::optional<std::vector<std::string>> labels;
  Value title;
  friend bool operator==(const BeforeImage&, const BeforeImage&) = default;
};

// An owned, heap-held value that copies deeply: the large payloads of a few capture kinds stay
// out of line so that the common kinds keep the record small.
template <class T>
class Boxed {
 public:
  explicit Boxed(T v) : p_(std::make_unique<T>(std::move(v))) {}
  Boxed(const Boxed& o) : p_(std::make_unique<T>(*o.p_)) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  const T& operator*() const noexcept { return *p_; }
  T& operator*() noexcept { return *p_; }
  const T* operator->() const noexcept { return p_.get(); }
  T* operator->() noexcept { return p_.get(); }
  friend bool operator==(const Boxed& a, const Boxed& b) { return *a.p_ == *b.p_; }

 private:
  std::unique_ptr<T> p_;
};

// One relationship of a group as it stood before a change: its slot and property list.
struct GroupMember {
  std::uint32_t edge;
  std::vector<KeyValue> properties;
  friend bool operator==(const GroupMember&, const GroupMember&) = default;
};

// The value of one relationship embedding cell before a change.
struct EmbeddingCellBefore {
  std::vector<float> vector;
  std::optional<std::uint64_t> extra;
  friend bool operator==(const EmbeddingCellBefore&, const EmbeddingCellBefore&) = default;
};

// A write to the relationship embedding stores of one group, with each cell's prior value.
struct RelationshipEmbeddingChangeRecord {
  struct Cell {
    std::uint32_t edge;
    std::string store;
    std::optional<EmbeddingCellBefore> before;
    friend bool operator==(const Cell&, const Cell&) = default;
  };
  std::vector<std::string> stores;  // the type's store names at the time of the change
  std::vector<Cell> cells;
  Value source_id;
  Value target_id;
  InternedKey connection_type;
  InternedKey source_type;
  InternedKey target_type;
  friend bool operator==(const RelationshipEmbeddingChangeRecord&,
                         const RelationshipEmbeddingChangeRecord&) = default;
};

// The captured mutation kinds, in tag order. Indices are backend slots and types are interned
// keys: the drain turns them into log records by reading the graph at commit.
namespace capture {
struct NodeCreated {  // 0: added (existed false) or about to change (existed true)
  std::uint32_t index;
  bool existed;
  std::optional<BeforeImage> before;
  friend bool operator==(const NodeCreated&, const NodeCreated&) = default;
};
struct NodeRemoved {  // 1: identity taken before the removal
  Value id;
  InternedKey node_type;
  std::optional<BeforeImage> before;
  friend bool operator==(const NodeRemoved&, const NodeRemoved&) = default;
};
struct EdgeCreated {  // 2
  std::uint32_t index;
  bool existed;
  std::optional<BeforeImage> before;
  friend bool operator==(const EdgeCreated&, const EdgeCreated&) = default;
};
struct EdgeRemoved {  // 3
  Value source_id;
  Value target_id;
  InternedKey connection_type;
  InternedKey source_type;
  InternedKey target_type;
  std::optional<BeforeImage> before;
  friend bool operator==(const EdgeRemoved&, const EdgeRemoved&) = default;
};
struct NodeLabelsChanged {  // 4
  std::uint32_t index;
  std::optional<BeforeImage> before;
  friend bool operator==(const NodeLabelsChanged&, const NodeLabelsChanged&) = default;
};
struct Declaration {  // 5: a log record made whole by the operation that changed the graph
  Boxed<WalRecord> record;
  friend bool operator==(const Declaration&, const Declaration&) = default;
};
struct NodeTouched {  // 6
  Value id;
  InternedKey node_type;
  std::uint32_t index;
  bool created;
  friend bool operator==(const NodeTouched&, const NodeTouched&) = default;
};
struct RelationshipGroupTouched {  // 7: the group as it stood before the change, by slot
  std::vector<GroupMember> prior_members;
  Value source_id;
  Value target_id;
  InternedKey connection_type;
  InternedKey source_type;
  InternedKey target_type;
  std::uint32_t source;
  std::uint32_t target;
  friend bool operator==(const RelationshipGroupTouched&,
                         const RelationshipGroupTouched&) = default;
};
struct EmbeddingStoreTouched {  // 8
  std::string entity_type;
  std::string column;
  friend bool operator==(const EmbeddingStoreTouched&, const EmbeddingStoreTouched&) = default;
};
struct RelationshipEmbeddingChange {  // 9
  Boxed<RelationshipEmbeddingChangeRecord> change;
  friend bool operator==(const RelationshipEmbeddingChange&,
                         const RelationshipEmbeddingChange&) = default;
};
// Earlier names of kinds 0 and 1, kept while callers move to the names above.
using NodeChange = NodeCreated;
using NodeRemoval = NodeRemoved;
}  // namespace capture

using CapturedMutation =
    std::variant<capture::NodeCreated, capture::NodeRemoved, capture::EdgeCreated,
                 capture::EdgeRemoved, capture::NodeLabelsChanged, capture::Declaration,
                 capture::NodeTouched, capture::RelationshipGroupTouched,
                 capture::EmbeddingStoreTouched, capture::RelationshipEmbeddingChange>;

struct CaptureEntryRemoval {
  std::uint32_t kind;
  std::uint32_t index;
  std::uint64_t removed_at;
  std::uint64_t first;
  std::uint64_t last;
  friend bool operator==(const CaptureEntryRemoval&, const CaptureEntryRemoval&) = default;
};

inline constexpr std::uint8_t kCaptureNode = 0;
inline constexpr std::uint8_t kCaptureEdge = 1;

// (kind, index) -> (first, last) record positions.
using CaptureKey = std::pair<std::uint8_t, std::uint32_t>;
using CaptureMap = absl::flat_hash_map<CaptureKey, std::pair<std::uint64_t, std::uint64_t>>;

// Everything a wrapper has captured, with its switches: what a failed write saves and puts back.
struct CaptureState {
  std::vector<CapturedMutation> records;
  std::vector<CaptureEntryRemoval> entry_log;
  // A node before-image stashed by the graph object just before a recorded change (kind 0: node).
  std::optional<std::tuple<std::uint32_t, std::uint32_t, BeforeImage>> pending_image;
  CaptureMap captured;
  bool durable = false;
  bool node_rows = false;
  bool change_capture = false;
};

class RecordingGraph : public CaptureState {
 public:
  using CaptureKey = tovlex::CaptureKey;

  GraphBackend inner;

  explicit RecordingGraph(GraphBackend wrapped) : inner(std::move(wrapped)) {}

  // Wraps the backend unless it is a wrapper already (then nothing changes); the new wrapper
  // has every switch off.
  static void wrap(GraphBackend& backend);

  // Appends a node identity record when durable and the node's type and id resolve.
  void node_identity(std::uint32_t i, bool after_inline_insert);
  // Identity, before-image (once), then a node change record with existed = true.
  void note_node_change(std::uint32_t i);
  // The same for a change of the node's secondary labels: a labels-changed record.
  void note_node_labels_changed(std::uint32_t i);
  std::optional<BeforeImage> node_before_image(std::uint32_t i);
  std::optional<BeforeImage> edge_before_image(std::uint32_t e) const;
  // A copy of the before-image held by the record at the element's first capture position.
  std::optional<BeforeImage> captured_image(std::uint8_t kind, std::uint32_t index) const;
  void set_capture_entry(std::uint8_t kind, std::uint32_t index, std::uint64_t position);
  void remove_capture_entry(std::uint8_t kind, std::uint32_t index);
  // When durable: the edge's endpoints noted for the log (vacant edges skipped).
  void note_edge(std::uint32_t e);
  void note_edge_endpoints(std::uint32_t source, std::uint32_t target, InternedKey type);

  // Moves the records out and starts a new capture window: the capture map is emptied (its room
  // kept), the stashed image and the removal log dropped.
  std::vector<CapturedMutation> take_records();
  // Puts the capture state back as it was when there were `count` records, undoing whatever the
  // records, the capture map and the removal log gained since.
  void rollback_capture(std::uint64_t count);
  CaptureState capture_state() const { return *this; }
  void restore_capture_state(CaptureState state) {
    static_cast<CaptureState&>(*this) = std::move(state);
  }
};

// The backend half of putting a saved capture state back after a failed write: without a saved
// state a (non-durable) wrapper is removed; with one, the backend is wrapped if it is not, and the
// wrapper's records, removal log, stashed image, capture map and switches become the saved ones.
void restore_recording(GraphBackend& backend, std::optional<CaptureState> saved);

// Hands over everything captured since the last take: when the backend is a wrapper, its records
// (the wrapper starts a new capture window); otherwise nothing. Turning the records into change
// events is the caller's step.
std::vector<CapturedMutation> take_captured_records(GraphBackend& backend);

}  // namespace tovlex
