#include "engine/languages/cypher/executor/match_clause/typed_walk_tally.h"

#include <array>
#include <cstddef>

namespace tovlex::cypher {
namespace {

struct Tally {
  const void* graph = nullptr;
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

// The pair of (graph, type), taken over from the one used longest ago when the thread holds none.
Tally& pair_of(const void* graph, InternedKey type) {
  Tallies& t = tallies;
  ++t.clock;
  Tally* oldest = &t.pairs[0];
  for (Tally& pair : t.pairs) {
    if (pair.graph == graph && pair.type == type) {
      pair.last_use = t.clock;
      return pair;
    }
    if (pair.last_use < oldest->last_use) oldest = &pair;
  }
  *oldest = Tally{graph, type, 0, 0, t.clock};
  return *oldest;
}

}  // namespace

std::uint64_t tally_typed_walks(const void* graph, InternedKey type, std::uint64_t walks) {
  Tally& pair = pair_of(graph, type);
  pair.walks += walks;
  return pair.walks;
}

bool tally_skipped_entries(const void* graph, InternedKey type, std::uint64_t entries,
                           std::uint64_t bound) {
  Tally& pair = pair_of(graph, type);
  pair.skipped += entries;
  if (pair.skipped < bound) return false;
  pair.skipped = 0;
  return true;
}

}  // namespace tovlex::cypher
