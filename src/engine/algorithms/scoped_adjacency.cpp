#include "engine/algorithms/scoped_adjacency.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <memory>

#include <absl/container/flat_hash_set.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/util/parallel.h"

namespace tovlex::graph_algorithms {

namespace {
constexpr std::uint64_t kScopedEdgeCheckInterval = std::uint64_t{1} << 20;
// Edge slots a range of the parallel walk takes at least.
constexpr std::size_t kScopedEdgeChunk = std::size_t{1} << 16;
// Scopes up to this many positions drop row repeats through one 32-bit mark per position (half
// a megabyte at most, per worker); larger ones through one bit per position.
constexpr std::size_t kScopedStampPositions = std::size_t{1} << 17;
}  // namespace

std::vector<std::uint32_t> scoped_node_set(const DirGraph& graph,
                                           const std::optional<std::vector<std::string>>& node_types,
                                           const std::optional<TypeKeys>& relationship_types) {
  std::vector<std::uint32_t> scope;
  if (node_types) return nodes_of_types(graph, *node_types);
  if (relationship_types) {
    // Ascending order, so that results built over this scope do not depend on hashing.
    std::vector<bool> member(graph.node_bound(), false);
    AllEdgesIter edges = graph.backend.all_edges();
    while (auto e = edges.next()) {
      const auto& [source, target, type] = *e;
      if (!key_admitted(&*relationship_types, type)) continue;
      if (source < member.size()) member[source] = true;
      if (target < member.size()) member[target] = true;
    }
    for (std::size_t n = 0; n < member.size(); ++n) {
      if (member[n]) scope.push_back(static_cast<std::uint32_t>(n));
    }
    return scope;
  }
  return scoped_node_list(graph, nullptr);
}

namespace {

// The arcs one stretch of the edge walk found, grouped by the block of rows they enter: block
// b's arcs lie from block_start[b] up to block_start[b + 1].
struct ScopedArcStretch {
  // Left uninitialised until the second walk fills every place.
  std::unique_ptr<std::uint64_t[]> arcs;
  std::vector<std::uint64_t> block_start;
};

std::uint64_t scoped_arc(std::uint32_t from, std::uint32_t to) {
  return (std::uint64_t{from} << 32) | to;
}

}  // namespace

ScopedAdjacency build_scoped_adjacency(const DirGraph& graph, std::vector<std::uint32_t> scope,
                                       const TypeKeys* relationship_types,
                                       AdjacencyDirection direction, const SearchLimits& limits,
                                       RowOrder order) {
  std::vector<std::uint32_t> positions(graph.node_bound(), kNoPosition);
  for (std::size_t p = 0; p < scope.size(); ++p) {
    TOVLEX_CHECK(scope[p] < positions.size(), "scope node beyond the node-index bound");
    positions[scope[p]] = static_cast<std::uint32_t>(p);
  }
  const std::size_t n = scope.size();
  if (n == 0) return ScopedAdjacency{std::move(scope), NeighbourRows({0}, {})};
  // Rows are cut into at most 256 blocks of 2^shift consecutive positions: each stretch of the
  // walk groups its arcs by block, and each block then lays out its own rows, so no two threads
  // ever write the same counter or slot.
  const int width = std::bit_width(n - 1);
  const int shift = width > 8 ? width - 8 : 0;
  const std::size_t blocks = ((n - 1) >> shift) + 1;

  // A scope of every node slot in index order maps each node to its own index, so the walk
  // needs no look-ups in the position map.
  bool identity = n == positions.size();
  for (std::size_t p = 0; identity && p < n; ++p) identity = scope[p] == p;
  // Copies the walks read on every edge, so that the stores of the walk cannot make the
  // compiler read them again.
  const std::uint32_t* const position_of = positions.data();
  const std::size_t bound = positions.size();
  const AdjacencyDirection dir = direction;
  // The arcs an edge between positions ps and pt adds: none for a self-loop; else as the
  // direction says (Both: one into each end's list).
  auto enter = [dir](std::uint32_t ps, std::uint32_t pt, auto&& arc) {
    if (ps == pt) return;
    switch (dir) {
      case AdjacencyDirection::Both:
        arc(ps, pt);
        arc(pt, ps);
        break;
      case AdjacencyDirection::Outgoing: arc(ps, pt); break;
      case AdjacencyDirection::Incoming: arc(pt, ps); break;
    }
  };
  // The arcs one edge adds: none when its type is filtered out or an end lies outside the scope.
  auto arcs_of = [&](std::uint32_t source, std::uint32_t target, InternedKey type, auto&& arc) {
    if (!key_admitted(relationship_types, type)) return;
    if (source >= bound || target >= bound) return;
    const std::uint32_t ps = position_of[source];
    const std::uint32_t pt = position_of[target];
    if (ps == kNoPosition || pt == kNoPosition) return;
    enter(ps, pt, arc);
  };
  // A stretch from two walks over the same edges: the first counts each block's arcs, the
  // second puts every arc in its block's place, so nothing grows while it is filled.
  auto stretch_of = [&](auto&& walk) {
    ScopedArcStretch out;
    out.block_start.assign(blocks + 1, 0);
    std::uint64_t* const counts = out.block_start.data() + 1;
    walk([counts, shift](std::uint32_t from, std::uint32_t) { ++counts[from >> shift]; });
    for (std::size_t b = 0; b < blocks; ++b) out.block_start[b + 1] += out.block_start[b];
    out.arcs = std::make_unique_for_overwrite<std::uint64_t[]>(out.block_start[blocks]);
    std::vector<std::uint64_t> cursor(out.block_start.begin(), out.block_start.end() - 1);
    std::uint64_t* const next = cursor.data();
    std::uint64_t* const arcs = out.arcs.get();
    walk([next, arcs, shift](std::uint32_t from, std::uint32_t to) {
      arcs[next[from >> shift]++] = scoped_arc(from, to);
    });
    return out;
  };
  // Edges kept in memory are split into slot ranges walked on the query pool, each range a
  // stretch of its own; other stores make one stretch.
  std::vector<ScopedArcStretch> stretches;
  const NodeGraph* slots = graph.backend.memory_edge_slots();
  if (slots != nullptr) {
    const std::optional<EdgeData>* weights = slots->edge_weights();
    const EdgeLinks* links = slots->edge_links();
    const std::size_t slot_count = slots->edge_slot_count();
    // About four ranges a worker, each a power of two between 2^16 slots and the check interval.
    const std::size_t chunk_len = std::clamp<std::size_t>(
        std::bit_ceil(slot_count / (4 * parallel::pool_size()) + 1), kScopedEdgeChunk,
        kScopedEdgeCheckInterval);
    stretches = parallel::run_region(
        slot_count, chunk_len, [&](const parallel::Chunk& chunk) {
          if (chunk.begin > 0 && chunk.begin % kScopedEdgeCheckInterval == 0) {
            throw_if_limit_reached(limits);
          }
          return stretch_of([&](auto&& arc) {
            if (relationship_types == nullptr) {
              // Without a type filter only the links are read: a vacant slot's ends are
              // kNoIndex, which lies beyond every node (the slot's data, many times larger,
              // stays untouched).
              const EdgeLinks* const first = links + chunk.begin;
              const EdgeLinks* const last = links + chunk.end;
              const std::uint32_t limit = static_cast<std::uint32_t>(bound);
              const std::uint32_t* const map = position_of;
              if (identity) {
                for (const EdgeLinks* l = first; l != last; ++l) {
                  if (l->node[0] < limit && l->node[1] < limit) enter(l->node[0], l->node[1], arc);
                }
                return;
              }
              for (const EdgeLinks* l = first; l != last; ++l) {
                if (l->node[0] >= limit || l->node[1] >= limit) continue;
                const std::uint32_t ps = map[l->node[0]];
                const std::uint32_t pt = map[l->node[1]];
                if (ps != kNoPosition && pt != kNoPosition) enter(ps, pt, arc);
              }
              return;
            }
            for (std::size_t e = chunk.begin; e < chunk.end; ++e) {
              if (!weights[e].has_value()) continue;
              arcs_of(links[e].node[0], links[e].node[1], weights[e]->connection_type, arc);
            }
          });
        });
  } else {
    stretches.push_back(stretch_of([&](auto&& arc) {
      std::uint64_t counted = 0;
      AllEdgesIter edges = graph.backend.all_edges();
      while (auto e = edges.next()) {
        if (++counted % kScopedEdgeCheckInterval == 0) throw_if_limit_reached(limits);
        const auto& [source, target, type] = *e;
        arcs_of(source, target, type, arc);
      }
    }));
  }

  // Where each block's rows start in the shared array.
  std::vector<std::uint64_t> block_start(blocks + 1, 0);
  for (std::size_t b = 0; b < blocks; ++b) {
    std::uint64_t size = 0;
    for (const ScopedArcStretch& stretch : stretches) {
      size += stretch.block_start[b + 1] - stretch.block_start[b];
    }
    block_start[b + 1] = block_start[b] + size;
  }
  // Each block on its own: count its rows, place every arc in its row, then drop the repeats of
  // each row (kept[p]: the entries row p keeps at its front). Workers take blocks largest first
  // (hub rows gather in few blocks), so no worker is left alone with a heavy block at the end.
  std::vector<std::uint32_t> block_order(blocks);
  for (std::size_t b = 0; b < blocks; ++b) block_order[b] = static_cast<std::uint32_t>(b);
  std::stable_sort(block_order.begin(), block_order.end(), [&](std::uint32_t x, std::uint32_t y) {
    return block_start[x + 1] - block_start[x] > block_start[y + 1] - block_start[y];
  });
  std::vector<std::uint64_t> offsets(n + 1, 0);
  std::vector<std::uint32_t> targets(block_start[blocks]);
  std::vector<std::uint32_t> kept(n, 0);
  std::atomic<std::size_t> next_block{0};
  const std::size_t workers = std::min(blocks, parallel::pool_size());
  parallel::for_each_chunk(workers, 1, [&](const parallel::Chunk& chunk) {
    std::vector<std::uint64_t> fill;
    // Rows in any order lose their repeats through a mark per position: over a small scope the
    // row's own position, left in place (one pass, no clearing); else a bit, set while a row is
    // walked and cleared after it, which keeps the marks of a large scope in cache.
    const bool stamps = order == RowOrder::Any && n <= kScopedStampPositions;
    std::vector<std::uint32_t> stamp;
    std::vector<std::uint64_t> seen;
    if (stamps) {
      stamp.assign(n, kNoPosition);
    } else if (order == RowOrder::Any) {
      seen.assign((n + 63) / 64, 0);
    }
    std::uint32_t* const out_targets = targets.data();
    for (std::size_t k = next_block.fetch_add(1, std::memory_order_relaxed);
         k < blocks && !chunk.stopped(); k = next_block.fetch_add(1, std::memory_order_relaxed)) {
      const std::size_t b = block_order[k];
      const std::size_t first = b << shift;
      const std::size_t last = std::min(n, (b + 1) << shift);
      fill.assign(last - first + 1, 0);
      // Row counts, then each row's first place; every arc's row is `from` less the block's
      // first position.
      std::uint64_t* const count = fill.data() + 1;
      for (const ScopedArcStretch& stretch : stretches) {
        const std::uint64_t* at = stretch.arcs.get() + stretch.block_start[b];
        const std::uint64_t* const end = stretch.arcs.get() + stretch.block_start[b + 1];
        for (; at != end; ++at) ++count[(*at >> 32) - first];
      }
      fill[0] = block_start[b];
      for (std::size_t r = 1; r < fill.size(); ++r) fill[r] += fill[r - 1];
      std::copy(fill.begin(), fill.end() - 1, offsets.begin() + static_cast<std::ptrdiff_t>(first));
      std::uint64_t* const place = fill.data();
      for (const ScopedArcStretch& stretch : stretches) {
        const std::uint64_t* at = stretch.arcs.get() + stretch.block_start[b];
        const std::uint64_t* const end = stretch.arcs.get() + stretch.block_start[b + 1];
        for (; at != end; ++at) {
          out_targets[place[(*at >> 32) - first]++] = static_cast<std::uint32_t>(*at);
        }
      }
      for (std::size_t p = first; p < last; ++p) {
        std::uint32_t* row = out_targets + offsets[p];
        std::uint32_t* row_end = out_targets + place[p - first];
        if (order == RowOrder::Ascending) {
          std::sort(row, row_end);
          kept[p] = static_cast<std::uint32_t>(std::unique(row, row_end) - row);
          continue;
        }
        std::uint32_t* out = row;
        if (stamps) {
          const std::uint32_t mine = static_cast<std::uint32_t>(p);
          std::uint32_t* const mark = stamp.data();
          for (const std::uint32_t* at = row; at != row_end; ++at) {
            const std::uint32_t t = *at;
            if (mark[t] == mine) continue;
            mark[t] = mine;
            *out++ = t;
          }
          kept[p] = static_cast<std::uint32_t>(out - row);
          continue;
        }
        std::uint64_t* const bits = seen.data();
        for (const std::uint32_t* at = row; at != row_end; ++at) {
          const std::uint32_t t = *at;
          const std::uint64_t bit = std::uint64_t{1} << (t & 63);
          if ((bits[t >> 6] & bit) != 0) continue;
          bits[t >> 6] |= bit;
          *out++ = t;
        }
        for (const std::uint32_t* at = row; at != out; ++at) bits[*at >> 6] = 0;
        kept[p] = static_cast<std::uint32_t>(out - row);
      }
    }
  });
  offsets[n] = block_start[blocks];
  stretches.clear();

  // Rows without repeats are already packed; otherwise the kept fronts move into a new array.
  std::vector<std::uint64_t> rows(n + 1, 0);
  for (std::size_t p = 0; p < n; ++p) rows[p + 1] = rows[p] + kept[p];
  if (rows[n] == offsets[n]) {
    return ScopedAdjacency{std::move(scope), NeighbourRows(std::move(rows), std::move(targets))};
  }
  std::vector<std::uint32_t> packed(rows[n]);
  parallel::for_each_chunk(n, 0, [&](const parallel::Chunk& chunk) {
    for (std::size_t p = chunk.begin; p < chunk.end; ++p) {
      std::copy_n(targets.begin() + static_cast<std::ptrdiff_t>(offsets[p]), kept[p],
                  packed.begin() + static_cast<std::ptrdiff_t>(rows[p]));
    }
  });
  return ScopedAdjacency{std::move(scope), NeighbourRows(std::move(rows), std::move(packed))};
}

}  // namespace tovlex::graph_algorithms
