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

namespace tovlex {

struct BeforeImage {
  std::vector<KeyValue> properties;
  std::optional<std::vector<std::string>> labels;
  Value title;
  friend bool operator==(const BeforeImage&, const BeforeImage&) = default;
};

namespace capture {
struct NodeChange {
  std::optional<BeforeImage> before;
  std::uint32_t index;
  bool existed;
};
struct EdgeChange {
  std::optional<BeforeImage> before;
  std::uint32_t index;
  bool existed;
};
struct NodeRemoval {
  Value id;
  InternedKey node_type;
  std::optional<BeforeImage> before;
};
struct EdgeRemoval {
  Value source_id;
  Value target_id;
  InternedKey connection_type;
  InternedKey source_type;
  InternedKey target_type;
  std::optional<BeforeImage> before;
};
struct NodeIdentity {
  Value id;
  InternedKey node_type;
  std::uint32_t index;
  bool after_inline_insert;
};
struct EdgeEndpoints {
  std::vector<std::pair<std::uint32_t, std::vector<KeyValue>>> parallel;
  Value source_id;
  Value target_id;
  InternedKey connection_type;
  InternedKey source_type;
  InternedKey target_type;
  std::uint32_t source;
  std::uint32_t target;
};
}  // namespace capture

using CapturedMutation =
    std::variant<capture::NodeChange, capture::EdgeChange, capture::NodeRemoval,
                 capture::EdgeRemoval, capture::NodeIdentity, capture::EdgeEndpoints>;

struct CaptureEntryRemoval {
  std::uint32_t kind;
  std::uint32_t index;
  std::uint64_t removed_at;
  std::uint64_t first;
  std::uint64_t last;
};

inline constexpr std::uint8_t kCaptureNode = 0;
inline constexpr std::uint8_t kCaptureEdge = 1;

class RecordingGraph {
 public:
  using CaptureKey = std::pair<std::uint8_t, std::uint32_t>;

  GraphBackend inner;
  std::vector<CapturedMutation> records;
  std::vector<CaptureEntryRemoval> entry_log;
  // A node before-image stashed by the graph object just before a recorded change (kind 0: node).
  std::optional<std::tuple<std::uint32_t, std::uint32_t, BeforeImage>> pending_image;
  absl::flat_hash_map<CaptureKey, std::pair<std::uint64_t, std::uint64_t>> captured;
  bool durable = false;
  bool node_rows = false;
  bool change_capture = false;

  explicit RecordingGraph(GraphBackend wrapped) : inner(std::move(wrapped)) {}

  // Appends a node identity record when durable and the node's type and id resolve.
  void node_identity(std::uint32_t i, bool after_inline_insert);
  // Identity, before-image (once), then a node change record with existed = true.
  void note_node_change(std::uint32_t i);
  std::optional<BeforeImage> node_before_image(std::uint32_t i);
  std::optional<BeforeImage> edge_before_image(std::uint32_t e) const;
  // A copy of the before-image held by the record at the element's first capture position.
  std::optional<BeforeImage> captured_image(std::uint8_t kind, std::uint32_t index) const;
  void set_capture_entry(std::uint8_t kind, std::uint32_t index, std::uint64_t position);
  void remove_capture_entry(std::uint8_t kind, std::uint32_t index);
  // When durable: the edge's endpoints noted for the log (vacant edges skipped).
  void note_edge(std::uint32_t e);
  void note_edge_endpoints(std::uint32_t source, std::uint32_t target, InternedKey type);
};

}  // namespace tovlex
