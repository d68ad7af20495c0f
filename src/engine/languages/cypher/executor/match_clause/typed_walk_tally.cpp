#include "engine/languages/cypher/executor/match_clause/typed_walk_tally.h"

#include <array>
#include <cstddef>

namespace tovlex::cypher {
namespace {

struct Tally {
  std::uint64_t graph = 0;
  std::uint64_t lineage = 0;
  std::uint64_t version = 0;
  InternedKey type;
  std::uint64_t walks = 0;
  std::uint64_t last_use = 0;
};

// Few enough to look through on every walk; a statement walks a handful of types at once.
constexpr std::size_t kPairs = 8;

struct Tallies {
  std::array<Tally, kPairs> pairs{};
  std::uint64_t clock = 0;
};

thread_local Tallies tallies;

}  // namespace

std::uint64_t tally_typed_walks(const DirGraph& graph, InternedKey type, std::uint64_t walks) {
  Tallies& t = tallies;
  ++t.clock;
  Tally* oldest = &t.pairs[0];
  for (Tally& pair : t.pairs) {
    if (pair.last_use != 0 && pair.graph == graph.instance_id && pair.lineage == graph.lineage_id &&
        pair.type == type) {
      // A changed graph drops its built tables: the walks made before the change do not pay
      // for a table of the graph as it is now.
      if (pair.version != graph.change_counter) {
        pair.version = graph.change_counter;
        pair.walks = 0;
      }
      pair.walks += walks;
      pair.last_use = t.clock;
      return pair.walks;
    }
    if (pair.last_use < oldest->last_use) oldest = &pair;
  }
  *oldest = Tally{graph.instance_id, graph.lineage_id, graph.change_counter, type, walks, t.clock};
  return walks;
}

}  // namespace tovlex::cypher
