// Applying a replay plan's nodes, labels and relationships to the graph under recovery.
//
// Records name nodes by (type, id), never by slot, so the graph's own slot allocation never has
// to match the log: the existing nodes of the types the plan mentions are indexed first, earlier
// incarnations removed, rows installed per type through a mutation batch (the way a bulk load
// writes them), endpoints that exist nowhere created as provisional nodes, label sets set and
// relationship groups reconciled. Failures are refusal sentences (ReplayRefused); the caller
// works on a private copy and drops it then.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "engine/mutation/wal_replay/replay_plan.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::wal_replay {

// A replay refusal: one complete sentence.
class ReplayRefused : public std::runtime_error {
 public:
  explicit ReplayRefused(const std::string& sentence) : std::runtime_error(sentence) {}
};

using ReplayNodeIndex = absl::flat_hash_map<NodeKey, std::uint32_t, ReplayKeyHash>;

struct ReplayApplyResult {
  absl::flat_hash_set<std::uint32_t> created_nodes;
  absl::flat_hash_set<std::uint32_t> added_edges;
};

// One node row to install.
struct NodeRow {
  std::string node_type;
  Value id;
  Value title;
  WalPropertyList properties;
};

// Installs the rows per node type (types in order of first occurrence, rows in input order):
// rows whose (type, id) is in `index` update that node (its whole property set replaced), the
// others create nodes, which are then added to `index` and `created`.
void install_rows(DirGraph& g, std::vector<NodeRow> rows, ReplayNodeIndex& index,
                  absl::flat_hash_set<std::uint32_t>& created);

// Applies the plan's node and relationship entries. Throws ReplayRefused.
ReplayApplyResult apply_records(DirGraph& g, const ReplayPlan& plan);

}  // namespace tovlex::wal_replay
