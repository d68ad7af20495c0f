// What every graph algorithm shares: how a run is bounded, which nodes it works on, which edges
// the centrality algorithms count and in which order, how scores are sorted, and the read
// registration a run holds on a disk graph.
//
// Algorithms are free functions over a read-only graph. They use no random numbers and visit
// nodes and neighbours in fixed orders. A run that reaches its deadline or finds its cancel flag
// set fails with PROCEDURE_TIMEOUT_MESSAGE and returns nothing of its work: a stop never passes
// for an answer ("no path", "no component").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <absl/functional/function_ref.h>

#include "engine/datatypes/interned_key.h"
#include "engine/graph/storage/graph_backend.h"
#include "engine/util/deadline.h"
#include "engine/util/error.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::graph_algorithms {

// What stops a run early: a deadline (none by default) and a cancel flag (none when null).
struct SearchLimits {
  Deadline deadline;
  const CancelFlag* cancel = nullptr;
};

// True when the deadline has passed (strictly later), else when the cancel flag is set. Reads the
// clock, so algorithms call it only at their fixed test points.
bool algorithm_limit_reached(const SearchLimits& limits);

// The failure of a run stopped by its deadline or its cancel flag (the same text for both).
EngineError procedure_timeout_error();
// Throws procedure_timeout_error() when the limits are reached.
void throw_if_limit_reached(const SearchLimits& limits);

// Reads the limits once per `interval` units of work (nodes visited, neighbour entries scanned),
// wherever in a search the work falls: one expensive source or pass is looked into as often as
// many cheap ones, so a run stops within milliseconds of its deadline or cancel flag.
class WorkMeter {
 public:
  static constexpr std::uint64_t kDefaultInterval = std::uint64_t{1} << 14;

  explicit WorkMeter(const SearchLimits& limits, std::uint64_t interval = kDefaultInterval)
      : limits_(&limits), interval_(interval), next_(interval) {}

  // Adds `work` units; true when that crosses a reading and the limits are reached.
  bool reached(std::uint64_t work) {
    done_ += work;
    if (done_ < next_) return false;
    next_ = done_ + interval_;
    return algorithm_limit_reached(*limits_);
  }
  // The same, throwing procedure_timeout_error() instead of answering true.
  void check(std::uint64_t work) {
    if (reached(work)) throw procedure_timeout_error();
  }

 private:
  const SearchLimits* limits_;
  std::uint64_t interval_;
  std::uint64_t done_ = 0;
  std::uint64_t next_;
};

// The nodes an algorithm is limited to; none means the whole graph.
using NodeScope = absl::flat_hash_set<std::uint32_t>;

struct ScoredNode {
  double score = 0.0;
  std::uint32_t node = 0;
  bool operator==(const ScoredNode&) const = default;
};

// Type filters are kept as keys in the given order and tested by a linear scan: the lists are
// short, and an empty list (which admits nothing) must stay distinguishable from no filter.
using TypeKeys = std::vector<InternedKey>;
TypeKeys connection_type_keys(const std::vector<std::string>& names);
std::optional<TypeKeys> connection_type_keys(
    const std::optional<std::vector<std::string>>& names);
inline bool key_admitted(const TypeKeys* keys, InternedKey type) {
  if (keys == nullptr) return true;
  for (const InternedKey& k : *keys) {
    if (k == type) return true;
  }
  return false;
}

// Every live node index in ascending order; with a scope only its live members.
std::vector<std::uint32_t> scoped_node_list(const DirGraph& graph, const NodeScope* scope);

// The nodes of each named type, type after type in the order given and each type's nodes in
// the type index's order. A name given twice counts once, so no node is listed twice.
std::vector<std::uint32_t> nodes_of_types(const DirGraph& graph,
                                          const std::vector<std::string>& types);

// Position of every listed node, indexed by node index over the graph's node-index bound; the
// entries of unlisted nodes hold kNoPosition.
inline constexpr std::uint32_t kNoPosition = 0xFFFFFFFFu;
std::vector<std::uint32_t> position_map(const DirGraph& graph,
                                        const std::vector<std::uint32_t>& nodes);

// The edge pass of the centrality algorithms: every live edge in ascending edge index that passes
// the connection-type filter and, with a scope, has both ends in it, handed over as (source
// position, target position) through `positions`.
void for_each_scoped_edge(const DirGraph& graph, const TypeKeys* keys, const NodeScope* scope,
                          const std::vector<std::uint32_t>& positions,
                          absl::FunctionRef<void(std::uint32_t, std::uint32_t)> visit);

// Highest score first. Up to 20 entries equal scores keep their order; longer lists may order
// equal scores either way. A NaN compares equal to every score and never breaks the sort.
void sort_scores_descending(std::vector<ScoredNode>& scores);

// Registers a run as a reader of a disk graph for as long as it lives, so that the records it
// reads stay valid; on other backends it holds nothing.
class ReaderRegistration {
 public:
  explicit ReaderRegistration(const DirGraph& graph);
  ReaderRegistration(const ReaderRegistration&) = delete;
  ReaderRegistration& operator=(const ReaderRegistration&) = delete;
  bool active() const noexcept { return pin_.active(); }

 private:
  PinGuard pin_;
};

}  // namespace tovlex::graph_algorithms
