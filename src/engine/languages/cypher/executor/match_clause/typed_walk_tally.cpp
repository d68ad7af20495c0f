#include "engine/languages/cypher/executor/match_clause/typed_walk_tally.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace tovlex::cypher {
namespace {

struct Tally {
  std::uint64_t graph = 0;
  std::uint64_t lineage = 0;
  std::uint64_t version = 0;
  InternedKey type;
  std::uint64_t walks = 0;
  std::uint64_t skipped = 0;
  std::uint64_t last_use = 0;
};

// Few enough to look through on every walk; a statement walks a handful of types at once.
constexpr std::size_t kPairs = 8;

struct Tallies {
  std::array<Tally, kPairs> pairs{};
  std::uint64_t clock = 0;
};

thread_local Tallies tallies;

// A backend graph known by its number (the walks past other types): its tally is told apart
// from a graph record's by a line of contents no record has.
constexpr std::uint64_t kBackendGraph = ~std::uint64_t{0};

// The pair of (graph, type), taken over from the one used longest ago when the thread holds none.
// A pair whose graph changed since starts its walks again: a changed graph drops its built
// tables, and the walks made before the change do not pay for a table of the graph as it is now.
Tally& pair_of(std::uint64_t graph, std::uint64_t lineage, std::uint64_t version, InternedKey type) {
  Tallies& t = tallies;
  ++t.clock;
  Tally* oldest = &t.pairs[0];
  for (Tally& pair : t.pairs) {
    if (pair.last_use != 0 && pair.graph == graph && pair.lineage == lineage && pair.type == type) {
      if (pair.version != version) {
        pair.version = version;
        pair.walks = 0;
      }
      pair.last_use = t.clock;
      return pair;
    }
    if (pair.last_use < oldest->last_use) oldest = &pair;
  }
  *oldest = Tally{graph, lineage, version, type, 0, 0, t.clock};
  return *oldest;
}

}  // namespace

std::uint64_t tally_typed_walks(const DirGraph& graph, InternedKey type, std::uint64_t walks) {
  Tally& pair = pair_of(graph.instance_id, graph.lineage_id, graph.change_counter, type);
  pair.walks += walks;
  return pair.walks;
}

bool tally_skipped_entries(std::uint64_t graph_serial, InternedKey type, std::uint64_t entries,
                           std::uint64_t bound) {
  Tally& pair = pair_of(graph_serial, kBackendGraph, 0, type);
  pair.skipped += entries;
  if (pair.skipped < bound) return false;
  pair.skipped = 0;
  return true;
}

}  // namespace tovlex::cypher
